// A fake Kvaser CANlib on the virtual bus, exporting the CANlib calls our
// layer makes. Its channels (canGetNumberOfChannels) are two hardware-like
// channels and two virtual ones; a virtual channel opens only with the
// accept-virtual flag, as with CANlib. Every channel joins the bus named by
// $TARVIK_VBUS_NAME (default "default") when it goes bus on.
//
// Faults (see FakeControl.h): fail_connect makes canOpenChannel return the
// code; fail_send makes writes return it; pull ends reads in progress and
// fails every call on an open handle with canERR_NOCARD.

#include "CanlibApi.h"
#include "FakeControl.h"
#include "VBus.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

// canGetChannelData copies chanNoOnCard and serial out as raw bytes, so their types set the buffer
// size a caller must offer.
struct ChannelInfo {
    const char* name;
    const char* description;
    bool isVirtual;
    unsigned chanNoOnCard;
    unsigned long long serial;
};

// The position in this table is the channel number callers pass to canOpenChannel and
// canGetChannelData, so reordering the rows renumbers the channels.
const ChannelInfo kChannels[] = {
    { "Fake Leaf Light v2 (channel 0)", "Fake Leaf Light v2", false, 0, 10001 },
    { "Fake Memorator Pro 2xHS (channel 0)", "Fake Memorator Pro 2xHS", false, 0, 10002 },
    { "Fake Virtual CAN Driver (channel 0)", "Fake Virtual CAN Driver", true, 0, 0 },
    { "Fake Virtual CAN Driver (channel 1)", "Fake Virtual CAN Driver", true, 1, 0 },
};
constexpr int kChannelCount = int(sizeof(kChannels) / sizeof(kChannels[0]));

struct ErrorText {
    int code;
    const char* text;
};
// A code missing from this table is reported as "Unknown error".
const ErrorText kErrorTexts[] = {
    { canlib::kOk, "No error" },
    { canlib::kErrParam, "Error in one or more parameters" },
    { canlib::kErrNoMsg, "There were no messages to read" },
    { canlib::kErrNotFound, "Specified device or channel not found" },
    { canlib::kErrNoMem, "Out of memory" },
    { canlib::kErrNoChannels, "No channels available" },
    { canlib::kErrInterrupted, "Interrupted by signals" },
    { canlib::kErrTimeout, "Timeout occurred" },
    { canlib::kErrNotInitialized, "The library is not initialized" },
    { canlib::kErrNoHandles, "Out of handles" },
    { canlib::kErrInvHandle, "Handle is invalid" },
    { canlib::kErrTxBufOverflow, "Transmit buffer overflow" },
    { canlib::kErrHardware, "A hardware error has occurred" },
    { canlib::kErrNotSupported, "Operation not supported by hardware or firmware" },
    { canlib::kErrNoCard, "The card was removed or not inserted" },
};

// The state of one open channel, shared between g_handles and the calls in progress. A read keeps
// its own reference while it waits, so canClose on another thread does not destroy the Handle
// under it.
struct Handle {
    int channel = 0;
    int flags = 0;
    long bitrate = canlib::kBitrate500K;
    bool busOn = false;
    // Zero point of the times that reads report; set again at each change from bus off to bus on.
    std::chrono::steady_clock::time_point onSince;
    // Null until the first canBusOn. canBusOff closes it but leaves it set, which is why reads and
    // writes test busOn as well.
    std::shared_ptr<vbus::Member> member;
    // kvSetNotifyCallback: called on the bus member's thread as frames come.
    canlib::NotifyCallback notify = nullptr;
    void* notifyContext = nullptr;
};

// Hooks the handle's notification to its bus member (under g_mutex).
void applyNotifyLocked(int hnd, Handle& h)
{
    // Before bus on the callback is only stored; canBusOn calls this again once the member exists,
    // so callers may register before or after going bus on.
    if (!h.member)
        return;
    if (!h.notify) {
        h.member->setArrivalHook(nullptr);
        return;
    }
    // The hook gets copies, so it touches neither the Handle nor g_mutex on the member's thread. A
    // changed callback or context takes effect only when a new hook is set.
    const canlib::NotifyCallback callback = h.notify;
    void* context = h.notifyContext;
    h.member->setArrivalHook([hnd, callback, context] { callback(hnd, context, canlib::kNotifyRx); });
}

fake::Script g_script;
std::mutex g_mutex; // guards the tables below
bool g_initialised = false;
std::map<int, std::shared_ptr<Handle>> g_handles;
// Numbers count up and are not reused after canClose, so an old number yields kErrInvHandle
// instead of reaching a channel opened later.
int g_nextHandle = 0;

// Holds g_mutex for the lookup alone, so a caller can then wait for a frame without blocking other
// calls. The mutex is not recursive: do not call this with it held.
std::shared_ptr<Handle> handleOf(int h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

// Closes the members but keeps the handles in the table, so a later read or write still finds its
// handle and can report kErrNoCard rather than kErrInvHandle. It takes g_mutex itself, so the
// caller must not hold it.
void pullAll()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [h, handle] : g_handles) {
        if (handle->member)
            handle->member->close(); // wakes a read in progress
    }
}

// Takes both CANlib forms of a bitrate: the predefined negative constants, which run downward from
// 1M to 10K, and plain bits per second. 500000 passes; 0 and 500 fit neither range.
bool validBitrate(long freq)
{
    return (freq <= canlib::kBitrate1M && freq >= canlib::kBitrate10K) || (freq >= 10000 && freq <= 1000000);
}

// Does the work of canRead and canReadWait, which differ only in the timeout. The wait happens
// without g_mutex, so canBusOff, canClose or a pull on another thread can close the member and end
// it. The output pointers may be null, and they are written only when a frame was received.
int readFrame(int hnd, long* id, void* msg, unsigned* dlc, unsigned* flag, unsigned long* time,
    std::chrono::milliseconds timeout)
{
    if (!g_initialised)
        return canlib::kErrNotInitialized;
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    if (g_script.pulled)
        return canlib::kErrNoCard;
    // A handle that is bus off returns at once, whatever the timeout.
    if (!h->busOn || !h->member)
        return canlib::kErrNoMsg;
    auto frame = h->member->receive(timeout);
    // A pull during the wait ends receive() too. Without this second test the caller would see an
    // ordinary kErrNoMsg and keep reading from a removed card.
    if (g_script.pulled)
        return canlib::kErrNoCard;
    if (!frame)
        return canlib::kErrNoMsg;
    if (id)
        *id = long(frame->id);
    // Copies just the bytes the frame carries; the rest of the caller's buffer keeps its old
    // content.
    if (msg)
        std::memcpy(msg, frame->data.data(), frame->dlc);
    if (dlc)
        *dlc = frame->dlc;
    if (flag) {
        // An error frame replaces the standard or extended bit, while remote is added to it: an
        // extended remote frame gives kMsgExt | kMsgRtr.
        unsigned f = frame->extended ? canlib::kMsgExt : canlib::kMsgStd;
        if (frame->errorFrame)
            f = canlib::kMsgErrorFrame;
        if (frame->remote)
            f |= canlib::kMsgRtr;
        *flag = f;
    }
    if (time) {
        // Milliseconds since bus on, taken as the frame is handed over, so a frame read late
        // carries the later time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - h->onSince);
        *time = static_cast<unsigned long>(ms.count());
    }
    return canlib::kOk;
}

} // namespace

TARVIK_VENDOR_EXPORT void TARVIK_VENDOR_CALL canInitializeLibrary()
{
    // Calling this again changes nothing but the log: open handles and the numbering carry on.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_initialised = true;
    g_script.log("canInitializeLibrary");
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canGetNumberOfChannels(int* channelCount)
{
    if (!g_initialised)
        return canlib::kErrNotInitialized;
    if (!channelCount)
        return canlib::kErrParam;
    *channelCount = kChannelCount;
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canGetChannelData(
    int channel, int item, void* buffer, std::size_t bufferSize)
{
    if (!g_initialised)
        return canlib::kErrNotInitialized;
    if (channel < 0 || channel >= kChannelCount)
        return canlib::kErrNotFound;
    if (!buffer)
        return canlib::kErrParam;
    const ChannelInfo& c = kChannels[channel];
    auto putText = [&](const char* text) {
        // The count includes the terminating zero, and a short buffer is refused rather than given
        // cut text. "Fake Leaf Light v2" has 18 characters and needs 19 bytes.
        const std::size_t n = std::strlen(text) + 1;
        if (bufferSize < n)
            return int(canlib::kErrParam);
        std::memcpy(buffer, text, n);
        return int(canlib::kOk);
    };
    auto putValue = [&](const void* value, std::size_t n) {
        if (bufferSize < n)
            return int(canlib::kErrParam);
        std::memcpy(buffer, value, n);
        return int(canlib::kOk);
    };
    switch (item) {
    case canlib::kChannelDataChannelName:
        return putText(c.name);
    case canlib::kChannelDataDevDescrAscii:
        return putText(c.description);
    case canlib::kChannelDataChanNoOnCard: {
        const unsigned n = c.chanNoOnCard;
        return putValue(&n, sizeof(n));
    }
    case canlib::kChannelDataCardSerialNo:
        return putValue(&c.serial, sizeof(c.serial));
    case canlib::kChannelDataChannelCap: {
        const unsigned caps = c.isVirtual ? canlib::kChannelCapVirtual : 0u;
        return putValue(&caps, sizeof(caps));
    }
    default:
        return canlib::kErrNotSupported;
    }
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canOpenChannel(int channel, int flags)
{
    // Logged before the checks, so refused attempts appear in the call log too.
    g_script.log("canOpenChannel " + std::to_string(channel) + " " + std::to_string(flags));
    if (!g_initialised)
        return canlib::kErrNotInitialized;
    // The scripted code comes ahead of the channel checks, so it is returned even for a channel
    // number that does not exist.
    if (const int code = g_script.failConnect; code != 0)
        return code;
    if (g_script.pulled)
        return canlib::kErrNotFound;
    if (channel < 0 || channel >= kChannelCount)
        return canlib::kErrNotFound;
    // Without the flag a virtual channel looks the same as one that is absent.
    if (kChannels[channel].isVirtual && !(flags & canlib::kOpenAcceptVirtual))
        return canlib::kErrNotFound;
    // Nothing marks the channel as taken: opening it twice gives two handles, each with its own
    // bus member once on.
    auto h = std::make_shared<Handle>();
    h->channel = channel;
    h->flags = flags;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int id = g_nextHandle++;
    g_handles[id] = h;
    return id;
}

// Checks and stores the frequency alone; the five unnamed timing arguments are ignored.
TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canSetBusParams(
    int hnd, long freq, unsigned, unsigned, unsigned, unsigned, unsigned)
{
    g_script.log("canSetBusParams " + std::to_string(hnd) + " " + std::to_string(freq));
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    if (!validBitrate(freq))
        return canlib::kErrParam;
    h->bitrate = freq;
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canBusOn(int hnd)
{
    g_script.log("canBusOn " + std::to_string(hnd));
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    if (g_script.pulled)
        return canlib::kErrNoCard;
    // A repeated bus on keeps the current member and the zero point of its times.
    if (h->busOn)
        return canlib::kOk;
    std::string error;
    // Joined before g_mutex is taken, so a slow join does not hold up calls on other handles.
    auto member = vbus::Member::join(vbus::busNameFromEnvironment(), &error);
    if (!member)
        return canlib::kErrHardware;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Also replaces the closed member left by an earlier canBusOff. The member must be in place
    // before applyNotifyLocked, which does nothing without one.
    h->member = std::move(member);
    h->busOn = true;
    h->onSince = std::chrono::steady_clock::now();
    applyNotifyLocked(hnd, *h);
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL kvSetNotifyCallback(
    int hnd, canlib::NotifyCallback callback, void* context, unsigned notifyFlags)
{
    g_script.log("kvSetNotifyCallback " + std::to_string(hnd) + " " + std::to_string(notifyFlags));
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only receive notification is supported. A null callback, or flags without kNotifyRx, removes
    // an earlier registration.
    const bool rx = callback && (notifyFlags & canlib::kNotifyRx);
    h->notify = rx ? callback : nullptr;
    h->notifyContext = rx ? context : nullptr;
    applyNotifyLocked(hnd, *h);
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canBusOff(int hnd)
{
    g_script.log("canBusOff " + std::to_string(hnd));
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    // Closing the member ends a read waiting on another thread. The notify callback stays stored,
    // and the next canBusOn hooks it to the new member.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h->member)
        h->member->close();
    h->busOn = false;
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canClose(int hnd)
{
    g_script.log("canClose " + std::to_string(hnd));
    // Declared outside the locked block so that, if this is the last reference, the Handle and its
    // member are destroyed after g_mutex is released.
    std::shared_ptr<Handle> h;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_handles.find(hnd);
        if (it == g_handles.end())
            return canlib::kErrInvHandle;
        h = it->second;
        g_handles.erase(it);
        if (h->member)
            h->member->close();
        h->busOn = false;
    }
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canRead(
    int hnd, long* id, void* msg, unsigned* dlc, unsigned* flag, unsigned long* time)
{
    return readFrame(hnd, id, msg, dlc, flag, time, std::chrono::milliseconds(0));
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canReadWait(
    int hnd, long* id, void* msg, unsigned* dlc, unsigned* flag, unsigned long* time, unsigned long timeout)
{
    // An endless wait is one of a day: the member wakes it when closed.
    const auto wait = timeout == canlib::kInfinite ? std::chrono::milliseconds(24L * 3600 * 1000)
                                                   : std::chrono::milliseconds(timeout);
    return readFrame(hnd, id, msg, dlc, flag, time, wait);
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canWriteWait(
    int hnd, long id, void* msg, unsigned dlc, unsigned flag, unsigned long /*timeout*/)
{
    // The line records handle, identifier, length and flags but not the data bytes.
    g_script.log("canWriteWait " + std::to_string(hnd) + " " + std::to_string(id) + " " + std::to_string(dlc)
        + " " + std::to_string(flag));
    if (!g_initialised)
        return canlib::kErrNotInitialized;
    auto h = handleOf(hnd);
    if (!h)
        return canlib::kErrInvHandle;
    // A pull wins over fail_send when both are set, and both come before the argument checks.
    if (g_script.pulled)
        return canlib::kErrNoCard;
    if (const int code = g_script.failSend; code != 0)
        return code;
    // Classic CAN carries at most 8 bytes. A null msg is accepted with length 0, as for a frame
    // without data.
    if (dlc > 8 || (dlc > 0 && !msg))
        return canlib::kErrParam;
    vbus::Frame f;
    f.extended = (flag & canlib::kMsgExt) != 0;
    f.remote = (flag & canlib::kMsgRtr) != 0;
    f.id = static_cast<uint32_t>(id);
    f.dlc = uint8_t(dlc);
    if (msg)
        std::memcpy(f.data.data(), msg, dlc);
    // The sign is tested on the original id because the cast has already turned -1 into 0xFFFFFFFF
    // by the time isValid() looks at the frame.
    if (id < 0 || !f.isValid())
        return canlib::kErrParam;
    if (!h->busOn || !h->member)
        return canlib::kErrTimeout; // the frame cannot leave while bus off
    return h->member->send(f) ? int(canlib::kOk) : int(canlib::kErrHardware);
}

TARVIK_VENDOR_EXPORT int TARVIK_VENDOR_CALL canGetErrorText(int status, char* buffer, unsigned bufferSize)
{
    if (!buffer || bufferSize == 0)
        return canlib::kErrParam;
    const char* text = "Unknown error";
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == status)
            text = e.text;
    }
    // Unlike canGetChannelData, this cuts text that does not fit and still ends it with a zero: a
    // buffer of 3 bytes receives "No" for kOk.
    std::snprintf(buffer, bufferSize, "%s", text);
    return canlib::kOk;
}

TARVIK_VENDOR_EXPORT int TarvikFake_Control(const char* command)
{
    // Hands over pullAll as the way to end waiting reads. The lambda answers true for "reset"
    // alone and itself changes neither the handles nor the initialised flag.
    return g_script.control(command, pullAll, [](const std::string& key, long) { return key == "reset"; });
}

// Answers "calls" with the call log and "open_handles" with the number of handles not yet closed,
// whether bus on or off. A pull does not lower that number; only canClose does. A null or unknown
// key gives -1.
TARVIK_VENDOR_EXPORT int TarvikFake_Query(const char* key, char* out, int size)
{
    if (key && std::string(key) == "calls")
        return fake::Script::answer(g_script.callLog(), out, size);
    if (key && std::string(key) == "open_handles") {
        std::lock_guard<std::mutex> lock(g_mutex);
        return fake::Script::answer(std::to_string(g_handles.size()), out, size);
    }
    return -1;
}
