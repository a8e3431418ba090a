#include "KvaserConnectionWindow.h"

#include "AdapterTabSupport.h"
#include "CanlibApi.h"
#include "Log.h"
#include "bus/CANClient.h"
#include "core/UDSConfigSettings.h"

#include <QComboBox>

namespace {

const ChannelAdapterTab::Keys kKvaserMainKeys {
    &UDSConfigSettings::getKvaserLastName,
    &UDSConfigSettings::setKvaserLastName,
    &UDSConfigSettings::getKvaserLastChannel,
    &UDSConfigSettings::setKvaserLastChannel,
    &UDSConfigSettings::getKvaserLastBaud,
    &UDSConfigSettings::setKvaserLastBaud,
    &UDSConfigSettings::getKvaserAutoConnect,
    &UDSConfigSettings::setKvaserAutoConnect,
};

const ChannelAdapterTab::Keys kKvaserGeneratorKeys {
    &UDSConfigSettings::getKvaserLastName_generator,
    &UDSConfigSettings::setKvaserLastName_generator,
    &UDSConfigSettings::getKvaserLastChannel_generator,
    &UDSConfigSettings::setKvaserLastChannel_generator,
    &UDSConfigSettings::getKvaserLastBaud_generator,
    &UDSConfigSettings::setKvaserLastBaud_generator,
    &UDSConfigSettings::getKvaserAutoConnect_generator,
    &UDSConfigSettings::setKvaserAutoConnect_generator,
};

const QString kChannelWord = QStringLiteral("channel ");

} // namespace

const QList<QPair<QString, long>>& KvaserConnectionWindow::BAUD_RATE_DICT()
{
    static const QList<QPair<QString, long>> table {
        { QStringLiteral("1M"), canlib::kBitrate1M },
        { QStringLiteral("500K"), canlib::kBitrate500K },
        { QStringLiteral("250K"), canlib::kBitrate250K },
        { QStringLiteral("125K"), canlib::kBitrate125K },
        { QStringLiteral("100K"), canlib::kBitrate100K },
        { QStringLiteral("62K"), canlib::kBitrate62K },
        { QStringLiteral("50K"), canlib::kBitrate50K },
        { QStringLiteral("83K"), canlib::kBitrate83K },
        { QStringLiteral("10K"), canlib::kBitrate10K },
    };
    return table;
}

std::optional<long> KvaserConnectionWindow::bitRateOf(const QString& text)
{
    for (const auto& entry : BAUD_RATE_DICT()) {
        if (entry.first == text)
            return entry.second;
    }
    return std::nullopt;
}

int KvaserConnectionWindow::openFlagsFor(const QString& name)
{
    return name.contains(QStringLiteral("virtual"), Qt::CaseInsensitive) ? canlib::kOpenAcceptVirtual
                                                                         : canlib::kOpenNoFlag;
}

QString KvaserConnectionWindow::rowText(const QString& canlibName, int channel)
{
    const QString number = QString::number(channel);
    const int at = canlibName.lastIndexOf(kChannelWord);
    if (at < 0) {
        const QString device = canlibName.isEmpty() ? QStringLiteral("Unknown device") : canlibName;
        return device + QStringLiteral(" (channel ") + number + QLatin1Char(')');
    }
    const int start = at + kChannelWord.size();
    int end = start;
    while (end < canlibName.size() && canlibName.at(end).isDigit())
        ++end;
    return canlibName.left(start) + number + canlibName.mid(end);
}

KvaserConnectionWindow::KvaserConnectionWindow(
    CANClient& client, QWidget* parent, const QString& use, UDSConfigSettings* settings)
    : ChannelAdapterTab(client, parent, use, QStringLiteral("Kvaser"),
        QStringLiteral("Select Kvaser channel and baud rate"), kKvaserMainKeys, kKvaserGeneratorKeys,
        settings)
{
    m_settings.readFromFile();
    setupUI();
    populateChannel();
    populateBaudRate();
    loadConfig();
}

QStringList KvaserConnectionWindow::baudRateNames() const
{
    QStringList names;
    for (const auto& entry : BAUD_RATE_DICT())
        names << entry.first;
    return names;
}

void KvaserConnectionWindow::populateChannel()
{
    channelDropdown->clear();
    nameChannelDict.clear();
    m_channelCount = 0;
    const CANAdapter* kvaser = m_client.adapter(CANClient::Adapter::Kvaser);
    if (!kvaser) {
        Log::error(QStringLiteral("Kvaser populateChannel: CANlib is not loaded"));
        return;
    }
    QList<AdapterChannel> channels;
    QString error;
    if (!kvaser->listChannels(&channels, MAX_CHANNELS, &error)) {
        Log::error(QStringLiteral("Kvaser populateChannel: %1").arg(error));
        return;
    }
    m_channelCount = channels.size();
    for (const AdapterChannel& c : qAsConst(channels))
        addChannel(rowText(AdapterTab::displayText(c.name), c.channel), c.channel);
}

void KvaserConnectionWindow::update(int channel, const std::optional<long>& bitRate, int flags)
{
    CANAdapter* kvaser = m_client.adapter(CANClient::Adapter::Kvaser);
    if (!kvaser) {
        Log::error(QStringLiteral("Kvaser update_variables: CANlib is not loaded; channel %1 is not applied")
                       .arg(channel));
        return;
    }
    if (channel < 0 || channel >= m_channelCount)
        Log::error(QStringLiteral("Kvaser update_variables: CANlib lists no channel %1 (%2 channels); "
                                  "the next connect will report it")
                       .arg(channel)
                       .arg(m_channelCount));
    // Without a bit rate of the table the client keeps the one it has.
    AdapterChannelChoice choice;
    choice.channel = channel;
    choice.bitRate = bitRate;
    choice.openFlags = flags;
    kvaser->chooseChannel(choice);
}

void KvaserConnectionWindow::connectKvaser()
{
    const QString name = selectedName();
    update(nameChannelDict.value(name, selectedChannel()), bitRateOf(selectedBaud()), openFlagsFor(name));
}

void KvaserConnectionWindow::applySaved(const QString& name, int channel, const QString& baud)
{
    update(channel, bitRateOf(baud), openFlagsFor(name));
}
