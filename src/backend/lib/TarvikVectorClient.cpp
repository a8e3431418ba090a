#include "TarvikVectorClient.h"

#include "VectorXlErrorText.h"

#include "DebugPrinting.h"
#include "FunctionHelpers.h"
#include "RP1210Support.h"
#include "StatusBarMessages.h"

namespace {
const DebugPrinting debug_print(true);
}

void TarvikVectorClient::update_variables(const QString& name, int channel, std::optional<int> baud)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_name = name;
    m_channel = channel;
    m_baud = baud;
}

QString TarvikVectorClient::name() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_name;
}

int TarvikVectorClient::channel() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_channel;
}

std::optional<int> TarvikVectorClient::baud() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_baud;
}

double TarvikVectorClient::get_error_code(const VectorError& error)
{
    if (error.kind != VectorError::Kind::Xl)
        return ResultCode::kClientFailure;
    if (error.status == 1)
        return ResultCode::kXlPending;
    if (error.status == 0)
        return ResultCode::kXlSuccessInError;
    return -double(error.status);
}

AdapterResult TarvikVectorClient::errorResult(const VectorError& error)
{
    if (error.kind != VectorError::Kind::Xl)
        return AdapterResult::clientFailure();
    if (error.status == xl::kErrQueueIsFull)
        return AdapterResult::transmitQueueFull(get_error_code(error));
    return AdapterResult::adapterError(get_error_code(error));
}

AdapterResult TarvikVectorClient::clientStatus() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_status;
}

int TarvikVectorClient::driverIndexOf(const QString& name, int channel)
{
    // The adapter tab keeps a configuration's name and hardware channel; the
    // access layer opens a configuration by its place in the driver's list.
    // Without a configuration of that name and hardware channel the number
    // is taken as that place.
    QList<VectorChannelConfig> configs;
    if (name.isEmpty() || !VectorBus::channelConfigs(&configs, nullptr))
        return channel;
    for (const VectorChannelConfig& c : configs) {
        if (c.hwChannel == channel && c.name == name)
            return c.channelIndex;
    }
    return channel;
}

AdapterResult TarvikVectorClient::connect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    int channel;
    QString name;
    std::optional<int> baud;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        channel = m_channel;
        name = m_name;
        baud = m_baud;
    }
    channel = driverIndexOf(name, channel);
    // VectorBus::open shuts an open bus down first.
    VectorError error;
    if (!vector_bus.open(channel, baud, &error)) {
        if (debug_print.print_messages)
            m_connectFailures.report(QStringLiteral("In Vector connect(): ") + error.message());
        std::lock_guard<std::mutex> g(m_mutex);
        m_status = errorResult(error);
        return m_status;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_connectFailures.clear();
    m_connectCount = m_connectCount < 0 ? 0 : m_connectCount + 1;
    m_status = AdapterResult::success(m_connectCount);
    return m_status;
}

AdapterResult TarvikVectorClient::disconnect()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    if (!vector_bus.isOpen()) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_status = AdapterResult::notConnected();
        return m_status;
    }
    vector_bus.shutdown();
    // The next connect counts from 0 again.
    std::lock_guard<std::mutex> g(m_mutex);
    m_connectCount = -1;
    m_status = AdapterResult::disconnected();
    return m_status;
}

AdapterResult TarvikVectorClient::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    const std::optional<CanFrame> frame = j1939Frame(QStringLiteral("Vector"), pgn, pri, sa, da, data, size);
    if (!frame)
        return AdapterResult::fieldOutOfRange();
    // A send and a connect or disconnect exclude each other, so the result
    // code set here is never that of a bus that has gone meanwhile.
    std::lock_guard<std::mutex> life(m_lifecycle);
    VectorError error;
    if (!vector_bus.send(*frame, &error)) {
        const std::optional<int> rate = baud();
        // One arg() call: the driver's text is never read as a format.
        debug_print.error(
            QStringLiteral("In Vector send(): %1, Vector bus: %2, channel: %3, baud: %4, client ID: %5")
                .arg(error.message(), vector_bus.describe(), QString::number(channel()),
                    rate ? QString::number(*rate) : QStringLiteral("None"), QString::number(client_id())));
        std::lock_guard<std::mutex> g(m_mutex);
        m_status = errorResult(error);
        return m_status;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_status = m_connectCount < 0 ? AdapterResult::disconnected() : AdapterResult::success(m_connectCount);
    return m_status;
}

VectorBus::Received TarvikVectorClient::receive(CanFrame* frame, int timeoutMs, VectorError* error)
{
    return vector_bus.receive(frame, timeoutMs, error);
}

AdapterRead TarvikVectorClient::read(int waitMs)
{
    AdapterRead out;
    if (!isOpen()) {
        out.kind = AdapterRead::Kind::Closed;
        return out;
    }
    VectorError error;
    switch (receive(&out.frame, waitMs, &error)) {
    case VectorBus::Received::Frame:
        out.kind = AdapterRead::Kind::Frame;
        break;
    case VectorBus::Received::Timeout:
        break;
    case VectorBus::Received::Closed:
        out.kind = AdapterRead::Kind::Closed;
        break;
    case VectorBus::Received::Error:
        out.kind = AdapterRead::Kind::Failed;
        out.failure = QStringLiteral("Vector RX: %1").arg(error.message());
        break;
    }
    return out;
}

QString TarvikVectorClient::resultTextOf(double code)
{
    if (code == ResultCode::kClientFailure)
        return QStringLiteral("VECTOR ERROR");
    if (code == ResultCode::kNotConnected)
        return QStringLiteral("VECTOR HAS NOT BEEN CONNECTED");
    if (code == ResultCode::kDisconnected)
        return QStringLiteral("VECTOR IS DISCONNECTED");
    if (code >= 0)
        return QStringLiteral("NO_ERRORS");
    const QString text = vectorxl::errorText(code);
    return text.isNull() ? QStringLiteral("VECTOR UNKNOWN ERROR") : text;
}

QString TarvikVectorClient::onlineText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().AdapterOnlineNoPN(name(), int(result.code()), channel());
}

QString TarvikVectorClient::connectFailedText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().UnableToConnect(CLIENT_NAMES::VECTOR, QVariant(result.code()));
}

bool TarvikVectorClient::driverPresent(QString* why) const
{
    return VectorBus::driverPresence(why) == VectorBus::Presence::Present;
}

bool TarvikVectorClient::listChannels(QList<AdapterChannel>* channels, int most, QString* error) const
{
    channels->clear();
    QList<VectorChannelConfig> configs;
    VectorError failure;
    if (!VectorBus::channelConfigs(&configs, &failure)) {
        if (error)
            *error = failure.message();
        return false;
    }
    for (const VectorChannelConfig& c : configs) {
        if (channels->size() >= most)
            break;
        // The hardware channel: the client opens a configuration by its name and this number.
        channels->append({ c.name, c.hwChannel });
    }
    return true;
}
