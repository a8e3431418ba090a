#include "RP1210Client.h"

#include "Log.h"

RP1210Client::RP1210Client(const QString& iniFolder, const QString& libraryFolder)
    : m_iniFolder(iniFolder)
    , m_libraryFolder(libraryFolder)
{
    reloadVendors();
}

RP1210Client::~RP1210Client()
{
    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    if (m_connected && m_driver)
        m_driver->clientDisconnect(m_clientId);
    m_connected = false;
}

void RP1210Client::reloadVendors()
{
    RP1210::VendorList list = RP1210::readVendorList(m_iniFolder, m_libraryFolder);
    if (!list.listFound)
        Log::warning(QStringLiteral("RP1210 vendor list: %1").arg(list.error));
    for (const RP1210::Vendor& v : list.vendors) {
        if (!v.valid)
            Log::warning(QStringLiteral("RP1210 vendor %1 is not valid: %2").arg(v.apiName, v.problem));
    }
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    m_list = std::move(list);
    m_vendorIndex = 0;
    m_deviceIndex = 0;
}

RP1210::VendorList RP1210Client::vendorList() const
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_list;
}

QList<RP1210::Vendor> RP1210Client::vendors() const
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_list.vendors;
}

int RP1210Client::vendorIndex() const
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_vendorIndex;
}

int RP1210Client::deviceIndex() const
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_deviceIndex;
}

bool RP1210Client::setVendorIndex(int index)
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    if (index < 0 || index >= m_list.vendors.size())
        return false;
    m_vendorIndex = index;
    m_deviceIndex = 0;
    return true;
}

bool RP1210Client::setDeviceIndex(int index)
{
    if (index < 0)
        return false;
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    m_deviceIndex = index;
    return true;
}

RP1210::Vendor RP1210Client::getCurrentVendor() const
{
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    if (m_vendorIndex < 0 || m_vendorIndex >= m_list.vendors.size()) {
        RP1210::Vendor none;
        none.problem = m_list.listFound ? QStringLiteral("no vendor selected") : m_list.error;
        return none;
    }
    return m_list.vendors.at(m_vendorIndex);
}

RP1210::Device RP1210Client::getCurrentDevice() const
{
    const RP1210::Vendor vendor = getCurrentVendor();
    const int index = deviceIndex();
    if (vendor.devices.isEmpty())
        return RP1210::Device {};
    if (index < 0 || index >= vendor.devices.size())
        return vendor.devices.first();
    return vendor.devices.at(index);
}

QString RP1210Client::getVendorName() const
{
    return getCurrentVendor().name;
}

int RP1210Client::getClientID() const
{
    return m_clientId;
}

bool RP1210Client::isConnected() const
{
    return m_connected;
}

DynamicLibrary::Outcome RP1210Client::driverOutcome() const
{
    return m_driverOutcome;
}

QString RP1210Client::driverError() const
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_driverError;
}

int RP1210Client::connect(const QString& protocol)
{
    const RP1210::Vendor vendor = getCurrentVendor();
    const RP1210::Device device = getCurrentDevice();

    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    if (m_connected && m_driver) {
        const RP1210CallResult old = m_driver->clientDisconnect(m_clientId);
        if (!old.ok())
            Log::warning(QStringLiteral("RP1210 disconnect before reconnect: %1").arg(old.text));
    }
    m_connected = false;
    m_driver.reset();

    auto failWith = [&](int code, DynamicLibrary::Outcome outcome, const QString& why) {
        m_clientId = code;
        m_driverOutcome = outcome;
        {
            std::lock_guard<std::mutex> errorLock(m_errorMutex);
            m_driverError = why;
        }
        m_connectFailures.report(QStringLiteral("RP1210 connect: ") + why);
        return code;
    };

    if (!vendor.valid) {
        // No vendor at all, or one listed without its INI file: nothing is
        // installed. A vendor whose files cannot be used is a failure.
        const bool notInstalled
            = vendor.apiName.isEmpty() || (vendor.iniPath.isEmpty() && !vendor.libraryPath.isEmpty());
        const auto outcome
            = notInstalled ? DynamicLibrary::Outcome::Missing : DynamicLibrary::Outcome::Failed;
        return failWith(rp1210::kErrDllNotInitialized, outcome,
            QStringLiteral("vendor %1 is not valid: %2").arg(vendor.apiName, vendor.problem));
    }
    RP1210Driver::LoadResult loaded = RP1210Driver::load(vendor.libraryPath);
    if (!loaded.driver)
        return failWith(rp1210::kErrDllNotInitialized, loaded.outcome, loaded.error);
    m_driverOutcome = DynamicLibrary::Outcome::Loaded;
    {
        std::lock_guard<std::mutex> errorLock(m_errorMutex);
        m_driverError.clear();
    }
    if (device.id < 0) {
        m_clientId = rp1210::kErrInvalidDevice;
        m_connectFailures.report(
            QStringLiteral("RP1210 connect: vendor %1 lists no device").arg(vendor.apiName));
        return m_clientId;
    }

    const RP1210CallResult r = loaded.driver->clientConnect(
        device.id, protocol, RP1210::kClientBufferBytes, RP1210::kClientRxBufferBytes);
    if (!r.ok()) {
        m_clientId = r.error;
        m_connectFailures.report(QStringLiteral("RP1210 connect of %1 device %2 with \"%3\": %4")
                                     .arg(vendor.apiName, QString::number(device.id), protocol, r.text));
        return m_clientId;
    }
    m_driver = loaded.driver;
    m_clientId = r.value;
    m_connected = true;
    m_connectFailures.clear();
    return m_clientId;
}

int RP1210Client::disconnect()
{
    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_driver)
        return m_driverOutcome == DynamicLibrary::Outcome::Loaded ? rp1210::kErrInvalidClientId
                                                                  : rp1210::kErrDllNotInitialized;
    if (!m_connected)
        return rp1210::kErrInvalidClientId;
    const RP1210CallResult r = m_driver->clientDisconnect(m_clientId);
    m_connected = false;
    if (!r.ok())
        Log::error(QStringLiteral("RP1210 disconnect: %1").arg(r.text));
    return r.error;
}

RP1210CallResult RP1210Client::notConnectedResult(const char* call) const
{
    RP1210CallResult r;
    r.call = QString::fromLatin1(call);
    r.value = rp1210::kErrInvalidClientId;
    r.error = rp1210::kErrInvalidClientId;
    r.text = QStringLiteral("no RP1210 client is connected");
    return r;
}

RP1210Read RP1210Client::rx(bool blocking)
{
    RP1210Read read;
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_connected || !m_driver) {
        read.status = RP1210Read::Status::NotConnected;
        read.call = notConnectedResult(rp1210::kReadMessageName);
        return read;
    }
    read.call = m_driver->readMessage(m_clientId, &read.bytes, RP1210::kReadBufferBytes, blocking);
    if (!read.call.ok())
        read.status = RP1210Read::Status::Failed;
    else
        read.status = read.bytes.isEmpty() ? RP1210Read::Status::Nothing : RP1210Read::Status::Message;
    return read;
}

RP1210Read::Status RP1210Client::readInto(
    char* buffer, int size, bool blocking, int* bytes, RP1210CallResult* call)
{
    std::shared_ptr<RP1210Driver> driver;
    int clientId = 0;
    {
        std::shared_lock<std::shared_mutex> lock(m_lifecycle);
        if (!m_connected || !m_driver) {
            if (call)
                *call = notConnectedResult(rp1210::kReadMessageName);
            return RP1210Read::Status::NotConnected;
        }
        driver = m_driver;
        clientId = m_clientId;
    }
    // The driver call is made without the connection lock: a disconnect
    // does not wait for a blocked read, the driver ends it. The library
    // stays loaded while `driver` is held.
    RP1210CallResult r = driver->readInto(clientId, buffer, size, blocking);
    if (bytes)
        *bytes = r.ok() ? qMin(r.value, size) : 0;
    const RP1210Read::Status status = !r.ok()
        ? RP1210Read::Status::Failed
        : (r.value > 0 ? RP1210Read::Status::Message : RP1210Read::Status::Nothing);
    if (call)
        *call = std::move(r);
    return status;
}

RP1210CallResult RP1210Client::send(const QByteArray& message, bool blocking)
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_connected || !m_driver)
        return notConnectedResult(rp1210::kSendMessageName);
    return m_driver->sendMessage(m_clientId, message, blocking);
}

int RP1210Client::commandLocked(int command, const QByteArray& data)
{
    const RP1210CallResult r = m_driver->sendCommand(command, m_clientId, data);
    if (!r.ok())
        Log::error(QStringLiteral("RP1210 command %1: %2").arg(command).arg(r.text));
    return r.error;
}

int RP1210Client::setAllFiltersToPass()
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_connected || !m_driver)
        return rp1210::kErrInvalidClientId;
    return commandLocked(rp1210::kSetAllFiltersToPass, QByteArray());
}

int RP1210Client::protectJ1939Address(int address, const QByteArray& name, bool blocking)
{
    if (address < 0 || address > 255)
        return -1;
    const auto data = RP1210::protectJ1939AddressData(quint8(address), name, blocking);
    if (!data)
        return -1;
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_connected || !m_driver)
        return -1;
    return commandLocked(rp1210::kProtectJ1939Address, *data);
}

int RP1210Client::setBlockTimeout(int milliseconds)
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_connected || !m_driver)
        return rp1210::kErrInvalidClientId;
    return commandLocked(rp1210::kSetBlockTimeout, RP1210::blockTimeoutData(milliseconds));
}
