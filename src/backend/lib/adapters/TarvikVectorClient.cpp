#include "adapters/TarvikVectorClient.h"

#include "VectorXlErrorText.h"

#include "adapters/RP1210Support.h"
#include "connection/StatusBarMessages.h"
#include "core/DebugPrinting.h"
#include "efan/FunctionHelpers.h"

namespace {
const DebugPrinting debug_print(true);
}

TarvikVectorClient::TarvikVectorClient()
    : RawCanAdapter(QStringLiteral("Vector"))
{
}

TarvikVectorClient::~TarvikVectorClient()
{
    endReader();
}

void TarvikVectorClient::update_variables(const QString& name, int channel, std::optional<int> baud)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_name = name;
    m_channel = channel;
    m_baud = baud;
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
    std::lock_guard<std::mutex> change(m_changeMutex);
    // An open bus is shut down first, which ends its reader; the reader is
    // joined outside m_lifecycle, as it may be sending for a router.
    {
        std::lock_guard<std::mutex> life(m_lifecycle);
        requestReaderStop();
        if (vector_bus.isOpen())
            vector_bus.shutdown();
        else
            vector_bus.wake();
    }
    joinReader();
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
    VectorError error;
    if (!vector_bus.open(channel, baud, &error)) {
        if (debug_print.print_messages)
            m_connectFailures.report(QStringLiteral("In Vector connect(): ") + error.message());
        readerAfterConnect();
        std::lock_guard<std::mutex> g(m_mutex);
        m_status = errorResult(error);
        return m_status;
    }
    AdapterResult result;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_connectFailures.clear();
        m_connectCount = m_connectCount < 0 ? 0 : m_connectCount + 1;
        m_status = AdapterResult::success(m_connectCount);
        result = m_status;
    }
    readerAfterConnect();
    return result;
}

AdapterResult TarvikVectorClient::disconnect()
{
    std::lock_guard<std::mutex> change(m_changeMutex);
    AdapterResult result;
    {
        std::lock_guard<std::mutex> life(m_lifecycle);
        if (!vector_bus.isOpen()) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_status = AdapterResult::notConnected();
            return m_status;
        }
        requestReaderStop();
        vector_bus.shutdown(); // ends the reader's wait
        // The next connect counts from 0 again.
        std::lock_guard<std::mutex> g(m_mutex);
        m_connectCount = -1;
        m_status = AdapterResult::disconnected();
        result = m_status;
    }
    // Outside m_lifecycle: the reader may be sending for a router.
    joinReader();
    return result;
}

AdapterResult TarvikVectorClient::sendFrame(const CanFrame& frame)
{
    // A send and a connect or disconnect exclude each other, so the result
    // code set here is never that of a bus that has gone meanwhile.
    std::lock_guard<std::mutex> life(m_lifecycle);
    VectorError error;
    if (!vector_bus.send(frame, &error)) {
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

RawCanAdapter::Received TarvikVectorClient::receiveFrame(CanFrame* frame, bool wait, QString* failure)
{
    if (!isOpen())
        return Received::Closed;
    VectorError error;
    switch (vector_bus.receive(frame, wait ? kDriverWaitMs : 0, &error)) {
    case VectorBus::Received::Frame:
        return Received::Frame;
    case VectorBus::Received::Timeout:
        return Received::Nothing;
    case VectorBus::Received::Closed:
        return Received::Closed;
    case VectorBus::Received::Error:
        *failure = error.message();
        return Received::Failed;
    }
    return Received::Nothing;
}

QString TarvikVectorClient::resultTextOf(double code)
{
    return resultTextFor(QStringLiteral("VECTOR"), code, code < 0 ? vectorxl::errorText(code) : QString());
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
