#include "AdapterSelectionWindow.h"

#include "AdapterTabSupport.h"
#include "Log.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

constexpr int kWideListMinWidth = 240;
constexpr int kNarrowListMinWidth = 80;
constexpr int kNarrowListMaxWidth = 160;

const QString kJ1939 = QStringLiteral("J1939");

// The vendor's protocol entry "J1939", matched as the connection side
// matches it (any letter case).
const RP1210::Protocol* j1939Protocol(const RP1210::Vendor& vendor)
{
    for (const RP1210::Protocol& p : vendor.protocols) {
        if (p.string.compare(kJ1939, Qt::CaseInsensitive) == 0)
            return &p;
    }
    return nullptr;
}

} // namespace

AdapterSelectionWindow::AdapterSelectionWindow(
    CANClient& client, const QString& use, QWidget* parent, UDSConfigSettings* settings)
    : QDialog(parent)
    , m_client(client)
    , m_devices(client)
    , m_settings(settings ? *settings : uds_config())
    , m_use(use)
{
    setWindowTitle(QStringLiteral("Select RP1210 Data Link"));

    auto* layout = new QVBoxLayout(this);
    cmbVendor = new QComboBox(this);
    cmbVendor->setObjectName(QStringLiteral("cmbVendor"));
    cmbDevice = new QComboBox(this);
    cmbDevice->setObjectName(QStringLiteral("cmbDevice"));
    cmbBaud = new QComboBox(this);
    cmbBaud->setObjectName(QStringLiteral("cmbBaud"));
    cmbChannel = new QComboBox(this);
    cmbChannel->setObjectName(QStringLiteral("cmbChannel"));
    AdapterTab::addListRow(this, layout, QStringLiteral("Vendor:"), cmbVendor, kWideListMinWidth, 0);
    AdapterTab::addListRow(this, layout, QStringLiteral("Device:"), cmbDevice, kWideListMinWidth, 0);
    AdapterTab::addListRow(
        this, layout, QStringLiteral("Baud:"), cmbBaud, kNarrowListMinWidth, kNarrowListMaxWidth);
    AdapterTab::addListRow(
        this, layout, QStringLiteral("Channel:"), cmbChannel, kNarrowListMinWidth, kNarrowListMaxWidth);

    AdapterTab::addAutoConnectAndButtons(this, layout, &autoConnectCheckbox, &buttonBox);

    m_settings.readFromFile();
    autoConnectCheckbox->setChecked(savedAutoConnect());

    // A new vendor row rebuilds the device and baud lists, a new device row
    // the channel list. The fills below block these signals and rebuild the
    // dependent lists themselves, so that no half-filled list is read.
    connect(cmbVendor, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int row) {
        populateDevices(row);
        populateBaud(row);
    });
    connect(cmbDevice, qOverload<int>(&QComboBox::currentIndexChanged), this,
        &AdapterSelectionWindow::populateChannels);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &AdapterSelectionWindow::connectAdpater);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &AdapterSelectionWindow::acceptButtonPressed);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &AdapterSelectionWindow::hideWindow);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &AdapterSelectionWindow::hideWindow);

    populateVendors();
    showLastConfig();
    autoConnectAdapter();
}

// --- saved settings of the use ---------------------------------------------

QString AdapterSelectionWindow::savedDll() const
{
    return AdapterTab::isGenerator(m_use) ? m_settings.getLastDLL_generator() : m_settings.getLastDLL();
}

int AdapterSelectionWindow::savedDevice() const
{
    return AdapterTab::isGenerator(m_use) ? m_settings.getLastDevice_generator() : m_settings.getLastDevice();
}

QString AdapterSelectionWindow::savedBaud() const
{
    return AdapterTab::isGenerator(m_use) ? m_settings.getBaud_generator() : m_settings.getBaud();
}

int AdapterSelectionWindow::savedChannel() const
{
    return AdapterTab::isGenerator(m_use) ? m_settings.getChannel_generator() : m_settings.getChannel();
}

bool AdapterSelectionWindow::savedAutoConnect() const
{
    return AdapterTab::isGenerator(m_use) ? m_settings.getAutoConnect_generator()
                                          : m_settings.getAutoConnect();
}

// --- texts -------------------------------------------------------------------

QString AdapterSelectionWindow::deviceText(const RP1210::Device& device)
{
    if (device.id < 0)
        return QStringLiteral("(Invalid Device)");
    const QString description = AdapterTab::displayText(device.description);
    if (description.isEmpty())
        return QString::number(device.id);
    return QString::number(device.id) + QStringLiteral(" - ") + description;
}

QString AdapterSelectionWindow::vendorText(const RP1210::Vendor& vendor)
{
    QString name = AdapterTab::displayText(vendor.name);
    if (name.isEmpty())
        name = QStringLiteral("(Vendor Name Missing)");
    return AdapterTab::displayText(vendor.apiName) + QStringLiteral(" - ") + name;
}

// --- lists ---------------------------------------------------------------------

int AdapterSelectionWindow::vendorPositionOfRow(int row) const
{
    if (row < 0 || row >= cmbVendor->count())
        return -1;
    bool ok = false;
    const int position = cmbVendor->itemData(row).toInt(&ok);
    return ok ? position : -1;
}

std::optional<RP1210::Vendor> AdapterSelectionWindow::vendorAtRow(int row) const
{
    const int position = vendorPositionOfRow(row);
    const QList<RP1210::Vendor> vendors = m_devices.vendors();
    if (position < 0 || position >= vendors.size())
        return std::nullopt;
    return vendors.at(position);
}

void AdapterSelectionWindow::populateVendors()
{
    {
        const QSignalBlocker block(cmbVendor);
        cmbVendor->clear();
        const QList<RP1210::Vendor> vendors = m_devices.vendors();
        for (int position = 0; position < vendors.size(); ++position) {
            const RP1210::Vendor& v = vendors.at(position);
            if (v.apiName == SKIPPED_API_NAME)
                continue;
            if (!v.valid) {
                Log::error(QStringLiteral("Exception while populating Vendor combo box: %1").arg(v.problem));
                continue;
            }
            cmbVendor->addItem(vendorText(v), position);
        }
        if (cmbVendor->count() > 0)
            cmbVendor->setCurrentIndex(0);
    }
    populateDevices(cmbVendor->currentIndex());
    populateBaud(cmbVendor->currentIndex());
}

void AdapterSelectionWindow::populateDevices(int row)
{
    {
        const QSignalBlocker block(cmbDevice);
        cmbDevice->clear();
        const std::optional<RP1210::Vendor> vendor = vendorAtRow(row);
        if (vendor) {
            for (const RP1210::Device& d : vendor->devices)
                cmbDevice->addItem(deviceText(d));
            if (cmbDevice->count() > 0)
                cmbDevice->setCurrentIndex(0);
        } else if (cmbVendor->count() == 0) {
            // Only a list that is really empty means no vendor is installed.
            Log::error(QStringLiteral("In populateDevices: no RP1210 vendor to list (%1)")
                           .arg(m_devices.listError()));
            GlobalSignals().rp121032_missing = true;
        } else {
            Log::error(QStringLiteral("In populateDevices: vendor row %1 names no vendor").arg(row));
        }
    }
    populateChannels();
}

void AdapterSelectionWindow::populateBaud(int row)
{
    const QSignalBlocker block(cmbBaud);
    cmbBaud->clear();
    const std::optional<RP1210::Vendor> vendor = vendorAtRow(row);
    const RP1210::Protocol* protocol = vendor ? j1939Protocol(*vendor) : nullptr;
    if (!protocol) {
        Log::error(QStringLiteral("While loading available baud rates: %1")
                       .arg(vendor ? QStringLiteral("vendor %1 has no J1939 protocol").arg(vendor->apiName)
                                   : QStringLiteral("no vendor")));
        cmbBaud->addItem(QString());
        cmbBaud->setCurrentIndex(0);
        return;
    }
    QStringList speeds;
    for (const QString& s : protocol->speeds) {
        const QString text = AdapterTab::displayText(s);
        if (!text.isEmpty())
            speeds << text;
    }
    if (speeds.isEmpty())
        speeds << QStringLiteral("Auto");
    cmbBaud->addItems(speeds);
    const int saved = cmbBaud->findText(savedBaud(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    cmbBaud->setCurrentIndex(saved >= 0 ? saved : 0);
}

void AdapterSelectionWindow::populateChannels()
{
    const QSignalBlocker block(cmbChannel);
    cmbChannel->clear();
    const std::optional<RP1210::Vendor> vendor = vendorAtRow(cmbVendor->currentIndex());
    if (!vendor || vendor->devices.isEmpty())
        return;
    const int row = cmbDevice->currentIndex();
    const RP1210::Device& device
        = row >= 0 && row < vendor->devices.size() ? vendor->devices.at(row) : vendor->devices.first();
    int channels = device.j1939Channels;
    if (channels < 1)
        channels = 1;
    if (channels > MAX_J1939_CHANNELS) {
        Log::warning(QStringLiteral("RP1210 device %1 reports %2 J1939 channels; %3 are listed")
                         .arg(device.id)
                         .arg(device.j1939Channels)
                         .arg(MAX_J1939_CHANNELS));
        channels = MAX_J1939_CHANNELS;
    }
    for (int n = 1; n <= channels; ++n)
        cmbChannel->addItem(QString::number(n));
    const int saved = savedChannel();
    cmbChannel->setCurrentIndex(saved >= 1 && saved <= channels ? saved - 1 : 0);
}

void AdapterSelectionWindow::showLastConfig()
{
    // Vendor: the row of the saved API name itself; failing that, the first
    // row whose text holds it (any letter case), as an older file may hold
    // part of a name; else the first row.
    const QString dll = savedDll();
    int vendorRow = -1;
    for (int row = 0; row < cmbVendor->count() && vendorRow < 0; ++row) {
        const std::optional<RP1210::Vendor> v = vendorAtRow(row);
        if (v && !dll.isEmpty() && v->apiName == dll)
            vendorRow = row;
    }
    for (int row = 0; row < cmbVendor->count() && vendorRow < 0; ++row) {
        if (cmbVendor->itemText(row).contains(dll, Qt::CaseInsensitive))
            vendorRow = row;
    }
    if (vendorRow < 0 && cmbVendor->count() > 0)
        vendorRow = 0;
    if (vendorRow >= 0)
        cmbVendor->setCurrentIndex(vendorRow); // rebuilds devices, bauds and channels when it changes

    const int device = savedDevice();
    if (cmbDevice->count() > 0)
        cmbDevice->setCurrentIndex(device >= 0 && device < cmbDevice->count() ? device : 0);

    // Baud: the saved text itself, else the first entry holding it (any
    // letter case), else the first entry.
    const QString baud = savedBaud();
    int baudRow = cmbBaud->findText(baud, Qt::MatchExactly | Qt::MatchCaseSensitive);
    for (int row = 0; row < cmbBaud->count() && baudRow < 0; ++row) {
        if (cmbBaud->itemText(row).contains(baud, Qt::CaseInsensitive))
            baudRow = row;
    }
    if (cmbBaud->count() > 0)
        cmbBaud->setCurrentIndex(baudRow >= 0 ? baudRow : 0);
}

// --- apply, auto-connect, OK -------------------------------------------------

void AdapterSelectionWindow::connectAdpater()
{
    const int position = vendorPositionOfRow(cmbVendor->currentIndex());
    if (position < 0)
        return;
    if (!m_devices.selectVendor(position)) {
        Log::error(QStringLiteral("RP1210 ConnectAdapter: vendor position %1 is not in the vendor list")
                       .arg(position));
        return;
    }
    const int device = cmbDevice->currentIndex();
    if (device >= 0 && !m_devices.selectDevice(device))
        Log::error(QStringLiteral("RP1210 ConnectAdapter: device row %1 cannot be selected").arg(device));
}

void AdapterSelectionWindow::autoConnectAdapter()
{
    if (!autoConnectCheckbox->isChecked())
        return;
    if (AdapterTab::savedAdapterType(m_settings, m_use) != ADAPTER_TYPE)
        return;
    // With no vendor installed there is nothing to connect, as with OK.
    if (cmbVendor->count() == 0) {
        Log::error(QStringLiteral("RP1210 autoConnectAdapter: no RP1210 vendor to connect"));
        return;
    }
    connectAdpater();
    if (!AdapterTab::isGenerator(m_use))
        emit GlobalSignals().RP1210.StartConnect();
}

void AdapterSelectionWindow::acceptButtonPressed()
{
    connectAdpater();
    const RP1210::Vendor vendor = m_devices.currentVendor();
    if (cmbVendor->count() == 0 || !vendor.valid) {
        Log::error(
            QStringLiteral("RP1210 acceptButtonPressed: no RP1210 vendor is selected (%1); nothing is saved")
                .arg(vendor.problem));
        return;
    }
    const bool generator = AdapterTab::isGenerator(m_use);
    if (!generator && vendor.devices.isEmpty()) {
        Log::error(QStringLiteral("RP1210 acceptButtonPressed: vendor %1 has no device; nothing is saved")
                       .arg(vendor.apiName));
        return;
    }
    saveConfig();
    if (generator) {
        m_client.change_client_variable(ADAPTER_TYPE);
        return;
    }
    GlobalVariables().setAdapterType(ADAPTER_TYPE);
    m_client.change_client(ADAPTER_TYPE);
    emit GlobalSignals().UserConnect();
}

void AdapterSelectionWindow::saveConfig()
{
    const int device = cmbDevice->currentIndex();
    bool ok = false;
    int channel = cmbChannel->currentText().toInt(&ok);
    if (!ok)
        channel = 1;
    const bool autoConnect = autoConnectCheckbox->isChecked();
    const QString baud = cmbBaud->currentIndex() >= 0 ? cmbBaud->currentText() : QString();
    const std::optional<RP1210::Vendor> vendor = vendorAtRow(cmbVendor->currentIndex());
    const QString dll = vendor ? vendor->apiName : QString();

    AdapterTab::SaveReport report(m_settings, this);
    if (AdapterTab::isGenerator(m_use)) {
        m_settings.setLastDLL_generator(dll);
        m_settings.setLastDevice_generator(device);
        m_settings.setAutoConnect_generator(autoConnect);
        m_settings.setBaud_generator(baud);
        m_settings.setChannel_generator(channel);
    } else {
        Log::info(QStringLiteral("MAIN Connected Adapter: vendor: %1, device: %2, baud rate: %3, channel: %4")
                      .arg(m_devices.currentVendor().apiName, m_devices.currentDevice().name, baud,
                          QString::number(channel)));
        m_settings.setLastDLL(dll);
        m_settings.setLastDevice(device);
        m_settings.setAutoConnect(autoConnect);
        m_settings.setBaud(baud);
        m_settings.setChannel(channel);
    }
    AdapterTab::setSavedAdapterType(m_settings, m_use, ADAPTER_TYPE);
    QString error;
    if (!m_settings.writeToFile(&error))
        report.add(error);
}

void AdapterSelectionWindow::hideWindow()
{
    if (QWidget* w = window())
        w->hide();
}

void AdapterSelectionWindow::reject()
{
    hideWindow();
}
