#include "TarvikKvaserClient.h"

#include "CanlibErrorText.h"

#include "DebugPrinting.h"
#include "FunctionHelpers.h"
#include "Log.h"
#include "RP1210Support.h"
#include "StatusBarMessages.h"

namespace {
const DebugPrinting debug_print(true);
}

TarvikKvaserClient::TarvikKvaserClient(std::shared_ptr<const Canlib> library)
    : m_library(std::move(library))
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

int TarvikKvaserClient::channel() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_channel;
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

QString TarvikKvaserClient::name() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_name;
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

AdapterResult TarvikKvaserClient::clientStatus() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_status;
}

TarvikKvaserClient::~TarvikKvaserClient()
{
    m_pump.requestStop();
    if (const auto ch = channelCopy(); ch && ch->isOpen())
        closeChannel(*ch);
    m_pump.join();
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

void TarvikKvaserClient::wakeReader()
{
    {
        std::lock_guard<std::mutex> g(m_arrivalMutex);
        m_woken = true;
    }
    m_arrivalCond.notify_all();
    m_pump.wake();
}

AdapterResult TarvikKvaserClient::connect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    // A channel still open is closed first, so a reconnect never leaves a
    // stale handle behind; the reader of the old channel ends with it.
    m_pump.requestStop();
    if (const auto old = channelCopy(); old && old->isOpen())
        closeChannel(*old);
    m_pump.join();
    m_pump.clearQueue();
    // A receive loop waiting meanwhile starts the reader at its next read.
    struct Poke {
        ReadPump<AdapterRead>& pump;
        ~Poke() { pump.poke(); }
    } poke { m_pump };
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
        return errorResult(status.code);
    }
    // The notification is on before a read can see the channel.
    m_notified = m_library->hasNotify() && opened->setNotify(&onArrival, this, canlib::kNotifyRx).ok();
    const AdapterResult connected = AdapterResult::success(opened->handle());
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_canlib_handler = opened;
        m_status = connected;
    }
    m_connectFailures.clear();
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
        m_pump.requestStop();
        const CanlibStatus status = closeChannel(*ch);
        m_pump.join();
        result = status.ok() ? AdapterResult::disconnected() : errorResult(status.code);
        if (!status.ok())
            debug_print.error(QStringLiteral("In Kvaser disconnect(): %1").arg(status.text));
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_status = result;
    return result;
}

AdapterResult TarvikKvaserClient::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    const std::optional<CanFrame> frame = j1939Frame(QStringLiteral("Kvaser"), pgn, pri, sa, da, data, size);
    if (!frame)
        return AdapterResult::fieldOutOfRange();
    const auto ch = channelCopy();
    if (!ch) {
        debug_print.error(
            QStringLiteral("In Kvaser write(): Please connect to a Kvaser adapter before sending data."));
        return AdapterResult::clientFailure();
    }
    const CanlibStatus status = ch->writeWait(*frame, KVASER_WRITE_TIMEOUT);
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

void TarvikKvaserClient::beginReading(int)
{
    {
        std::lock_guard<std::mutex> g(m_arrivalMutex);
        m_woken = false;
    }
    m_pump.clearWake();
    m_batch.clear();
    m_next = 0;
    ensureReader();
}

void TarvikKvaserClient::ensureReader()
{
    if (m_pump.running() || m_notified)
        return;
    std::shared_ptr<CanlibChannel> ch = channelCopy();
    if (!ch || !ch->isOpen())
        return;
    m_pump.start([ch](ReadPump<AdapterRead>& pump) { return readOnce(pump, *ch); });
}

bool TarvikKvaserClient::readOnce(ReadPump<AdapterRead>& pump, CanlibChannel& channel)
{
    AdapterRead item;
    const CanlibStatus status = channel.read(&item.frame, kDriverWaitMs);
    if (status.code == canlib::kErrNoMsg)
        return true;
    if (status.ok()) {
        item.kind = AdapterRead::Kind::Frame;
        pump.push(std::move(item));
        return true;
    }
    if (status.code == canlib::kErrInvHandle || pump.stopRequested()) {
        item.kind = AdapterRead::Kind::Closed; // the channel was closed
        pump.push(std::move(item));
        return false;
    }
    item.kind = AdapterRead::Kind::Failed;
    item.failure = QStringLiteral("Kvaser RX: %1").arg(status.text);
    item.pauseAfter = false; // the reader pauses itself
    pump.push(std::move(item));
    return pump.pause(std::chrono::milliseconds(10));
}

AdapterRead TarvikKvaserClient::readNotified(int waitMs)
{
    AdapterRead out;
    const std::shared_ptr<CanlibChannel> ch = channelCopy();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (ch && ch->isOpen()) {
        {
            std::lock_guard<std::mutex> g(m_arrivalMutex);
            if (m_woken)
                return out;
            // A notification from here on may be for a frame the read below misses.
            m_arrived = false;
        }
        const CanlibStatus status = ch->read(&out.frame, 0);
        if (status.ok()) {
            out.kind = AdapterRead::Kind::Frame;
            return out;
        }
        if (status.code == canlib::kErrInvHandle)
            break; // the channel was closed
        if (status.code != canlib::kErrNoMsg) {
            out.kind = AdapterRead::Kind::Failed;
            out.failure = QStringLiteral("Kvaser RX: %1").arg(status.text);
            return out;
        }
        std::unique_lock<std::mutex> g(m_arrivalMutex);
        if (!m_arrivalCond.wait_until(g, deadline, [&] { return m_arrived || m_woken || !ch->isOpen(); }))
            return out; // nothing within the wait
    }
    out.kind = AdapterRead::Kind::Closed;
    return out;
}

AdapterRead TarvikKvaserClient::read(int waitMs)
{
    if (m_notified)
        return readNotified(waitMs);
    if (m_next < m_batch.size())
        return std::move(m_batch[m_next++]);
    m_batch.clear();
    m_next = 0;
    AdapterRead out;
    ensureReader();
    if (!m_pump.running() && !isOpen()) {
        out.kind = AdapterRead::Kind::Closed;
        return out;
    }
    if (m_pump.take(&m_batch, waitMs) == ReadPump<AdapterRead>::Took::Items && !m_batch.empty())
        return std::move(m_batch[m_next++]);
    return out;
}

QString TarvikKvaserClient::resultTextOf(double code)
{
    if (code == ResultCode::kClientFailure)
        return QStringLiteral("KVASER ERROR");
    if (code == ResultCode::kNotConnected)
        return QStringLiteral("KVASER HAS NOT BEEN CONNECTED");
    if (code == ResultCode::kDisconnected)
        return QStringLiteral("KVASER IS DISCONNECTED");
    if (code >= 0)
        return QStringLiteral("NO_ERRORS");
    const QString text = canlib::errorText(code);
    return text.isNull() ? QStringLiteral("KVASER UNKNOWN ERROR") : text;
}

QString TarvikKvaserClient::onlineText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().AdapterOnlineNoPN(name(), int(result.code()), channel());
}

QString TarvikKvaserClient::connectFailedText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().UnableToConnect(CLIENT_NAMES::KVASER, QVariant(result.code()));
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
