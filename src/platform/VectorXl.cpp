#include "VectorXl.h"

#include "CallNames.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <vector>

QString VectorXl::libraryLocation()
{
#ifdef _WIN32
    return sizeof(void*) == 8 ? QStringLiteral("vxlapi64.dll") : QStringLiteral("vxlapi.dll");
#else
    return qEnvironmentVariable("TARVIK_VXL_LIBRARY");
#endif
}

VectorXl::LoadResult VectorXl::load()
{
    const QString location = libraryLocation();
#ifdef _WIN32
    auto loaded = DynamicLibrary::loadSystemLibrary(location);
    LoadResult result;
    result.outcome = loaded.outcome;
    result.error = loaded.error;
    if (!loaded.library)
        return result;
    return loadFile(loaded.library->path());
#else
    if (location.isEmpty()) {
        LoadResult result;
        result.outcome = DynamicLibrary::Outcome::Missing;
        result.error = QStringLiteral("TARVIK_VXL_LIBRARY is not set");
        return result;
    }
    return loadFile(location);
#endif
}

VectorXl::LoadResult VectorXl::loadFile(const QString& absolutePath)
{
    LoadResult result;
    auto loaded = DynamicLibrary::loadFile(absolutePath);
    result.outcome = loaded.outcome;
    result.error = loaded.error;
    if (!loaded.library)
        return result;
    std::shared_ptr<VectorXl> x(new VectorXl);
    const auto& lib = loaded.library;
    x->m_library = lib;
    x->m_openDriver = lib->function<xl::OpenDriverFn>(xl::kOpenDriverName);
    x->m_closeDriver = lib->function<xl::CloseDriverFn>(xl::kCloseDriverName);
    x->m_getDriverConfig = lib->function<xl::GetDriverConfigFn>(xl::kGetDriverConfigName);
    x->m_openPort = lib->function<xl::OpenPortFn>(xl::kOpenPortName);
    x->m_closePort = lib->function<xl::ClosePortFn>(xl::kClosePortName);
    x->m_setBitrate = lib->function<xl::CanSetChannelBitrateFn>(xl::kCanSetChannelBitrateName);
    x->m_activate = lib->function<xl::ActivateChannelFn>(xl::kActivateChannelName);
    x->m_deactivate = lib->function<xl::DeactivateChannelFn>(xl::kDeactivateChannelName);
    x->m_transmit = lib->function<xl::CanTransmitFn>(xl::kCanTransmitName);
    x->m_receive = lib->function<xl::ReceiveFn>(xl::kReceiveName);
    x->m_setNotification = lib->function<xl::SetNotificationFn>(xl::kSetNotificationName);
    x->m_errorString = lib->function<xl::GetErrorStringFn>(xl::kGetErrorStringName);
    const std::pair<const void*, const char*> needed[] = {
        { reinterpret_cast<const void*>(x->m_openDriver), xl::kOpenDriverName },
        { reinterpret_cast<const void*>(x->m_closeDriver), xl::kCloseDriverName },
        { reinterpret_cast<const void*>(x->m_getDriverConfig), xl::kGetDriverConfigName },
        { reinterpret_cast<const void*>(x->m_openPort), xl::kOpenPortName },
        { reinterpret_cast<const void*>(x->m_closePort), xl::kClosePortName },
        { reinterpret_cast<const void*>(x->m_setBitrate), xl::kCanSetChannelBitrateName },
        { reinterpret_cast<const void*>(x->m_activate), xl::kActivateChannelName },
        { reinterpret_cast<const void*>(x->m_deactivate), xl::kDeactivateChannelName },
        { reinterpret_cast<const void*>(x->m_transmit), xl::kCanTransmitName },
        { reinterpret_cast<const void*>(x->m_receive), xl::kReceiveName },
        { reinterpret_cast<const void*>(x->m_setNotification), xl::kSetNotificationName },
    };
    QStringList missing;
    for (const auto& n : needed) {
        if (!n.first)
            missing << QString::fromLatin1(n.second);
    }
    if (!missing.isEmpty()) {
        result.outcome = DynamicLibrary::Outcome::Failed;
        result.error = QStringLiteral("%1 lacks %2").arg(absolutePath, missing.join(QStringLiteral(", ")));
        return result;
    }
    x->m_queueEmptyText = x->statusText(xl::kErrQueueIsEmpty);
    result.library = x;
    return result;
}

QString VectorXl::statusText(int status) const
{
    if (m_errorString) {
        if (const char* text = m_errorString(xl::Status(status)))
            return QString::fromLatin1(text);
    }
    const char* name = xl::statusName(status);
    return name ? QString::fromLatin1(name) : QStringLiteral("XL status %1").arg(status);
}

namespace {

// Each call's name as a text, made once: a result shares it instead of
// building a text on every call.
const QString& callText(const char* call)
{
    static const CallNames names { xl::kOpenDriverName, xl::kCloseDriverName, xl::kGetDriverConfigName,
        xl::kOpenPortName, xl::kClosePortName, xl::kCanSetChannelBitrateName, xl::kActivateChannelName,
        xl::kDeactivateChannelName, xl::kCanTransmitName, xl::kReceiveName, xl::kSetNotificationName };
    return names.text(call);
}

} // namespace

XlCallResult VectorXl::check(const char* call, int status) const
{
    XlCallResult r;
    r.call = callText(call);
    r.status = status;
    // An empty receive queue is the common answer of a receive: its text is
    // made once, at load.
    if (status == xl::kErrQueueIsEmpty && !m_queueEmptyText.isNull()) {
        r.text = m_queueEmptyText;
    } else if (status != xl::kSuccess) {
        r.text = statusText(status);
    }
    return r;
}

XlCallResult VectorXl::openDriver() const
{
    return check(xl::kOpenDriverName, m_openDriver());
}

XlCallResult VectorXl::closeDriver() const
{
    return check(xl::kCloseDriverName, m_closeDriver());
}

XlCallResult VectorXl::getDriverConfig(xl::DriverConfig* config) const
{
    return check(xl::kGetDriverConfigName, m_getDriverConfig(config));
}

XlCallResult VectorXl::openPort(xl::PortHandle* port, const QString& userName, xl::Access accessMask,
    xl::Access* permissionMask, unsigned rxQueueSize) const
{
    QByteArray name = userName.toLatin1();
    return check(xl::kOpenPortName,
        m_openPort(port, name.data(), accessMask, permissionMask, rxQueueSize, xl::kInterfaceVersion,
            xl::kBusTypeCan));
}

XlCallResult VectorXl::closePort(xl::PortHandle port) const
{
    return check(xl::kClosePortName, m_closePort(port));
}

XlCallResult VectorXl::setBitrate(xl::PortHandle port, xl::Access accessMask, unsigned long bitrate) const
{
    return check(xl::kCanSetChannelBitrateName, m_setBitrate(port, accessMask, bitrate));
}

XlCallResult VectorXl::activateChannel(xl::PortHandle port, xl::Access accessMask) const
{
    return check(
        xl::kActivateChannelName, m_activate(port, accessMask, xl::kBusTypeCan, xl::kActivateResetClock));
}

XlCallResult VectorXl::deactivateChannel(xl::PortHandle port, xl::Access accessMask) const
{
    return check(xl::kDeactivateChannelName, m_deactivate(port, accessMask));
}

XlCallResult VectorXl::transmit(
    xl::PortHandle port, xl::Access accessMask, xl::Event* events, unsigned* count) const
{
    return check(xl::kCanTransmitName, m_transmit(port, accessMask, count, events));
}

XlCallResult VectorXl::receive(xl::PortHandle port, xl::Event* events, unsigned* count) const
{
    return check(xl::kReceiveName, m_receive(port, count, events));
}

XlCallResult VectorXl::setNotification(xl::PortHandle port, xl::Handle* handle, int queueLevel) const
{
    return check(xl::kSetNotificationName, m_setNotification(port, handle, queueLevel));
}

namespace VectorConvert {

xl::Event toEvent(const CanFrame& frame)
{
    xl::Event e;
    std::memset(&e, 0, sizeof(e));
    e.tag = xl::kTransmitMsg;
    e.tagData.msg.id = frame.id | (frame.extended ? xl::kCanExtMsgId : 0u);
    e.tagData.msg.flags = frame.remote ? xl::kCanMsgFlagRemoteFrame : 0;
    e.tagData.msg.dlc = frame.dlc;
    std::memcpy(e.tagData.msg.data, frame.data.data(), 8);
    return e;
}

std::optional<CanFrame> fromEvent(const xl::Event& event)
{
    if (event.tag != xl::kReceiveMsg)
        return std::nullopt;
    const xl::CanMsg& m = event.tagData.msg;
    CanFrame f;
    f.extended = (m.id & xl::kCanExtMsgId) != 0;
    f.id = m.id & (f.extended ? CanFrame::kMaxExtendedId : CanFrame::kMaxStandardId);
    f.error = (m.flags & xl::kCanMsgFlagErrorFrame) != 0;
    f.remote = (m.flags & xl::kCanMsgFlagRemoteFrame) != 0;
    f.dlc = quint8(qMin<unsigned>(m.dlc, 8u));
    if (!f.remote)
        std::memcpy(f.data.data(), m.data, f.dlc);
    f.timestampUs = event.timeStamp / 1000u;
    f.direction = (m.flags & (xl::kCanMsgFlagTxCompleted | xl::kCanMsgFlagTxRequest))
        ? CanFrame::Direction::Sent
        : CanFrame::Direction::Received;
    return f;
}

} // namespace VectorConvert
