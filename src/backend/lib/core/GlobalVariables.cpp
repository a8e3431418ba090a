#include "core/GlobalVariables.h"

#include "MonotonicClock.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"

bool isTimedOut(double last_timestamp, double timeout)
{
    return MonotonicClock::now() - last_timestamp > timeout;
}

namespace {
std::mutex viewMutex;
std::optional<QString> viewPage;
} // namespace

std::optional<QString> View::page()
{
    std::lock_guard<std::mutex> lock(viewMutex);
    return viewPage;
}

void View::setPage(const QString& page)
{
    std::lock_guard<std::mutex> lock(viewMutex);
    viewPage = page;
}

bool View::pageIs(const QString& name)
{
    std::lock_guard<std::mutex> lock(viewMutex);
    return viewPage && *viewPage == name;
}

GlobalVariablesContainer::GlobalVariablesContainer(bool notShowLandingPage, const QString& adapterType)
    : last_active_login(MonotonicClock::now())
    , zero_children_window_open(!notShowLandingPage)
    , adapter_type(adapterType)
{
}

QString GlobalVariablesContainer::userSecurityLevel() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return user_security_level;
}

void GlobalVariablesContainer::setUserSecurityLevel(const QString& level)
{
    std::lock_guard<std::mutex> lock(mutex);
    user_security_level = level;
}

QString GlobalVariablesContainer::adapterType() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return adapter_type;
}

void GlobalVariablesContainer::setAdapterType(const QString& type)
{
    std::lock_guard<std::mutex> lock(mutex);
    adapter_type = type;
}

bool GlobalVariablesContainer::quandraDetected() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return quandra_detected;
}

void GlobalVariablesContainer::setQuandraDetected(bool value)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (quandra_detected == value)
            return;
        quandra_detected = value;
    }
    determineIfEnableManualMode(!value);
    changeBTMSSchematic();
}

bool GlobalVariablesContainer::zjx58rm0284Detected() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return zjx_58rm0284_detected;
}

void GlobalVariablesContainer::setZjx58rm0284Detected(bool value)
{
    std::lock_guard<std::mutex> lock(mutex);
    zjx_58rm0284_detected = value;
}

std::set<int> GlobalVariablesContainer::allAddresses() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return all_addresses;
}

void GlobalVariablesContainer::addToAllAddresses(int address)
{
    std::lock_guard<std::mutex> lock(mutex);
    all_addresses.insert(address);
}

void GlobalVariablesContainer::clearAllAddresses()
{
    std::lock_guard<std::mutex> lock(mutex);
    all_addresses.clear();
}

void GlobalVariablesContainer::forgetControllers()
{
    std::lock_guard<std::mutex> lock(mutex);
    all_addresses.clear();
    uds_addresses.clear();
    addr_pn_dict.clear();
    addr_sys_dict.clear();
    identified_sys_dict.clear();
}

std::set<int> GlobalVariablesContainer::udsAddresses() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return uds_addresses;
}

void GlobalVariablesContainer::setUdsAddresses(const std::set<int>& addresses)
{
    std::lock_guard<std::mutex> lock(mutex);
    uds_addresses = addresses;
}

void GlobalVariablesContainer::addUdsAddress(int address)
{
    std::lock_guard<std::mutex> lock(mutex);
    uds_addresses.insert(address);
}

void GlobalVariablesContainer::clearUdsAddresses()
{
    std::lock_guard<std::mutex> lock(mutex);
    uds_addresses.clear();
}

std::map<int, QString> GlobalVariablesContainer::addrPnDict() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return addr_pn_dict;
}

QString GlobalVariablesContainer::partNumber(int address) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = addr_pn_dict.find(address);
    return it == addr_pn_dict.end() ? QString() : it->second;
}

std::map<int, QString> GlobalVariablesContainer::addrSysDict() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return addr_sys_dict;
}

QString GlobalVariablesContainer::system(int address) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = addr_sys_dict.find(address);
    return it == addr_sys_dict.end() ? QString() : it->second;
}

void GlobalVariablesContainer::setSystem(int address, const QString& system)
{
    std::lock_guard<std::mutex> lock(mutex);
    addr_sys_dict[address] = system;
}

void GlobalVariablesContainer::addAddressAndPartNumber(int address, const QString& part_number)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = addr_pn_dict.find(address);
        if (it != addr_pn_dict.end() && it->second == part_number)
            return;
        addr_pn_dict[address] = part_number;
    }
    if (part_number.contains(QLatin1String("58TN0633")) || part_number.contains(QLatin1String("58RM0327"))) {
        setQuandraDetected(true);
        determineIfEnableManualMode(true);
        emit GlobalSignals().GUI.ShowLPHPGroup(true);
    }
}

void GlobalVariablesContainer::determineIfEnableManualMode(bool enable)
{
    emit GlobalSignals().GUI.ManualModeEnabled(enable);
    emit GlobalSignals().GUI.ShowLPHPGroup(enable);
}

void GlobalVariablesContainer::changeBTMSSchematic()
{
    emit GlobalSignals().GUI.SwitchBTMSSchematic();
}

GlobalVariablesContainer& GlobalVariables()
{
    static GlobalVariablesContainer state(
        uds_config().getNotShowLandingPage(), uds_config().getLastAdapterType());
    return state;
}

QString GlobalVariablesContainer::identifiedSystem(int address) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = identified_sys_dict.find(address);
    return it == identified_sys_dict.end() ? QString() : it->second;
}

void GlobalVariablesContainer::setIdentifiedSystem(int address, const QString& system)
{
    std::lock_guard<std::mutex> lock(mutex);
    identified_sys_dict[address] = system;
}

std::optional<int> GlobalVariablesContainer::sessionUdsTarget() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return session_uds_target;
}

void GlobalVariablesContainer::setSessionUdsTarget(std::optional<int> address)
{
    std::lock_guard<std::mutex> lock(mutex);
    session_uds_target = address;
}
