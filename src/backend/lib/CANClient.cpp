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

#include <QHash>

#include <cmath>

namespace {

const DebugPrinting log_print(true);

// Shortest waits of the receive loops: a frame is taken as soon as the
// driver has it, and no core spins while the bus is quiet.
constexpr int kReadWaitMs = 10;

const QHash<double, QString>& KVASER_ERROR_CODE()
{
    static const QHash<double, QString> table = {
        { -1.5, "Error in one or more parameters" },
        { -2, "There were no messages to read" },
        { -3, "Specified device or channel not found" },
        { -4, "Out of memory" },
        { -5, "No channels available" },
        { -6, "Interrupted by signals" },
        { -7, "Timeout occurred" },
        { -8, "The library is not initialized" },
        { -9, "Out of handles" },
        { -10, "Handle is invalid" },
        { -11, "Error in the ini-file (16-bit only)" },
        { -12, "Driver type not supported" },
        { -13, "Transmit buffer overflow" },
        { -15, "A hardware error has occurred" },
        { -16, "A driver DLL can't be found or loaded" },
        { -17, " A DLL seems to have wrong version" },
        { -18, "Error when initializing a DLL" },
        { -19, "Operation not supported by hardware or firmware" },
        { -20, "Reserved" },
        { -21, "Reserved" },
        { -22, "Reserved" },
        { -23, "Can't find or load kernel driver" },
        { -24, "DeviceIOControl failed, use Win32 GetLastError() to learn more" },
        { -25, "Can't find req'd config s/w (e.g. CS/SS)" },
        { -26, "The card was removed or not inserted" },
        { -27, "Reserved" },
        { -28, "Error (missing data) in the Registry" },
        { -29, "The license is not valid" },
        { -30, "Internal error in the driver" },
        { -31, "Access denied" },
        { -32, "Not implemented" },
        { -33, "Device File error" },
        { -34, "Host File error" },
        { -35, "Disk error" },
        { -36, "CRC error" },
        { -37, "Configuration Error" },
        { -38, "Memo Error" },
        { -39, "Script Fail" },
        { -40, "Unsupported t program version" },
        { -41, "Unsuppoted txe version" },
        { -42, "Parsing t program failed" },
        { -43, "Buffer provided was not large enough" },
        { -44, "I/O pin doesn't exist or the I/O pin type doesn't match" },
        { -45, "The I/O pin configuration is not confirmed" },
        { -46, "The I/O pin configuration has changed after last confirmation" },
        { -47, "The previous I/O pin value has not yet changed the output" },
        { -48, "There is no valid I/O pin configuration" },
        { -128, "INVALID_PASSWORD" },
        { -129, "NO_SUCH_FUNCTION" },
        { -130, "NOT_AUTHORIZED" },
        { -131, "INVALID_SESSION" },
    };
    return table;
}

const QHash<double, QString>& VECTOR_ERROR_CODE()
{
    static const QHash<double, QString> table = {
        { -0.5, "XL_SUCCESS" },
        { -1.5, "XL_PENDING" },
        { -10, "XL_ERR_QUEUE_IS_EMPTY" },
        { -11, "XL_ERR_QUEUE_IS_FULL" },
        { -12, "XL_ERR_TX_NOT_POSSIBLE" },
        { -14, "XL_ERR_NO_LICENSE" },
        { -101, "XL_ERR_WRONG_PARAMETER" },
        { -110, "XL_ERR_TWICE_REGISTER" },
        { -111, "XL_ERR_INVALID_CHAN_INDEX" },
        { -112, "XL_ERR_INVALID_ACCESS" },
        { -113, "XL_ERR_PORT_IS_OFFLINE" },
        { -116, "XL_ERR_CHAN_IS_ONLINE" },
        { -117, "XL_ERR_NOT_IMPLEMENTED" },
        { -118, "XL_ERR_INVALID_PORT" },
        { -120, "XL_ERR_HW_NOT_READY" },
        { -121, "XL_ERR_CMD_TIMEOUT" },
        { -122, "XL_ERR_CMD_HANDLING" },
        { -129, "XL_ERR_HW_NOT_PRESENT" },
        { -131, "XL_ERR_NOTIFY_ALREADY_ACTIVE" },
        { -132, "XL_ERR_INVALID_TAG" },
        { -133, "XL_ERR_INVALID_RESERVED_FLD" },
        { -134, "XL_ERR_INVALID_SIZE" },
        { -135, "XL_ERR_INSUFFICIENT_BUFFER" },
        { -136, "XL_ERR_ERROR_CRC" },
        { -137, "XL_ERR_BAD_EXE_FORMAT" },
        { -138, "XL_ERR_NO_SYSTEM_RESOURCES" },
        { -139, "XL_ERR_NOT_FOUND" },
        { -140, "XL_ERR_INVALID_ADDRESS" },
        { -141, "XL_ERR_REQ_NOT_ACCEP" },
        { -142, "XL_ERR_INVALID_LEVEL" },
        { -143, "XL_ERR_NO_DATA_DETECTED" },
        { -144, "XL_ERR_INTERNAL_ERROR" },
        { -145, "XL_ERR_UNEXP_NET_ERR" },
        { -146, "XL_ERR_INVALID_USER_BUFFER" },
        { -147, "XL_ERR_INVALID_PORT_ACCESS_TYPE" },
        { -152, "XL_ERR_NO_RESOURCES" },
        { -153, "XL_ERR_WRONG_CHIP_TYPE" },
        { -154, "XL_ERR_WRONG_COMMAND" },
        { -155, "XL_ERR_INVALID_HANDLE" },
        { -157, "XL_ERR_RESERVED_NOT_ZERO" },
        { -158, "XL_ERR_INIT_ACCESS_MISSING" },
        { -160, "XL_ERR_WRONG_VERSION" },
        { -201, "XL_ERR_CANNOT_OPEN_DRIVER" },
        { -202, "XL_ERR_WRONG_BUS_TYPE" },
        { -203, "XL_ERR_DLL_NOT_FOUND" },
        { -204, "XL_ERR_INVALID_CHANNEL_MASK" },
        { -205, "XL_ERR_NOT_SUPPORTED" },
        { -210, "XL_ERR_CONNECTION_BROKEN" },
        { -211, "XL_ERR_CONNECTION_CLOSED" },
        { -212, "XL_ERR_INVALID_STREAM_NAME" },
        { -213, "XL_ERR_CONNECTION_FAILED" },
        { -214, "XL_ERR_STREAM_NOT_FOUND" },
        { -215, "XL_ERR_STREAM_NOT_CONNECTED" },
        { -216, "XL_ERR_QUEUE_OVERRUN" },
        { -255, "XL_ERROR" },
        { -513, "XL_ERR_INVALID_DLC" },
        { -514, "XL_ERR_INVALID_CANID" },
        { -515, "XL_ERR_INVALID_FDFLAG_MODE20" },
        { -516, "XL_ERR_EDL_RTR" },
        { -517, "XL_ERR_EDL_NOT_SET" },
        { -518, "XL_ERR_UNKNOWN_FLAG" },
    };
    return table;
}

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
    QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::DisconnectAdapter, this,
            [this] { disconnect(); });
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

double CANClient::connect(const QString& protocol)
{
    double result = -3.5;
    m_claimLost = false;
    switch (m_adapter.load()) {
    case Adapter::RP1210:
        result = m_rp1210->connect(protocol);
        break;
    case Adapter::Kvaser:
        result = m_kvaser ? m_kvaser->connect() : -3.5;
        break;
    case Adapter::Vector:
        result = m_vector->connect();
        break;
    }
    m_clientId = result;
    return result;
}

double CANClient::disconnect()
{
    double result = -3.5;
    switch (m_adapter.load()) {
    case Adapter::RP1210:
        result = m_rp1210->disconnect();
        break;
    case Adapter::Kvaser:
        result = m_kvaser ? m_kvaser->disconnect() : -3.5;
        break;
    case Adapter::Vector:
        result = m_vector->disconnect();
        break;
    }
    m_clientId = result;
    return result;
}

double CANClient::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    if (pri < 0 || pri > 7 || pgn > 0x3FFFF || sa < 0 || sa > 255 || da < 0 || da > 255) {
        log_print.error(QStringLiteral("In tx: refused priority %1, PGN 0x%2, source %3, destination %4")
                            .arg(pri)
                            .arg(pgn, 0, 16)
                            .arg(sa)
                            .arg(da));
        return -3.5;
    }
    if (!keep_reading.load() && !generator_tx.load())
        return -2.5;
    if (sa == DIAGNOSTIC_TOOL_SA && m_claimLost.load())
        return -2.5;

    // The data as the message declares it: cut, or padded with 0xFF, to `size`.
    QByteArray bytes = data;
    if (size >= 0 && size != bytes.size()) {
        if (size < bytes.size())
            bytes.truncate(size);
        else
            bytes.append(QByteArray(size - bytes.size(), char(0xFF)));
    }

    double result = -3.5;
    const Adapter adapter = m_adapter.load();
    switch (adapter) {
    case Adapter::RP1210:
        result = m_rp1210->tx(pgn, pri, sa, da, bytes);
        break;
    case Adapter::Kvaser:
        result = m_kvaser ? m_kvaser->tx(pgn, pri, sa, da, bytes, bytes.size()) : -3.5;
        break;
    case Adapter::Vector:
        result = m_vector->tx(pgn, pri, sa, da, bytes, bytes.size());
        break;
    }
    // Only frames the adapter took go into a capture.
    if (GlobalVariables().can_capturing.load() && translateErrorCode(adapter, result) == QLatin1String("NO_ERRORS"))
        emit GlobalSignals().RP1210.SendDataToCANCapture(J1939Message(pgn, quint8(pri), quint8(sa), quint8(da), bytes),
                                                        QStringLiteral("tx"));
    return result;
}

void CANClient::start_rx()
{
    std::lock_guard<std::mutex> g(m_rxMutex);
    if (keep_reading.load() && m_rxAlive.load())
        return;
    // A loop that was asked to stop may still be inside its last read.
    if (m_rxThread.joinable()) {
        keep_reading = false;
        if (m_rxThread.get_id() == std::this_thread::get_id())
            return;
        m_rxThread.join();
    }
    keep_reading = true;
    startMessageTimer();
    const Adapter adapter = m_adapter.load();
    m_rxAlive = true;
    m_rxThread = std::thread([this, adapter] { rxLoop(adapter); });
}

void CANClient::stop_rx()
{
    keep_reading = false;
    stopMessageTimer();
    std::lock_guard<std::mutex> g(m_rxMutex);
    if (m_rxThread.joinable() && m_rxThread.get_id() != std::this_thread::get_id())
        m_rxThread.join();
}

void CANClient::noteFailure(const QString& text, const char* file, int line)
{
    if (log_print.print_messages)
        m_rxFailures.report(text, file, line);
}

void CANClient::rxLoop(Adapter adapter)
{
    switch (adapter) {
    case Adapter::RP1210:
        rxLoopRP1210();
        break;
    case Adapter::Kvaser:
        rxLoopKvaser();
        break;
    case Adapter::Vector:
        rxLoopVector();
        break;
    }
    m_rxAlive = false;
}

void CANClient::rxLoopRP1210()
{
    // A blocking read that gives up after a short time; drivers that do not
    // take the time-out are read without blocking, with a short pause when
    // nothing is waiting.
    const bool blocking = m_rp1210->setBlockTimeout(kReadWaitMs) == 0;
    while (keep_reading.load()) {
        const RP1210Read read = m_rp1210->rx(blocking);
        switch (read.status) {
        case RP1210Read::Status::Message: {
            const std::optional<RP1210::J1939Read> parsed = RP1210::parseJ1939Read(read.bytes);
            if (!parsed) {
                noteFailure(QStringLiteral("In rxLoop: a read of %1 bytes holds no J1939 message").arg(read.bytes.size()));
                break;
            }
            countFrame();
            callRouter(RP1210::toRecord(*parsed));
            break;
        }
        case RP1210Read::Status::Nothing:
            if (!blocking)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        case RP1210Read::Status::NotConnected:
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            break;
        case RP1210Read::Status::Failed:
            noteFailure(QStringLiteral("When calling RP1210.rx(): %1").arg(read.call.text));
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            break;
        }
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
            J1939Message(id.pgn, id.priority, id.source, id.destination, frame.payload()), QStringLiteral("rx"));
    route_Kvaser_messages(id.priority, id.pgn, id.source, id.destination, frame.payload());
}

void CANClient::rxLoopKvaser()
{
    if (!m_kvaser)
        return;
    while (keep_reading.load() && m_kvaser->isOpen()) {
        CanFrame frame;
        const CanlibStatus status = m_kvaser->read(&frame, kReadWaitMs);
        if (status.code == canlib::kErrNoMsg)
            continue;
        if (!status.ok()) {
            if (status.code == canlib::kErrInvHandle)
                break; // the channel was closed
            noteFailure(QStringLiteral("Kvaser RX: %1").arg(status.text));
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            continue;
        }
        handleRawFrame(frame);
    }
}

void CANClient::rxLoopVector()
{
    while (keep_reading.load() && m_vector->isOpen()) {
        CanFrame frame;
        VectorError error;
        switch (m_vector->receive(&frame, kReadWaitMs, &error)) {
        case VectorBus::Received::Frame:
            handleRawFrame(frame);
            break;
        case VectorBus::Received::Timeout:
            break;
        case VectorBus::Received::Closed:
            return;
        case VectorBus::Received::Error:
            noteFailure(QStringLiteral("Vector RX: %1").arg(error.message()));
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            break;
        }
    }
}

void CANClient::route_Kvaser_messages(quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& data)
{
    auto [ready, message] = assemble(pri, pgn, sa, da, data);
    if (ready)
        callRouter(message, false);
}

double CANClient::getClientID() const
{
    switch (m_adapter.load()) {
    case Adapter::RP1210:
        return m_rp1210->getClientID();
    case Adapter::Kvaser:
        return m_kvaser ? m_kvaser->client_id() : -3.5;
    case Adapter::Vector:
        return m_vector->client_id();
    }
    return -3.5;
}

QString CANClient::getVendorName() const
{
    switch (m_adapter.load()) {
    case Adapter::RP1210:
        return m_rp1210->getVendorName();
    case Adapter::Kvaser:
        return m_kvaser ? m_kvaser->name() : QString();
    case Adapter::Vector:
        return m_vector->name();
    }
    return QString();
}

int CANClient::getChannel() const
{
    switch (m_adapter.load()) {
    case Adapter::RP1210:
        return uds_config().getChannel();
    case Adapter::Kvaser:
        return m_kvaser ? m_kvaser->channel() : 0;
    case Adapter::Vector:
        return m_vector->channel();
    }
    return 0;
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
    switch (adapter) {
    case Adapter::RP1210:
        if (code == -1)
            return QStringLiteral("RP1210 ADAPTER IS DISCONNECTED");
        if (code == -2)
            return QStringLiteral("RP1210 ADAPTER HAS NEVER BEEN CONNECTED");
        if (code == -2.5)
            return QStringLiteral("RP1210 ADAPTER HAS NOT BEEN CONNECTED");
        if (code == -3.5)
            return QStringLiteral("RP1210 ERROR");
        return RP1210::translateErrorCode(code);
    case Adapter::Kvaser:
        if (code == -3.5)
            return QStringLiteral("KVASER ERROR");
        if (code == -2.5)
            return QStringLiteral("KVASER HAS NOT BEEN CONNECTED");
        if (code == -1)
            return QStringLiteral("KVASER IS DISCONNECTED");
        if (code >= 0)
            return QStringLiteral("NO_ERRORS");
        return KVASER_ERROR_CODE().value(code, QStringLiteral("KVASER UNKNOWN ERROR"));
    case Adapter::Vector:
        if (code == -3.5)
            return QStringLiteral("VECTOR ERROR");
        if (code == -2.5)
            return QStringLiteral("VECTOR HAS NOT BEEN CONNECTED");
        if (code == -1)
            return QStringLiteral("VECTOR IS DISCONNECTED");
        if (code >= 0)
            return QStringLiteral("NO_ERRORS");
        return VECTOR_ERROR_CODE().value(code, QStringLiteral("VECTOR UNKNOWN ERROR"));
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
