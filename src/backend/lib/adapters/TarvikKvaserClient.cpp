#include "adapters/TarvikKvaserClient.h"

#include "CanlibErrorText.h"

#include "Log.h"
#include "adapters/RP1210Support.h"
#include "connection/StatusBarMessages.h"
#include "core/DebugPrinting.h"
#include "efan/FunctionHelpers.h"

namespace {
const DebugPrinting debug_print(true);
}

TarvikKvaserClient::TarvikKvaserClient(std::shared_ptr<const Canlib> library)
    : RawCanAdapter(QStringLiteral("Kvaser"))
    , m_library(std::move(library))
{
}

std::unique_ptr<TarvikKvaserClient> TarvikKvaserClient::create(const QString& folder, QString* error)
{
    Canlib::LoadResult loaded = Canlib::load(folder);
    if (!loaded.library) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return std::make_unique<TarvikKvaserClient>(std::move(loaded.library));
}

void TarvikKvaserClient::update_variables(int channel, long baud, int flag)
{
    QString name;
    m_library->channelName(channel, &name);
    std::lock_guard<std::mutex> g(m_mutex);
    m_channel = channel;
    m_baud = baud;
    m_flag = flag;
    m_name = name;
}

long TarvikKvaserClient::baud() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_baud;
}

int TarvikKvaserClient::flag() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_flag;
}

std::shared_ptr<CanlibChannel> TarvikKvaserClient::channelCopy() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_canlib_handler;
}

bool TarvikKvaserClient::isOpen() const
{
    const auto ch = channelCopy();
    return ch && ch->isOpen();
}

double TarvikKvaserClient::get_error_code(int status)
{
    return status == canlib::kErrParam ? ResultCode::kCanlibParameterError : double(status);
}

AdapterResult TarvikKvaserClient::errorResult(int status)
{
    if (status == canlib::kErrTxBufOverflow)
        return AdapterResult::transmitQueueFull(get_error_code(status));
    return AdapterResult::adapterError(get_error_code(status));
}

TarvikKvaserClient::~TarvikKvaserClient()
{
    requestReaderStop();
    if (const auto ch = channelCopy(); ch && ch->isOpen())
        closeChannel(*ch);
    endReader();
}

void TARVIK_VENDOR_CALL TarvikKvaserClient::onArrival(int, void* context, unsigned)
{
    static_cast<TarvikKvaserClient*>(context)->signalArrival();
}

void TarvikKvaserClient::signalArrival()
{
    {
        std::lock_guard<std::mutex> g(m_arrivalMutex);
        m_arrived = true;
    }
    m_arrivalCond.notify_all();
}

CanlibStatus TarvikKvaserClient::closeChannel(CanlibChannel& channel)
{
    // Once the notification is ended the driver calls back no more.
    if (m_notified.exchange(false))
        channel.setNotify(nullptr, nullptr, 0);
    const CanlibStatus status = channel.close();
    signalArrival();
    return status;
}

void TarvikKvaserClient::wakeReceive()
{
    // The reader's wait looks at the stop under this lock.
    {
        std::lock_guard<std::mutex> g(m_arrivalMutex);
    }
    m_arrivalCond.notify_all();
}

AdapterResult TarvikKvaserClient::connect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    // A channel still open is closed first, so a reconnect never leaves a
    // stale handle behind; the reader of the old channel ends with it.
    requestReaderStop();
    if (const auto old = channelCopy(); old && old->isOpen())
        closeChannel(*old);
    joinReader();
    int channel, flag;
    long baud;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        channel = m_channel;
        flag = m_flag;
        baud = m_baud;
    }
    CanlibStatus status;
    auto opened = CanlibChannel::open(m_library, channel, flag, baud, &status);
    if (!opened) {
        if (debug_print.print_messages)
            m_connectFailures.report(QStringLiteral("In Kvaser connect(): ") + status.text);
        readerAfterConnect();
        return errorResult(status.code);
    }
    // The notification is on before the reader can see the channel.
    m_notified = m_library->hasNotify() && opened->setNotify(&onArrival, this, canlib::kNotifyRx).ok();
    const AdapterResult connected = AdapterResult::success(opened->handle());
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_canlib_handler = opened;
        m_status = connected;
    }
    m_connectFailures.clear();
    readerAfterConnect();
    return connected;
}

AdapterResult TarvikKvaserClient::disconnect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    const auto ch = channelCopy();
    AdapterResult result;
    if (!ch) {
        result = AdapterResult::notConnected();
    } else if (clientStatus().kind() == AdapterResult::Kind::Disconnected || !ch->isOpen()) {
        result = AdapterResult::disconnected();
    } else {
        requestReaderStop();
        const CanlibStatus status = closeChannel(*ch);
        joinReader();
        result = status.ok() ? AdapterResult::disconnected() : errorResult(status.code);
        if (!status.ok())
            debug_print.error(QStringLiteral("In Kvaser disconnect(): %1").arg(status.text));
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_status = result;
    return result;
}

AdapterResult TarvikKvaserClient::sendFrame(const CanFrame& frame)
{
    const auto ch = channelCopy();
    if (!ch) {
        debug_print.error(
            QStringLiteral("In Kvaser write(): Please connect to a Kvaser adapter before sending data."));
        return AdapterResult::clientFailure();
    }
    const CanlibStatus status = ch->writeWait(frame, KVASER_WRITE_TIMEOUT);
    if (!status.ok())
        return errorResult(status.code);
    return clientStatus();
}

CanlibStatus TarvikKvaserClient::read(CanFrame* frame, unsigned long timeoutMs)
{
    const auto ch = channelCopy();
    if (!ch) {
        CanlibStatus s;
        s.call = QStringLiteral("canReadWait");
        s.code = canlib::kErrInvHandle;
        return s;
    }
    return ch->read(frame, timeoutMs);
}

RawCanAdapter::Received TarvikKvaserClient::receiveFrame(CanFrame* frame, bool wait, QString* failure)
{
    const std::shared_ptr<CanlibChannel> ch = channelCopy();
    if (!ch || !ch->isOpen())
        return Received::Closed;
    CanlibStatus status;
    if (m_notified) {
        if (wait) {
            // A notification from here on may be for a frame the read below misses.
            std::lock_guard<std::mutex> g(m_arrivalMutex);
            m_arrived = false;
        }
        status = ch->read(frame, 0);
        if (wait && status.code == canlib::kErrNoMsg) {
            {
                std::unique_lock<std::mutex> g(m_arrivalMutex);
                m_arrivalCond.wait_for(g, std::chrono::milliseconds(kDriverWaitMs),
                    [&] { return m_arrived || !ch->isOpen() || readerStopRequested(); });
            }
            if (!ch->isOpen())
                return Received::Closed;
            status = ch->read(frame, 0);
        }
    } else {
        status = ch->read(frame, wait ? kDriverWaitMs : 0);
    }
    if (status.ok())
        return Received::Frame;
    if (status.code == canlib::kErrNoMsg)
        return Received::Nothing;
    if (status.code == canlib::kErrInvHandle || readerStopRequested())
        return Received::Closed; // the channel was closed
    *failure = status.text;
    return Received::Failed;
}

QString TarvikKvaserClient::resultTextOf(double code)
{
    return resultTextFor(QStringLiteral("KVASER"), code, code < 0 ? canlib::errorText(code) : QString());
}

bool TarvikKvaserClient::listChannels(QList<AdapterChannel>* channels, int most, QString* error) const
{
    channels->clear();
    int count = 0;
    const CanlibStatus status = m_library->channelCount(&count);
    if (!status.ok()) {
        if (error)
            *error = status.text;
        return false;
    }
    if (count > most) {
        Log::warning(
            QStringLiteral("CANlib reports %1 channels; the first %2 are listed").arg(count).arg(most));
        count = most;
    }
    for (int channel = 0; channel < count; ++channel) {
        QString name;
        const CanlibStatus s = m_library->channelName(channel, &name);
        if (!s.ok())
            Log::error(QStringLiteral("Kvaser populateChannel: no name of channel %1: %2")
                           .arg(QString::number(channel), s.text));
        channels->append({ name, channel });
    }
    return true;
}
