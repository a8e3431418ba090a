#include "Canlib.h"

#include "CallNames.h"

#include <QDir>

#include <cstring>
#include <mutex>
#include <vector>

QString Canlib::libraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("canlib32.dll");
#else
    return QStringLiteral("libcanlib.so");
#endif
}

Canlib::LoadResult Canlib::load(const QString& folder)
{
    LoadResult result;
    if (folder.isEmpty()) {
        result.outcome = DynamicLibrary::Outcome::Missing;
        result.error = QStringLiteral("no CANlib folder");
        return result;
    }
    const QString path = QDir(folder).absoluteFilePath(libraryFileName());
    auto loaded = DynamicLibrary::loadFile(path);
    result.outcome = loaded.outcome;
    result.error = loaded.error;
    if (!loaded.library)
        return result;

    std::shared_ptr<Canlib> c(new Canlib);
    const auto& lib = loaded.library;
    c->m_library = lib;
    auto init = lib->function<canlib::InitializeLibraryFn>(canlib::kInitializeLibraryName);
    c->m_channelCount = lib->function<canlib::GetNumberOfChannelsFn>(canlib::kGetNumberOfChannelsName);
    c->m_channelData = lib->function<canlib::GetChannelDataFn>(canlib::kGetChannelDataName);
    c->m_open = lib->function<canlib::OpenChannelFn>(canlib::kOpenChannelName);
    c->m_setBusParams = lib->function<canlib::SetBusParamsFn>(canlib::kSetBusParamsName);
    c->m_busOn = lib->function<canlib::BusOnFn>(canlib::kBusOnName);
    c->m_busOff = lib->function<canlib::BusOffFn>(canlib::kBusOffName);
    c->m_close = lib->function<canlib::CloseFn>(canlib::kCloseName);
    c->m_read = lib->function<canlib::ReadFn>(canlib::kReadName);
    c->m_readWait = lib->function<canlib::ReadWaitFn>(canlib::kReadWaitName);
    c->m_writeWait = lib->function<canlib::WriteWaitFn>(canlib::kWriteWaitName);
    c->m_errorText = lib->function<canlib::GetErrorTextFn>(canlib::kGetErrorTextName);
    c->m_setNotify = lib->function<canlib::SetNotifyCallbackFn>(canlib::kSetNotifyCallbackName);

    QStringList missing;
    const std::pair<const void*, const char*> needed[] = {
        { reinterpret_cast<const void*>(init), canlib::kInitializeLibraryName },
        { reinterpret_cast<const void*>(c->m_channelCount), canlib::kGetNumberOfChannelsName },
        { reinterpret_cast<const void*>(c->m_channelData), canlib::kGetChannelDataName },
        { reinterpret_cast<const void*>(c->m_open), canlib::kOpenChannelName },
        { reinterpret_cast<const void*>(c->m_setBusParams), canlib::kSetBusParamsName },
        { reinterpret_cast<const void*>(c->m_busOn), canlib::kBusOnName },
        { reinterpret_cast<const void*>(c->m_busOff), canlib::kBusOffName },
        { reinterpret_cast<const void*>(c->m_close), canlib::kCloseName },
        { reinterpret_cast<const void*>(c->m_read), canlib::kReadName },
        { reinterpret_cast<const void*>(c->m_readWait), canlib::kReadWaitName },
        { reinterpret_cast<const void*>(c->m_writeWait), canlib::kWriteWaitName },
    };
    for (const auto& n : needed) {
        if (!n.first)
            missing << QString::fromLatin1(n.second);
    }
    if (!missing.isEmpty()) {
        result.outcome = DynamicLibrary::Outcome::Failed;
        result.error = QStringLiteral("%1 lacks %2").arg(path, missing.join(QStringLiteral(", ")));
        return result;
    }
    // Once per library for the life of the process.
    static std::mutex initMutex;
    static QStringList initialised;
    {
        std::lock_guard<std::mutex> lock(initMutex);
        if (!initialised.contains(lib->path())) {
            init();
            initialised << lib->path();
        }
    }
    result.library = c;
    return result;
}

QString Canlib::errorText(int code) const
{
    char buffer[256] = {};
    if (m_errorText && m_errorText(code, buffer, sizeof(buffer)) == canlib::kOk) {
        buffer[sizeof(buffer) - 1] = '\0';
        return QString::fromLatin1(buffer);
    }
    return QStringLiteral("CANlib status");
}

namespace {

// Each call's name as a text, made once: a status shares it instead of
// building a text on every call.
const QString& callText(const char* call)
{
    static const CallNames names { canlib::kGetNumberOfChannelsName, canlib::kGetChannelDataName,
        canlib::kOpenChannelName, canlib::kSetBusParamsName, canlib::kBusOnName, canlib::kBusOffName,
        canlib::kCloseName, canlib::kReadName, canlib::kReadWaitName, canlib::kWriteWaitName,
        canlib::kGetErrorTextName, canlib::kSetNotifyCallbackName };
    return names.text(call);
}

} // namespace

CanlibStatus Canlib::check(const char* call, int code) const
{
    CanlibStatus s;
    s.call = callText(call);
    s.code = code;
    if (code < 0)
        s.text = QStringLiteral("%1 (%2)").arg(errorText(code), QString::number(code));
    return s;
}

CanlibStatus Canlib::channelCount(int* count) const
{
    int n = 0;
    CanlibStatus s = check(canlib::kGetNumberOfChannelsName, m_channelCount(&n));
    if (count)
        *count = s.ok() ? n : 0;
    return s;
}

CanlibStatus Canlib::channelName(int channel, QString* name) const
{
    char buffer[256] = {};
    CanlibStatus s = channelData(channel, canlib::kChannelDataChannelName, buffer, sizeof(buffer));
    buffer[sizeof(buffer) - 1] = '\0';
    if (name)
        *name = s.ok() ? QString::fromLatin1(buffer) : QString();
    return s;
}

CanlibStatus Canlib::channelData(int channel, int item, void* buffer, std::size_t size) const
{
    return check(canlib::kGetChannelDataName, m_channelData(channel, item, buffer, size));
}

CanlibStatus Canlib::openChannel(int channel, int flags, int* handle) const
{
    const int h = m_open(channel, flags);
    if (handle)
        *handle = h;
    return check(canlib::kOpenChannelName, h < 0 ? h : canlib::kOk);
}

CanlibStatus Canlib::setBitrate(int handle, long bitrate) const
{
    return check(canlib::kSetBusParamsName, m_setBusParams(handle, bitrate, 0, 0, 0, 0, 0));
}

CanlibStatus Canlib::busOn(int handle) const
{
    return check(canlib::kBusOnName, m_busOn(handle));
}

CanlibStatus Canlib::busOff(int handle) const
{
    return check(canlib::kBusOffName, m_busOff(handle));
}

CanlibStatus Canlib::close(int handle) const
{
    return check(canlib::kCloseName, m_close(handle));
}

CanlibStatus Canlib::read(int handle, CanFrame* frame, unsigned long timeoutMs) const
{
    long id = 0;
    unsigned char data[64] = {}; // room for a frame longer than CAN's 8 bytes
    unsigned dlc = 0;
    unsigned flags = 0;
    unsigned long time = 0;
    const int code = timeoutMs == 0 ? m_read(handle, &id, data, &dlc, &flags, &time)
                                    : m_readWait(handle, &id, data, &dlc, &flags, &time, timeoutMs);
    const char* call = timeoutMs == 0 ? canlib::kReadName : canlib::kReadWaitName;
    if (code == canlib::kErrNoMsg) {
        // An empty queue is the reader's common case and no failure: no text
        // is made for it (a read loop would build one per wake-up).
        CanlibStatus none;
        none.call = callText(call);
        none.code = code;
        return none;
    }
    CanlibStatus s = check(call, code);
    if (s.ok() && frame)
        *frame = CanlibConvert::fromRead(id, data, dlc, flags, time);
    return s;
}

CanlibStatus Canlib::setNotifyCallback(
    int handle, canlib::NotifyCallback callback, void* context, unsigned flags) const
{
    if (!m_setNotify)
        return check(canlib::kSetNotifyCallbackName, canlib::kErrNotImplemented);
    return check(canlib::kSetNotifyCallbackName, m_setNotify(handle, callback, context, flags));
}

CanlibStatus Canlib::writeWait(int handle, const CanFrame& frame, unsigned long timeoutMs) const
{
    if (!frame.isValid())
        return check(canlib::kWriteWaitName, canlib::kErrParam);
    unsigned char data[8];
    std::memcpy(data, frame.data.data(), 8);
    return check(canlib::kWriteWaitName,
        m_writeWait(handle, long(frame.id), data, frame.dlc, CanlibConvert::flagsFor(frame), timeoutMs));
}

namespace CanlibConvert {

unsigned flagsFor(const CanFrame& frame)
{
    return (frame.extended ? canlib::kMsgExt : canlib::kMsgStd) | (frame.remote ? canlib::kMsgRtr : 0u);
}

CanFrame fromRead(long id, const unsigned char* data, unsigned dlc, unsigned flags, unsigned long timeMs)
{
    CanFrame f;
    f.extended = (flags & canlib::kMsgExt) != 0;
    f.id = quint32(id) & (f.extended ? CanFrame::kMaxExtendedId : CanFrame::kMaxStandardId);
    f.error = (flags & canlib::kMsgErrorFrame) != 0;
    f.remote = (flags & canlib::kMsgRtr) != 0;
    f.dlc = quint8(qMin(dlc, 8u));
    if (data && !f.remote)
        std::memcpy(f.data.data(), data, f.dlc);
    f.timestampUs = quint64(timeMs) * 1000u;
    return f;
}

} // namespace CanlibConvert

std::shared_ptr<CanlibChannel> CanlibChannel::open(
    std::shared_ptr<const Canlib> library, int channel, int flags, long bitrate, CanlibStatus* status)
{
    CanlibStatus s;
    auto report = [&](const CanlibStatus& st) {
        if (status)
            *status = st;
    };
    if (!library) {
        s.call = QString::fromLatin1(canlib::kOpenChannelName);
        s.code = canlib::kErrDynaLoad;
        s.text = QStringLiteral("CANlib is not loaded (%1)").arg(s.code);
        report(s);
        return nullptr;
    }
    int handle = -1;
    s = library->openChannel(channel, flags, &handle);
    if (!s.ok()) {
        report(s);
        return nullptr;
    }
    s = library->setBitrate(handle, bitrate);
    if (s.ok())
        s = library->busOn(handle);
    if (!s.ok()) {
        library->close(handle);
        report(s);
        return nullptr;
    }
    report(s);
    return std::shared_ptr<CanlibChannel>(new CanlibChannel(std::move(library), channel, handle));
}

CanlibChannel::~CanlibChannel()
{
    close();
}

CanlibStatus CanlibChannel::closedStatus(const char* call) const
{
    CanlibStatus s;
    s.call = QString::fromLatin1(call);
    s.code = canlib::kErrInvHandle;
    s.text = QStringLiteral("the channel is closed (%1)").arg(s.code);
    return s;
}

CanlibStatus CanlibChannel::read(CanFrame* frame, unsigned long timeoutMs)
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open)
        return closedStatus(canlib::kReadWaitName);
    return m_library->read(m_handle, frame, timeoutMs);
}

CanlibStatus CanlibChannel::setNotify(canlib::NotifyCallback callback, void* context, unsigned flags)
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open)
        return closedStatus(canlib::kSetNotifyCallbackName);
    return m_library->setNotifyCallback(m_handle, callback, context, flags);
}

CanlibStatus CanlibChannel::writeWait(const CanFrame& frame, unsigned long timeoutMs)
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open)
        return closedStatus(canlib::kWriteWaitName);
    return m_library->writeWait(m_handle, frame, timeoutMs);
}

CanlibStatus CanlibChannel::close()
{
    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open.exchange(false))
        return closedStatus(canlib::kCloseName);
    const CanlibStatus off = m_library->busOff(m_handle);
    const CanlibStatus closed = m_library->close(m_handle);
    return off.ok() ? closed : off;
}

QString CanlibChannel::describe() const
{
    return QStringLiteral("channel %1, handle %2").arg(m_channel).arg(m_handle);
}
