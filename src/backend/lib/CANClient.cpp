#include "CANClient.h"

#include "Backend.h"
#include "CanFrame.h"
#include "DebugPrinting.h"
#include "FunctionHelpers.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "KvaserDriverCheck.h"
#include "MonotonicClock.h"
#include "RP1210Messages.h"
#include "RP1210Support.h"
#include "TarvikKvaserClient.h"
#include "UDSConfigSettings.h"

#include <cmath>

namespace {

const DebugPrinting log_print(true);

// The longest wait of one read of the receive loop. A frame is taken as
// soon as the driver has it, and stop_rx wakes a waiting read at once
// (CANAdapter::wakeReader), so a quiet bus costs one wake-up a second.
constexpr int kReadWaitMs = 1000;
// The pause after a failed read, so a failure repeated by the driver never
// pins a core.
constexpr std::chrono::milliseconds kFailurePause { 10 };

std::optional<CANClient::Adapter> adapterNamed(const QString& name)
{
    if (name.compare(CLIENT_NAMES::RP1210, Qt::CaseInsensitive) == 0)
        return CANClient::Adapter::RP1210;
    if (name.compare(CLIENT_NAMES::KVASER, Qt::CaseInsensitive) == 0)
        return CANClient::Adapter::Kvaser;
    if (name.compare(CLIENT_NAMES::VECTOR, Qt::CaseInsensitive) == 0)
        return CANClient::Adapter::Vector;
    return std::nullopt;
}

QString nameOf(CANClient::Adapter a)
{
    switch (a) {
    case CANClient::Adapter::RP1210:
        return CLIENT_NAMES::RP1210;
    case CANClient::Adapter::Kvaser:
        return CLIENT_NAMES::KVASER;
    case CANClient::Adapter::Vector:
        return CLIENT_NAMES::VECTOR;
    }
    return QString();
}

} // namespace

CANClient::CANClient(QObject* parent)
    : QObject(parent)
    , m_rp1210(std::make_unique<TarvikRP1210Client>())
    , m_vector(std::make_unique<TarvikVectorClient>())
{
    setSender([this](quint32 pgn, quint8 pri, quint8 sa, quint8 da, const QByteArray& data) {
        tx(pgn, pri, sa, da, data, data.size());
    });
    if (is_KVASER_DRIVER_INSTALLED()) {
        QString error;
        m_kvaser = TarvikKvaserClient::create(KVASER_CANLIB_FOLDER(), &error);
        if (!m_kvaser)
            markKvaserDriverNotLoadable(error);
    }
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
    std::lock_guard<std::mutex> g(m_rxMutex);
    if (m_rxThread.joinable())
        m_rxThread.join();
}

void CANClient::_set_client_by_saved_config()
{
    if (!m_kvaser) {
        // Without the Kvaser driver a saved Kvaser or Vector choice falls back to RP1210.
        uds_config().setLastAdapterType(CLIENT_NAMES::RP1210);
        GlobalVariables().setAdapterType(CLIENT_NAMES::RP1210);
        m_adapter = Adapter::RP1210;
        return;
    }
    const QString saved = GlobalVariables().adapterType();
    if (saved == CLIENT_NAMES::KVASER)
        m_adapter = Adapter::Kvaser;
    else if (saved == CLIENT_NAMES::VECTOR)
        m_adapter = Adapter::Vector;
    else
        m_adapter = Adapter::RP1210;
}

QString CANClient::clientName() const
{
    return nameOf(m_adapter.load());
}

void CANClient::change_client(const QString& name)
{
    reset_client();
    change_client_variable(name);
}

void CANClient::change_client_variable(const QString& name)
{
    const std::optional<Adapter> a = adapterNamed(name);
    if (!a || (*a == Adapter::Kvaser && !m_kvaser))
        return;
    m_adapter = *a;
}

void CANClient::reset_client()
{
    stop_rx();
    disconnect();
}

CANAdapter* CANClient::adapterOf(Adapter adapter) const
{
    switch (adapter) {
    case Adapter::RP1210:
        return m_rp1210.get();
    case Adapter::Kvaser:
        return m_kvaser.get();
    case Adapter::Vector:
        return m_vector.get();
    }
    return nullptr;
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
    // A loop that was asked to stop may still be inside its last read.
    if (m_rxThread.joinable()) {
        keep_reading = false;
        if (m_rxThread.get_id() == std::this_thread::get_id())
            return;
        m_rxThread.join();
    }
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
    m_rxAdapter = adapter;
    // An adapter that hands its reads over needs no loop of ours.
    if (adapter->deliverReads(&m_rxSink)) {
        m_rxDelivering = adapter;
        return;
    }
    m_rxThread = std::thread([this, adapter] { rxLoop(adapter); });
}

void CANClient::stop_rx()
{
    keep_reading = false;
    // The adapter the loop reads from stays while the loop lives: it is
    // changed only under m_rxMutex, by start_rx, after joining the loop.
    if (CANAdapter* reading = m_rxAdapter.load())
        reading->wakeReader();
    stopMessageTimer();
    std::lock_guard<std::mutex> g(m_rxMutex);
    endDeliveryLocked();
    if (m_rxThread.joinable() && m_rxThread.get_id() != std::this_thread::get_id())
        m_rxThread.join();
}

void CANClient::endDeliveryLocked()
{
    if (!m_rxDelivering)
        return;
    m_rxDelivering->deliverReads(nullptr);
    m_rxDelivering = nullptr;
    m_rxAlive = false;
}

void CANClient::RxSink::deliver(AdapterRead&& read)
{
    if (!client.keep_reading.load())
        return;
    if (!client.handleRead(read))
        client.m_rxAlive = false; // the adapter closed; the next start_rx begins again
}

void CANClient::noteFailure(const QString& text, const char* file, int line)
{
    if (log_print.print_messages)
        m_rxFailures.report(text, file, line);
}

void CANClient::rxLoop(CANAdapter* adapter)
{
    adapter->beginReading(kReadWaitMs);
    while (keep_reading.load()) {
        if (!handleRead(adapter->read(kReadWaitMs)))
            break;
    }
    m_rxAlive = false;
}

bool CANClient::handleRead(const AdapterRead& read)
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
        noteFailure(read.failure);
        if (read.adapterFailure && !m_rxFailing.exchange(true))
            emit ReceiveFailed(read.failure);
        if (read.pauseAfter)
            std::this_thread::sleep_for(kFailurePause);
        break;
    case AdapterRead::Kind::Nothing:
        break;
    case AdapterRead::Kind::Closed:
        return false;
    }
    return true;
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
        log_print.error(QStringLiteral("Adapter: %1, code: %2").arg(nameOf(adapter)).arg(code));
        return QString();
    }
    // The texts of each kind, also for a kind that is not built here.
    switch (adapter) {
    case Adapter::RP1210:
        return TarvikRP1210Client::resultTextOf(code);
    case Adapter::Kvaser:
        return TarvikKvaserClient::resultTextOf(code);
    case Adapter::Vector:
        return TarvikVectorClient::resultTextOf(code);
    }
    return QStringLiteral("UNKNOWN ADAPTER TYPE");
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

std::optional<QString> CANClient::savedProtocol() const
{
    const CANAdapter* a = current();
    return a ? a->savedProtocol() : std::nullopt;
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
