#include "bus/CANClient.h"

#include "CanFrame.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "core/Backend.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"
#include "efan/FunctionHelpers.h"

#include <cmath>

namespace {

const DebugPrinting log_print(true);

} // namespace

CANClient::CANClient(QObject* parent)
    : QObject(parent)
{
    setSender([this](quint32 pgn, quint8 pri, quint8 sa, quint8 da, const QByteArray& data) {
        tx(pgn, pri, sa, da, data, data.size());
    });
    for (Adapter type : { Adapter::RP1210, Adapter::Vector, Adapter::Kvaser })
        m_adapters[std::size_t(type)] = AdapterFactory::create(type);
    _set_client_by_saved_config();

    QObject::connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, &CANClient::stop_rx);
    QObject::connect(&GlobalSignals(), &GlobalSignalsContainer::RemoveRouterByID, this,
        [this](int id) { removeRouterByID(RouterId(qint64(id))); });
    QObject::connect(
        &GlobalSignals().RP1210, &RP1210SignalsContainer::DisconnectAdapter, this, [this] { disconnect(); });
}

CANClient::~CANClient()
{
    stop_rx();
}

void CANClient::_set_client_by_saved_config()
{
    if (!adapterOf(Adapter::Kvaser)) {
        // Without the Kvaser driver a saved Kvaser or Vector choice falls back to RP1210.
        const QString rp1210 = AdapterFactory::nameOf(Adapter::RP1210);
        uds_config().setLastAdapterType(rp1210);
        GlobalVariables().setAdapterType(rp1210);
        m_adapter = Adapter::RP1210;
        return;
    }
    m_adapter = AdapterFactory::typeNamed(GlobalVariables().adapterType()).value_or(Adapter::RP1210);
}

QString CANClient::clientName() const
{
    return AdapterFactory::nameOf(m_adapter.load());
}

void CANClient::change_client(const QString& name)
{
    reset_client();
    change_client_variable(name);
}

void CANClient::change_client_variable(const QString& name)
{
    const std::optional<Adapter> a = AdapterFactory::typeNamed(name, Qt::CaseInsensitive);
    if (!a || !adapterOf(*a))
        return;
    m_adapter = *a;
}

void CANClient::reset_client()
{
    stop_rx();
    disconnect();
}

AdapterResult CANClient::connect(const QString& protocol)
{
    m_claimLost = false;
    CANAdapter* a = current();
    const AdapterResult result = a ? a->open(protocol) : AdapterResult::clientFailure();
    std::lock_guard<std::mutex> g(m_resultMutex);
    m_connectionResult = result;
    return result;
}

AdapterResult CANClient::disconnect()
{
    CANAdapter* a = current();
    const AdapterResult result = a ? a->close() : AdapterResult::clientFailure();
    std::lock_guard<std::mutex> g(m_resultMutex);
    m_connectionResult = result;
    return result;
}

AdapterResult CANClient::connectionResult() const
{
    std::lock_guard<std::mutex> g(m_resultMutex);
    return m_connectionResult;
}

AdapterResult CANClient::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    return transmit(pgn, pri, sa, da, data, size, false);
}

AdapterResult CANClient::txAndWait(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    return transmit(pgn, pri, sa, da, data, size, true);
}

AdapterResult CANClient::transmit(
    quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size, bool wait)
{
    if (pri < 0 || pri > 7 || pgn > 0x3FFFF || sa < 0 || sa > 255 || da < 0 || da > 255) {
        log_print.error(QStringLiteral("In tx: refused priority %1, PGN 0x%2, source %3, destination %4")
                            .arg(pri)
                            .arg(pgn, 0, 16)
                            .arg(sa)
                            .arg(da));
        return AdapterResult::fieldOutOfRange();
    }
    if (!keep_reading.load() && !generator_tx.load())
        return AdapterResult::refused();
    if (sa == DIAGNOSTIC_TOOL_SA && m_claimLost.load())
        return AdapterResult::refused();

    // The data as the message declares it: cut, or padded with 0xFF, to `size`.
    QByteArray bytes = data;
    if (size >= 0 && size != bytes.size()) {
        if (size < bytes.size())
            bytes.truncate(size);
        else
            bytes.append(QByteArray(size - bytes.size(), char(0xFF)));
    }

    CANAdapter* a = current();
    const AdapterResult result = !a ? AdapterResult::clientFailure()
        : wait                      ? a->sendAndWait(pgn, pri, sa, da, bytes)
                                    : a->send(pgn, pri, sa, da, bytes);
    // Only frames the adapter took go into a capture.
    if (result.ok() && GlobalVariables().can_capturing.load())
        emit GlobalSignals().RP1210.SendDataToCANCapture(
            J1939Message(pgn, quint8(pri), quint8(sa), quint8(da), bytes), QStringLiteral("tx"));
    return result;
}

void CANClient::start_rx()
{
    std::lock_guard<std::mutex> g(m_rxMutex);
    if (keep_reading.load() && m_rxAlive.load())
        return;
    endDeliveryLocked();
    keep_reading = true;
    m_rxFailing = false;
    startMessageTimer();
    CANAdapter* adapter = current();
    if (!adapter) {
        keep_reading = false;
        stopMessageTimer();
        return;
    }
    m_rxAlive = true;
    m_rxDelivering = adapter;
    adapter->deliverReads(&m_rxSink);
}

void CANClient::stop_rx()
{
    keep_reading = false;
    stopMessageTimer();
    std::lock_guard<std::mutex> g(m_rxMutex);
    endDeliveryLocked();
}

void CANClient::endDeliveryLocked()
{
    if (!m_rxDelivering)
        return;
    m_rxDelivering->deliverReads(nullptr);
    m_rxDelivering = nullptr;
    m_rxAlive = false;
}

std::size_t CANClient::RxSink::deliver(std::vector<AdapterRead>& batch)
{
    // What comes after a stop began is not routed.
    if (!client.keep_reading.load())
        return batch.size();
    for (const AdapterRead& read : batch)
        client.handleRead(read);
    return batch.size();
}

void CANClient::noteFailure(const QString& text, const char* file, int line)
{
    if (log_print.print_messages)
        m_rxFailures.report(text, file, line);
}

void CANClient::handleRead(const AdapterRead& read)
{
    switch (read.kind) {
    case AdapterRead::Kind::Message:
        m_rxFailing = false;
        countFrame();
        callRouter(read.message);
        break;
    case AdapterRead::Kind::Frame:
        m_rxFailing = false;
        handleRawFrame(read.frame);
        break;
    case AdapterRead::Kind::Failed:
        // The adapter's reader pauses after its failure itself.
        noteFailure(read.failure);
        if (read.adapterFailure && !m_rxFailing.exchange(true))
            emit ReceiveFailed(read.failure);
        break;
    }
}

void CANClient::handleRawFrame(const CanFrame& frame)
{
    // Error frames carry nothing; a remote request carries no data, only a
    // length: neither is a J1939 message.
    if (frame.error || frame.remote)
        return;
    countFrame();
    // Standard frames are counted and captured, but are no J1939 messages.
    if (!frame.extended) {
        if (GlobalVariables().can_capturing.load())
            emit StandardFrameReceived(frame.id, frame.payload());
        return;
    }
    const J1939Id id = decode_29_bit_id(frame.id);
    // A capture records the frames as they were on the bus, transport-protocol
    // packets included, rather than the messages reassembled from them.
    if (GlobalVariables().can_capturing.load())
        emit GlobalSignals().RP1210.SendDataToCANCapture(
            J1939Message(id.pgn, id.priority, id.source, id.destination, frame.payload()),
            QStringLiteral("rx"));
    route_Kvaser_messages(id.priority, id.pgn, id.source, id.destination, frame.payload());
}

void CANClient::route_Kvaser_messages(quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& data)
{
    auto [ready, message] = assemble(pri, pgn, sa, da, data);
    if (ready)
        callRouter(message, false);
}

double CANClient::getClientID() const
{
    const CANAdapter* a = current();
    return a ? a->clientId() : ResultCode::kClientFailure;
}

QString CANClient::getVendorName() const
{
    const CANAdapter* a = current();
    return a ? a->deviceName() : QString();
}

int CANClient::getChannel() const
{
    const CANAdapter* a = current();
    return a ? a->channelNumber() : 0;
}

bool CANClient::succeeded(double code) const
{
    const CANAdapter* a = current();
    return a && a->succeeded(code);
}

AdapterResult CANClient::adapterStatus() const
{
    const CANAdapter* a = current();
    return a ? a->clientStatus() : AdapterResult::clientFailure();
}

QString CANClient::translateErrorCode(double code) const
{
    return translateErrorCode(m_adapter.load(), code);
}

QString CANClient::translateErrorCode(Adapter adapter, double code)
{
    if (!std::isfinite(code)) {
        log_print.error(
            QStringLiteral("Adapter: %1, code: %2").arg(AdapterFactory::nameOf(adapter)).arg(code));
        return QString();
    }
    // The texts of each kind, also for a kind that is not built here.
    return AdapterFactory::resultText(adapter, code);
}

CANClient& TarvikClient()
{
    return backend().mainClient();
}

CANClient& GeneratorClient()
{
    return backend().generatorClient();
}

AdapterCapabilities CANClient::capabilities() const
{
    const CANAdapter* a = current();
    return a ? a->capabilities() : AdapterCapabilities {};
}

AdapterResult CANClient::claimAddress(quint8 address, const QByteArray& name)
{
    CANAdapter* a = current();
    return a ? a->claimAddress(address, name) : AdapterResult::clientFailure();
}

AdapterResult CANClient::openAllFilters()
{
    CANAdapter* a = current();
    return a ? a->openAllFilters() : AdapterResult::clientFailure();
}

std::optional<QString> CANClient::savedProtocol(AdapterUse use, const UDSConfigSettings& settings) const
{
    const CANAdapter* a = current();
    return a ? a->savedProtocol(use, settings) : std::nullopt;
}

QString CANClient::onlineText(const AdapterResult& result) const
{
    const CANAdapter* a = current();
    return a ? a->onlineText(result) : QString();
}

QString CANClient::connectFailedText(const AdapterResult& result) const
{
    const CANAdapter* a = current();
    return a ? a->connectFailedText(result) : QString();
}

QString CANClient::unusableText() const
{
    const CANAdapter* a = current();
    return a ? a->unusableText() : QString();
}
