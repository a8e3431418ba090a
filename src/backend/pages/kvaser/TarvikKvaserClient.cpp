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

AdapterResult TarvikKvaserClient::connect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    // A channel still open is closed first, so a reconnect never leaves a
    // stale handle behind.
    if (const auto old = channelCopy(); old && old->isOpen())
        old->close();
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
        const CanlibStatus status = ch->close();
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

AdapterRead TarvikKvaserClient::read(int waitMs)
{
    AdapterRead out;
    if (!isOpen()) {
        out.kind = AdapterRead::Kind::Closed;
        return out;
    }
    const CanlibStatus status = read(&out.frame, (unsigned long)waitMs);
    if (status.code == canlib::kErrNoMsg)
        return out;
    if (!status.ok()) {
        if (status.code == canlib::kErrInvHandle) {
            out.kind = AdapterRead::Kind::Closed; // the channel was closed
            return out;
        }
        out.kind = AdapterRead::Kind::Failed;
        out.failure = QStringLiteral("Kvaser RX: %1").arg(status.text);
        return out;
    }
    out.kind = AdapterRead::Kind::Frame;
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
