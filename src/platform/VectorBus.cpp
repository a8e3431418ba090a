#include "VectorBus.h"

#include "Log.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace {

VectorError xlError(const XlCallResult& r)
{
    VectorError e;
    e.kind = VectorError::Kind::Xl;
    e.status = r.status;
    e.call = r.call;
    e.text = r.text;
    return e;
}

VectorError layerError(VectorError::Kind kind, const QString& text)
{
    VectorError e;
    e.kind = kind;
    e.text = text;
    return e;
}

void report(VectorError* out, const VectorError& e)
{
    if (out)
        *out = e;
}

// The library, or the reason it cannot be had.
std::shared_ptr<VectorXl> loadLibrary(VectorError* error)
{
    auto loaded = VectorXl::load();
    if (loaded.library)
        return loaded.library;
    report(error,
        layerError(loaded.outcome == DynamicLibrary::Outcome::Missing ? VectorError::Kind::LibraryMissing
                                                                      : VectorError::Kind::LibraryFailed,
            loaded.error));
    return nullptr;
}

} // namespace

QString VectorError::message() const
{
    if (kind == Kind::Xl)
        return QStringLiteral("%1: %2 [Error Code %3]").arg(call, text, QString::number(status));
    return text;
}

VectorBus::Presence VectorBus::driverPresence(QString* error)
{
    auto loaded = VectorXl::load();
    if (error)
        *error = loaded.error;
    if (loaded.library)
        return Presence::Present;
    return loaded.outcome == DynamicLibrary::Outcome::Missing ? Presence::Missing : Presence::Failed;
}

bool VectorBus::channelConfigs(QList<VectorChannelConfig>* configs, VectorError* error)
{
    auto lib = loadLibrary(error);
    if (!lib)
        return false;
    XlCallResult r = lib->openDriver();
    if (!r.ok()) {
        report(error, xlError(r));
        return false;
    }
    auto config = std::make_unique<xl::DriverConfig>();
    std::memset(config.get(), 0, sizeof(xl::DriverConfig));
    r = lib->getDriverConfig(config.get());
    lib->closeDriver();
    if (!r.ok()) {
        report(error, xlError(r));
        return false;
    }
    QList<VectorChannelConfig> out;
    const unsigned count = qMin<unsigned>(config->channelCount, xl::kConfigMaxChannels);
    for (unsigned i = 0; i < count; ++i) {
        const xl::ChannelConfig& c = config->channel[i];
        VectorChannelConfig v;
        v.name = QString::fromLatin1(c.name, int(strnlen(c.name, sizeof(c.name))));
        v.channelIndex = c.channelIndex;
        v.channelMask = c.channelMask;
        v.hwType = c.hwType;
        v.hwIndex = c.hwIndex;
        v.hwChannel = c.hwChannel;
        v.serialNumber = c.serialNumber;
        v.transceiverName = QString::fromLatin1(
            c.transceiverName, int(strnlen(c.transceiverName, sizeof(c.transceiverName))));
        v.supportsCan = (c.channelBusCapabilities & xl::kBusActiveCapCan) != 0;
        v.isOnBus = c.isOnBus != 0;
        out << v;
    }
    if (configs)
        *configs = out;
    return true;
}

VectorBus::VectorBus()
{
#ifdef _WIN32
    m_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_wake = fd >= 0 ? reinterpret_cast<xl::Handle>(intptr_t(fd)) : nullptr;
#endif
    if (!m_wake)
        Log::error(QStringLiteral("Vector bus: no wake event; a stop waits for the receive's time-out"));
}

VectorBus::~VectorBus()
{
    shutdown();
    if (!m_wake)
        return;
#ifdef _WIN32
    CloseHandle(m_wake);
#else
    ::close(int(reinterpret_cast<intptr_t>(m_wake)));
#endif
}

void VectorBus::wake()
{
    if (!m_wake)
        return;
#ifdef _WIN32
    SetEvent(m_wake);
#else
    const uint64_t one = 1;
    (void)!::write(int(reinterpret_cast<intptr_t>(m_wake)), &one, sizeof(one));
#endif
}

void VectorBus::clearWake()
{
    if (!m_wake)
        return;
#ifdef _WIN32
    ResetEvent(m_wake);
#else
    uint64_t count = 0;
    (void)!::read(int(reinterpret_cast<intptr_t>(m_wake)), &count, sizeof(count));
#endif
}

bool VectorBus::open(int channel, std::optional<int> bitrate, VectorError* error, const QString& appName)
{
    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    closeLocked();
    m_closing = false;
    clearWake();
    auto lib = loadLibrary(error);
    if (!lib)
        return false;
    XlCallResult r = lib->openDriver();
    if (!r.ok()) {
        report(error, xlError(r));
        return false;
    }
    auto fail = [&](const XlCallResult& why, xl::PortHandle port) {
        if (port != xl::kInvalidPortHandle)
            lib->closePort(port);
        lib->closeDriver();
        report(error, xlError(why));
        return false;
    };

    auto config = std::make_unique<xl::DriverConfig>();
    std::memset(config.get(), 0, sizeof(xl::DriverConfig));
    r = lib->getDriverConfig(config.get());
    if (!r.ok())
        return fail(r, xl::kInvalidPortHandle);
    xl::Access mask = 0;
    const unsigned count = qMin<unsigned>(config->channelCount, xl::kConfigMaxChannels);
    for (unsigned i = 0; i < count; ++i) {
        if (config->channel[i].channelIndex == channel)
            mask = config->channel[i].channelMask;
    }
    if (mask == 0) {
        XlCallResult none;
        none.call = QString::fromLatin1(xl::kGetDriverConfigName);
        none.status = xl::kErrInvalidChanIndex;
        none.text = lib->statusText(none.status);
        return fail(none, xl::kInvalidPortHandle);
    }

    xl::PortHandle port = xl::kInvalidPortHandle;
    xl::Access permission = 0;
    r = lib->openPort(&port, appName, mask, &permission, kRxQueueSize);
    if (!r.ok() || port == xl::kInvalidPortHandle)
        return fail(r, port);
    if (bitrate) {
        if (permission & mask) {
            r = lib->setBitrate(port, mask, static_cast<unsigned long>(*bitrate));
            if (!r.ok())
                return fail(r, port);
        } else {
            Log::info(QStringLiteral("Vector channel %1: no init access, the bit rate stays as it is")
                          .arg(channel));
        }
    }
    xl::Handle notify = nullptr;
    r = lib->setNotification(port, &notify, 1);
    if (!r.ok())
        return fail(r, port);
    r = lib->activateChannel(port, mask);
    if (!r.ok())
        return fail(r, port);

    m_xl = lib;
    m_port = port;
    m_mask = mask;
    m_notify = notify;
    m_bitrate = bitrate;
    m_channel = channel;
    m_open = true;
    return true;
}

bool VectorBus::send(const CanFrame& frame, VectorError* error)
{
    if (!frame.isValid()) {
        report(error, layerError(VectorError::Kind::BadFrame, QStringLiteral("invalid CAN frame")));
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open) {
        report(error, layerError(VectorError::Kind::NotOpen, QStringLiteral("the Vector bus is not open")));
        return false;
    }
    xl::Event event = VectorConvert::toEvent(frame);
    unsigned count = 1;
    const XlCallResult r = m_xl->transmit(m_port, m_mask, &event, &count);
    if (!r.ok()) {
        report(error, xlError(r));
        return false;
    }
    return true;
}

VectorBus::Waited VectorBus::waitForEvents(int timeoutMs) const
{
#ifdef _WIN32
    HANDLE handles[2] = { m_notify, m_wake };
    const DWORD got = WaitForMultipleObjects(m_wake ? 2 : 1, handles, FALSE, DWORD(timeoutMs));
    if (got == WAIT_OBJECT_0)
        return Waited::Events;
    return got == WAIT_OBJECT_0 + 1 ? Waited::Woken : Waited::Timeout;
#else
    pollfd p[2] = { { int(reinterpret_cast<intptr_t>(m_notify)), POLLIN, 0 },
        { m_wake ? int(reinterpret_cast<intptr_t>(m_wake)) : -1, POLLIN, 0 } };
    if (::poll(p, 2, timeoutMs) <= 0)
        return Waited::Timeout;
    if (p[0].revents)
        return Waited::Events;
    return p[1].revents ? Waited::Woken : Waited::Timeout;
#endif
}

VectorBus::Received VectorBus::receive(CanFrame* frame, int timeoutMs, VectorError* error)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(timeoutMs, 0));
    while (true) {
        if (m_closing)
            return Received::Closed;
        std::shared_lock<std::shared_mutex> lock(m_lifecycle);
        if (!m_open)
            return Received::Closed;
        std::lock_guard<std::mutex> batch(m_batchMutex);
        while (m_eventNext < m_eventCount) {
            const auto f = VectorConvert::fromEvent(m_events[m_eventNext++]);
            // Events that are no frame from the bus are passed over.
            if (f && f->direction == CanFrame::Direction::Received) {
                if (frame)
                    *frame = *f;
                return Received::Frame;
            }
        }
        unsigned count = kEventBatch;
        const XlCallResult r = m_xl->receive(m_port, m_events.data(), &count);
        if (r.ok() && count > 0) {
            m_eventCount = qMin(count, kEventBatch);
            m_eventNext = 0;
            continue;
        }
        m_eventCount = m_eventNext = 0;
        if (!r.ok() && r.status != xl::kErrQueueIsEmpty) {
            report(error, xlError(r));
            return Received::Error;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Received::Timeout;
        // Woken by shutdown (Closed) or by wakeReader (Timeout).
        if (waitForEvents(int(qMin<qint64>(left, std::numeric_limits<int>::max()))) == Waited::Woken)
            return m_closing ? Received::Closed : Received::Timeout;
    }
}

void VectorBus::closeLocked()
{
    {
        std::lock_guard<std::mutex> batch(m_batchMutex);
        m_eventCount = m_eventNext = 0;
    }
    if (!m_open.exchange(false))
        return;
    m_xl->deactivateChannel(m_port, m_mask);
    m_xl->closePort(m_port);
    m_xl->closeDriver();
    m_port = xl::kInvalidPortHandle;
    m_mask = 0;
    m_notify = nullptr;
}

void VectorBus::shutdown()
{
    // A receive waiting holds the bus: wake it first.
    m_closing = true;
    wake();
    std::unique_lock<std::shared_mutex> lock(m_lifecycle);
    closeLocked();
}

QString VectorBus::describe() const
{
    std::shared_lock<std::shared_mutex> lock(m_lifecycle);
    if (!m_open)
        return QStringLiteral("Vector bus (not open)");
    return QStringLiteral("Vector bus channel %1, port %2, %3")
        .arg(m_channel.load())
        .arg(m_port)
        .arg(m_bitrate ? QStringLiteral("%1 bit/s").arg(*m_bitrate)
                       : QStringLiteral("bit rate as configured"));
}
