#include "ChannelAdapterTab.h"

#include "AdapterTabSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int kListMinWidth = 240;

} // namespace

ChannelAdapterTab::ChannelAdapterTab(CANClient& client, QWidget* parent, const QString& use,
    const QString& adapterType, const QString& title, const Keys& mainKeys, const Keys& generatorKeys,
    UDSConfigSettings* settings)
    : QDialog(parent)
    , ADAPTER_TYPE(adapterType)
    , m_client(client)
    , m_settings(settings ? *settings : uds_config())
    , m_use(use)
    , m_generator(AdapterTab::isGenerator(use))
    , m_mainKeys(mainKeys)
    , m_generatorKeys(generatorKeys)
{
    setWindowTitle(title);
}

void ChannelAdapterTab::setupUI()
{
    auto* layout = new QVBoxLayout(this);
    channelDropdown = new QComboBox(this);
    channelDropdown->setObjectName(QStringLiteral("channelDropdown"));
    baudDropdwon = new QComboBox(this);
    baudDropdwon->setObjectName(QStringLiteral("baudDropdwon"));
    AdapterTab::addListRow(this, layout, QStringLiteral("Channel:"), channelDropdown, kListMinWidth);
    AdapterTab::addListRow(this, layout, QStringLiteral("Baud:"), baudDropdwon, kListMinWidth);

    AdapterTab::addAutoConnectAndButtons(this, layout, &autoConnectCheckbox, &buttonBox);

    connect(buttonBox, &QDialogButtonBox::accepted, this, &ChannelAdapterTab::applySelection);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &ChannelAdapterTab::updateAdapterType);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &ChannelAdapterTab::hideWindow);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &ChannelAdapterTab::hideWindow);
}

void ChannelAdapterTab::addChannel(const QString& text, int channel)
{
    channelDropdown->addItem(text, channel);
    // Two channels of one name: the name keeps the first one's number, each
    // row its own.
    if (!nameChannelDict.contains(text))
        nameChannelDict.insert(text, channel);
}

QString ChannelAdapterTab::selectedName() const
{
    return channelDropdown && channelDropdown->currentIndex() >= 0 ? channelDropdown->currentText()
                                                                   : QString();
}

int ChannelAdapterTab::selectedChannel() const
{
    if (!channelDropdown || channelDropdown->currentIndex() < 0)
        return 0;
    bool ok = false;
    const int channel = channelDropdown->currentData().toInt(&ok);
    return ok ? channel : nameChannelDict.value(selectedName(), 0);
}

QString ChannelAdapterTab::selectedBaud() const
{
    return baudDropdwon && baudDropdwon->currentIndex() >= 0 ? baudDropdwon->currentText() : QString();
}

void ChannelAdapterTab::populateBaudRate()
{
    baudDropdwon->clear();
    baudDropdwon->addItems(baudRateNames());
}

void ChannelAdapterTab::loadConfig()
{
    const Keys& k = keys();
    const QString name = (m_settings.*k.getName)();
    const int channel = (m_settings.*k.getChannel)();
    const QString baud = (m_settings.*k.getBaud)();
    const bool autoConnect = (m_settings.*k.getAutoConnect)();

    const int row = channelDropdown->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (row >= 0)
        channelDropdown->setCurrentIndex(row);
    else if (channelDropdown->count() > 0)
        channelDropdown->setCurrentIndex(0);
    const int baudRow = baudDropdwon->findText(baud, Qt::MatchExactly | Qt::MatchCaseSensitive);
    baudDropdwon->setCurrentIndex(baudRow >= 0 ? baudRow : 0);
    autoConnectCheckbox->setChecked(autoConnect);

    applySaved(name, channel, baud);
    autoConnectAdapter(autoConnect);
}

void ChannelAdapterTab::autoConnectAdapter(bool autoConnect)
{
    if (!autoConnect || AdapterTab::savedAdapterType(m_settings, m_use) != ADAPTER_TYPE)
        return;
    applySelection();
    if (!m_generator)
        emit GlobalSignals().RP1210.StartConnect();
}

void ChannelAdapterTab::updateAdapterType()
{
    saveConfig(selectedName(), selectedChannel(), selectedBaud());
    if (m_generator) {
        m_client.change_client_variable(ADAPTER_TYPE);
        return;
    }
    GlobalVariables().setAdapterType(ADAPTER_TYPE);
    m_client.change_client(ADAPTER_TYPE);
    emit GlobalSignals().UserConnect();
}

void ChannelAdapterTab::saveConfig(const QString& name, int channel, const QString& baud)
{
    const Keys& k = keys();
    AdapterTab::SaveReport report(m_settings, this);
    (m_settings.*k.setName)(name);
    (m_settings.*k.setChannel)(channel);
    (m_settings.*k.setBaud)(baud);
    (m_settings.*k.setAutoConnect)(autoConnectCheckbox && autoConnectCheckbox->isChecked());
    AdapterTab::setSavedAdapterType(m_settings, m_use, ADAPTER_TYPE);
}

void ChannelAdapterTab::hideWindow()
{
    if (QWidget* w = window())
        w->hide();
}

void ChannelAdapterTab::reject()
{
    hideWindow();
}
