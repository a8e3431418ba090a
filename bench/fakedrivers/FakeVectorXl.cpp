// A fake Vector XL Driver Library on the virtual bus, exporting the classic
// CAN calls of our access layer. The driver configuration lists two virtual
// channels and one VN1630-like channel; a port joins the bus named by
// $TARVIK_VBUS_NAME (default "default") when opened and carries frames while
// its channel is active. The notification handle is a file descriptor that
// is readable while frames wait (the convention of non-Windows builds), and
// once the adapter is pulled, so that a receive waiting on it learns of the
// pull at once, as from a real driver.
//
// Faults (see FakeControl.h): fail_connect makes xlOpenPort return the
// status; fail_send makes xlCanTransmit return it; pull makes transmit and
// receive on open ports fail with XL_ERR_HW_NOT_PRESENT.

#include "FakeControl.h"
#include "VBus.h"
#include "VectorXlApi.h"

#include <chrono>
#include <map>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

struct ChannelInfo {
    const char* name;
    uint8_t hwType;
    uint8_t hwIndex;
    uint8_t hwChannel;
    uint32_t serial;
    const char* transceiver;
};

const ChannelInfo kChannels[] = {
    { "Virtual Channel 1", xl::kHwTypeVirtual, 0, 0, 0, "Virtual CAN" },
    { "Virtual Channel 2", xl::kHwTypeVirtual, 0, 1, 0, "Virtual CAN" },
    { "VN1630A Channel 1", xl::kHwTypeVn1630, 0, 0, 20001, "On board CAN 1051cap(Highspeed)" },
};
constexpr int kChannelCount = int(sizeof(kChannels) / sizeof(kChannels[0]));
constexpr xl::Access kAllChannels = (xl::Access(1) << kChannelCount) - 1;

struct Port {
    xl::Access mask = 0;
    xl::Access initAccess = 0;
    unsigned long bitrate = 500000;
    bool active = false;
    std::chrono::steady_clock::time_point clockStart = std::chrono::steady_clock::now();
    std::shared_ptr<vbus::Member> member;

#ifdef _WIN32
    // The notification handle: a manual-reset event, set while it signals.
    std::mutex notifyMutex;
    HANDLE notifyEvent = nullptr;
    bool signalled = false;

    bool hasNotifyLocked() const
    {
        return notifyEvent != nullptr;
    }

    // Sets the event exactly while frames wait or the adapter is pulled.
    void refreshNotify(bool pulled)
    {
        std::lock_guard<std::mutex> lock(notifyMutex);
        if (!notifyEvent)
            return;
        const bool want = pulled || (member && member->pending() > 0);
        if (want && !signalled)
            signalled = SetEvent(notifyEvent) != 0;
        else if (!want && signalled)
            signalled = ResetEvent(notifyEvent) == 0;
    }

    ~Port()
    {
        if (member)
            member->setArrivalHook({});
        if (notifyEvent)
            CloseHandle(notifyEvent);
    }
#else
    // The notification handle: a pipe holding one byte while it signals.
    std::mutex notifyMutex;
    int notify[2] = { -1, -1 };
    bool signalled = false;

    bool hasNotifyLocked() const
    {
        return notify[0] >= 0;
    }

    // Makes the handle readable exactly while frames wait or the adapter is
    // pulled.
    void refreshNotify(bool pulled)
    {
        std::lock_guard<std::mutex> lock(notifyMutex);
        if (notify[0] < 0)
            return;
        const bool want = pulled || (member && member->pending() > 0);
        char byte = 1;
        if (want && !signalled)
            signalled = ::write(notify[1], &byte, 1) == 1;
        else if (!want && signalled)
            signalled = ::read(notify[0], &byte, 1) != 1;
    }

    ~Port()
    {
        if (member)
            member->setArrivalHook({});
        for (int fd : notify)
            if (fd >= 0)
                ::close(fd);
    }
#endif
};

fake::Script g_script;
std::mutex g_mutex;
int g_driverOpen = 0;
std::map<xl::PortHandle, std::shared_ptr<Port>> g_ports;
xl::PortHandle g_nextPort = 1;

std::shared_ptr<Port> portOf(xl::PortHandle handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_ports.find(handle);
    return it == g_ports.end() ? nullptr : it->second;
}

int channelOf(xl::Access mask)
{
    for (int i = 0; i < kChannelCount; ++i) {
        if (mask & (xl::Access(1) << i))
            return i;
    }
    return 0;
}

void pullAll()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [handle, port] : g_ports) {
        if (port->member)
            port->member->close();
        port->refreshNotify(true);
    }
}

} // namespace

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlOpenDriver()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_driverOpen;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlCloseDriver()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_driverOpen > 0)
        --g_driverOpen;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlGetDriverConfig(xl::DriverConfig* config)
{
    if (!config)
        return xl::kErrWrongParameter;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_driverOpen == 0)
            return xl::kErrCannotOpenDriver;
    }
    std::memset(config, 0, sizeof(*config));
    config->dllVersion = 0x140000;
    config->channelCount = kChannelCount;
    for (int i = 0; i < kChannelCount; ++i) {
        xl::ChannelConfig& c = config->channel[i];
        std::snprintf(c.name, sizeof(c.name), "%s", kChannels[i].name);
        c.hwType = kChannels[i].hwType;
        c.hwIndex = kChannels[i].hwIndex;
        c.hwChannel = kChannels[i].hwChannel;
        c.channelIndex = uint8_t(i);
        c.channelMask = xl::Access(1) << i;
        c.channelBusCapabilities = xl::kBusCompatibleCan | xl::kBusActiveCapCan;
        c.connectedBusType = xl::kBusTypeCan;
        c.busParams.busType = xl::kBusTypeCan;
        c.busParams.data.can.bitRate = 500000;
        c.serialNumber = kChannels[i].serial;
        std::snprintf(c.transceiverName, sizeof(c.transceiverName), "%s", kChannels[i].transceiver);
    }
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlOpenPort(xl::PortHandle* portHandle, char* userName,
    xl::Access accessMask, xl::Access* permissionMask, unsigned rxQueueSize, unsigned interfaceVersion,
    unsigned busType)
{
    g_script.log("xlOpenPort " + std::string(userName ? userName : "") + " " + std::to_string(accessMask)
        + " " + std::to_string(rxQueueSize) + " " + std::to_string(interfaceVersion) + " "
        + std::to_string(busType));
    if (!portHandle)
        return xl::kErrWrongParameter;
    *portHandle = xl::kInvalidPortHandle;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_driverOpen == 0)
            return xl::kErrCannotOpenDriver;
    }
    if (const int code = g_script.failConnect; code != 0)
        return xl::Status(code);
    if (g_script.pulled)
        return xl::kErrHwNotPresent;
    if (busType != xl::kBusTypeCan)
        return xl::kErrWrongBusType;
    if (accessMask == 0 || (accessMask & ~kAllChannels))
        return xl::kErrInvalidAccess;
    std::string error;
    auto member = vbus::Member::join(vbus::busNameFromEnvironment(), &error);
    if (!member)
        return xl::kErrHwNotReady;
    auto port = std::make_shared<Port>();
    port->mask = accessMask;
    port->member = std::move(member);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Init access to a channel goes to the first port that asks for it.
    xl::Access taken = 0;
    for (const auto& [handle, other] : g_ports)
        taken |= other->initAccess;
    port->initAccess = accessMask & ~taken;
    if (permissionMask)
        *permissionMask = port->initAccess;
    const xl::PortHandle handle = g_nextPort++;
    g_ports[handle] = port;
    *portHandle = handle;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlClosePort(xl::PortHandle portHandle)
{
    g_script.log("xlClosePort " + std::to_string(portHandle));
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_ports.find(portHandle);
    if (it == g_ports.end())
        return xl::kErrInvalidPort;
    if (it->second->member)
        it->second->member->close();
    g_ports.erase(it);
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlCanSetChannelBitrate(
    xl::PortHandle portHandle, xl::Access accessMask, unsigned long bitrate)
{
    g_script.log("xlCanSetChannelBitrate " + std::to_string(portHandle) + " " + std::to_string(bitrate));
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    if ((accessMask & port->initAccess) != accessMask || accessMask == 0)
        return xl::kErrInitAccessMissing;
    if (bitrate < 5000 || bitrate > 1000000)
        return xl::kErrWrongParameter;
    port->bitrate = bitrate;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlActivateChannel(
    xl::PortHandle portHandle, xl::Access accessMask, unsigned busType, unsigned flags)
{
    g_script.log("xlActivateChannel " + std::to_string(portHandle) + " " + std::to_string(accessMask));
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    if (busType != xl::kBusTypeCan)
        return xl::kErrWrongBusType;
    if ((accessMask & port->mask) == 0)
        return xl::kErrInvalidAccess;
    while (port->member->receive(std::chrono::milliseconds(0))) {
        // frames from before activation are not delivered
    }
    if (flags & xl::kActivateResetClock)
        port->clockStart = std::chrono::steady_clock::now();
    port->active = true;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlDeactivateChannel(
    xl::PortHandle portHandle, xl::Access /*accessMask*/)
{
    g_script.log("xlDeactivateChannel " + std::to_string(portHandle));
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    port->active = false;
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlSetNotification(
    xl::PortHandle portHandle, xl::Handle* handle, int queueLevel)
{
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    if (!handle || queueLevel < 1)
        return xl::kErrWrongParameter;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(port->notifyMutex);
        if (!port->hasNotifyLocked()) {
#ifdef _WIN32
            port->notifyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!port->notifyEvent)
                return xl::kErrWrongParameter;
#else
            if (::pipe2(port->notify, O_CLOEXEC | O_NONBLOCK) != 0)
                return xl::kErrWrongParameter;
#endif
            first = true;
        }
#ifdef _WIN32
        *handle = reinterpret_cast<xl::Handle>(port->notifyEvent);
#else
        *handle = reinterpret_cast<xl::Handle>(intptr_t(port->notify[0]));
#endif
    }
    if (first) {
        // Called on the member's drain thread (outside the port's lock);
        // the port unhooks itself before it goes.
        Port* raw = port.get();
        port->member->setArrivalHook([raw] { raw->refreshNotify(g_script.pulled); });
    }
    port->refreshNotify(g_script.pulled);
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlCanTransmit(
    xl::PortHandle portHandle, xl::Access accessMask, unsigned* messageCount, void* events)
{
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    if (!messageCount || !events)
        return xl::kErrWrongParameter;
    if (g_script.pulled)
        return xl::kErrHwNotPresent;
    if (const int code = g_script.failSend; code != 0)
        return xl::Status(code);
    if (!port->active || (accessMask & port->mask) == 0)
        return xl::kErrPortIsOffline;
    auto* list = static_cast<const xl::Event*>(events);
    for (unsigned i = 0; i < *messageCount; ++i) {
        const xl::Event& e = list[i];
        if (e.tag != xl::kTransmitMsg)
            return xl::kErrInvalidTag;
        const xl::CanMsg& m = e.tagData.msg;
        if (m.dlc > 8)
            return xl::kErrInvalidDlc;
        vbus::Frame f;
        f.extended = (m.id & xl::kCanExtMsgId) != 0;
        f.id = m.id & ~xl::kCanExtMsgId;
        f.remote = (m.flags & xl::kCanMsgFlagRemoteFrame) != 0;
        f.dlc = uint8_t(m.dlc);
        std::memcpy(f.data.data(), m.data, 8);
        if (!f.isValid())
            return xl::kErrInvalidCanId;
        g_script.log("xlCanTransmit " + std::to_string(portHandle) + " " + std::to_string(f.id) + " "
            + fake::hexBytes(f.data.data(), f.dlc));
        if (!port->member->send(f))
            return xl::kErrHwNotPresent;
    }
    return xl::kSuccess;
}

TARVIK_VENDOR_EXPORT xl::Status TARVIK_VENDOR_CALL xlReceive(
    xl::PortHandle portHandle, unsigned* eventCount, xl::Event* events)
{
    auto port = portOf(portHandle);
    if (!port)
        return xl::kErrInvalidPort;
    if (!eventCount || !events)
        return xl::kErrWrongParameter;
    if (g_script.pulled)
        return xl::kErrHwNotPresent;
    const unsigned room = *eventCount;
    *eventCount = 0;
    if (!port->active)
        return xl::kErrQueueIsEmpty;
    while (*eventCount < room) {
        auto f = port->member->receive(std::chrono::milliseconds(0));
        if (!f)
            break;
        xl::Event& e = events[*eventCount];
        std::memset(&e, 0, sizeof(e));
        e.tag = xl::kReceiveMsg;
        e.chanIndex = uint8_t(channelOf(port->mask));
        e.portHandle = uint16_t(portHandle);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - port->clockStart);
        e.timeStamp = uint64_t(ns.count());
        e.tagData.msg.id = f->id | (f->extended ? xl::kCanExtMsgId : 0u);
        e.tagData.msg.flags = uint16_t(
            (f->errorFrame ? xl::kCanMsgFlagErrorFrame : 0) | (f->remote ? xl::kCanMsgFlagRemoteFrame : 0));
        e.tagData.msg.dlc = f->dlc;
        std::memcpy(e.tagData.msg.data, f->data.data(), 8);
        ++*eventCount;
    }
    port->refreshNotify(g_script.pulled);
    return *eventCount > 0 ? xl::kSuccess : xl::kErrQueueIsEmpty;
}

TARVIK_VENDOR_EXPORT const char* TARVIK_VENDOR_CALL xlGetErrorString(xl::Status status)
{
    const char* name = xl::statusName(status);
    return name ? name : "XL_ERR_UNKNOWN";
}

TARVIK_VENDOR_EXPORT int TarvikFake_Control(const char* command)
{
    return g_script.control(command, pullAll, [](const std::string& key, long) { return key == "reset"; });
}

TARVIK_VENDOR_EXPORT int TarvikFake_Query(const char* key, char* out, int size)
{
    if (key && std::string(key) == "calls")
        return fake::Script::answer(g_script.callLog(), out, size);
    if (key && std::string(key) == "open_ports") {
        std::lock_guard<std::mutex> lock(g_mutex);
        return fake::Script::answer(std::to_string(g_ports.size()), out, size);
    }
    return -1;
}
