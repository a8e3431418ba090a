#include "VectorConnectionWindow.h"

#include "AdapterTabSupport.h"
#include "Log.h"
#include "bus/CANClient.h"
#include "core/UDSConfigSettings.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include <climits>

namespace {

const ChannelAdapterTab::Keys kMainKeys {
    &UDSConfigSettings::getVectorLastName,
    &UDSConfigSettings::setVectorLastName,
    &UDSConfigSettings::getVectorLastChannel,
    &UDSConfigSettings::setVectorLastChannel,
    &UDSConfigSettings::getVectorLastBaud,
    &UDSConfigSettings::setVectorLastBaud,
    &UDSConfigSettings::getVectorAutoConnect,
    &UDSConfigSettings::setVectorAutoConnect,
};

const ChannelAdapterTab::Keys kGeneratorKeys {
    &UDSConfigSettings::getVectorLastName_generator,
    &UDSConfigSettings::setVectorLastName_generator,
    &UDSConfigSettings::getVectorLastChannel_generator,
    &UDSConfigSettings::setVectorLastChannel_generator,
    &UDSConfigSettings::getVectorLastBaud_generator,
    &UDSConfigSettings::setVectorLastBaud_generator,
    &UDSConfigSettings::getVectorAutoConnect_generator,
    &UDSConfigSettings::setVectorAutoConnect_generator,
};

const QString kParagraph = QStringLiteral("<p style=\"margin:0px; -qt-block-indent:0; text-indent:0px;\">");

} // namespace

const QList<QPair<QString, std::optional<int>>>& VectorConnectionWindow::BAUD_RATE_DICT()
{
    static const QList<QPair<QString, std::optional<int>>> table {
        { QStringLiteral("125k"), 125000 },
        { QStringLiteral("250k"), 250000 },
        { QStringLiteral("500k"), 500000 },
        { QStringLiteral("1000k"), 1000000 },
        { QStringLiteral("all"), std::nullopt },
    };
    return table;
}

std::optional<int> VectorConnectionWindow::bitRateOf(const QString& text)
{
    for (const auto& entry : BAUD_RATE_DICT()) {
        if (entry.first == text)
            return entry.second;
    }
    return std::nullopt;
}

QString VectorConnectionWindow::missingDriverText()
{
    return kParagraph + QStringLiteral("We detected you haven't ")
        + QStringLiteral("installed Vector Driver. To continue to use Vector adapter")
        + QStringLiteral("please install, ") + QStringLiteral("</p>") + kParagraph
        + QStringLiteral("Vector Driver ") + QStringLiteral("<a href=\"") + DRIVER_DOWNLOAD_URL
        + QStringLiteral("\"><span style=\"color:#0000ff;\">Download here</span></a></p>");
}

VectorConnectionWindow::VectorConnectionWindow(
    CANClient& client, QWidget* parent, const QString& use, UDSConfigSettings* settings)
    : ChannelAdapterTab(client, parent, use, QStringLiteral("Vector"),
        QStringLiteral("Select Vector channel and baud rate"), kMainKeys, kGeneratorKeys, settings)
{
    m_settings.readFromFile();
    chooseUI();
}

QStringList VectorConnectionWindow::baudRateNames() const
{
    QStringList names;
    for (const auto& entry : BAUD_RATE_DICT())
        names << entry.first;
    return names;
}

void VectorConnectionWindow::chooseUI()
{
    QString error;
    const CANAdapter* vector = m_client.adapter(CANClient::Adapter::Vector);
    m_driverLoaded = vector && vector->driverPresent(&error);
    if (m_driverLoaded) {
        setupUI();
        return;
    }
    Log::info(QStringLiteral("Vector XL driver library not loaded: %1").arg(error));
    setupBlankUI();
}

void VectorConnectionWindow::setupUI()
{
    ChannelAdapterTab::setupUI();
    populateChannel();
    populateBaudRate();
    loadConfig();
}

void VectorConnectionWindow::setupBlankUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    missingDriverLabel = new QLabel(this);
    missingDriverLabel->setObjectName(QStringLiteral("missingDriverLabel"));
    missingDriverLabel->setTextFormat(Qt::RichText);
    missingDriverLabel->setText(missingDriverText());
    missingDriverLabel->setMargin(0);
    missingDriverLabel->setIndent(0);
    missingDriverLabel->setWordWrap(true);
    missingDriverLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    missingDriverLabel->setOpenExternalLinks(true);
    layout->addWidget(missingDriverLabel);
}

void VectorConnectionWindow::populateChannel()
{
    channelDropdown->clear();
    nameChannelDict.clear();
    QList<AdapterChannel> configs;
    QString error;
    const CANAdapter* vector = m_client.adapter(CANClient::Adapter::Vector);
    if (!vector || !vector->listChannels(&configs, INT_MAX, &error)) {
        Log::error(QStringLiteral("Vector populateChannel: %1").arg(error));
        return;
    }
    for (const AdapterChannel& c : qAsConst(configs)) {
        const QString name = AdapterTab::displayText(c.name);
        if (name.isEmpty() || name.contains(QStringLiteral("virtual"), Qt::CaseInsensitive))
            continue;
        // Its hardware channel number, as the settings keep it; the client
        // finds the configuration again by its name and this number.
        addChannel(name, c.channel);
    }
}

void VectorConnectionWindow::connectVector()
{
    choose(selectedName(), selectedChannel(), selectedBaud());
}

void VectorConnectionWindow::applySaved(const QString& name, int channel, const QString& baud)
{
    choose(name, channel, baud);
}

void VectorConnectionWindow::choose(const QString& name, int channel, const QString& baud)
{
    if (CANAdapter* vector = m_client.adapter(CANClient::Adapter::Vector)) {
        AdapterChannelChoice choice;
        choice.name = name;
        choice.channel = channel;
        if (const std::optional<int> rate = bitRateOf(baud))
            choice.bitRate = *rate;
        vector->chooseChannel(choice);
    }
}
