#include "adapters/TarvikRP1210Client.h"

#include "RP1210Messages.h"
#include "adapters/RP1210Support.h"
#include "connection/StatusBarMessages.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"

#include <cmath>

namespace {
const DebugPrinting debug_print(true);
}

TarvikRP1210Client::TarvikRP1210Client(bool read_config)
    : RP1210Client()
{
    m_batch.reserve(AdapterRead::kBatchMost);
    if (read_config)
        readConfig();
}

TarvikRP1210Client::TarvikRP1210Client(
    const QString& iniFolder, const QString& libraryFolder, bool read_config)
    : RP1210Client(iniFolder, libraryFolder)
{
    m_batch.reserve(AdapterRead::kBatchMost);
    if (read_config)
        readConfig();
}

TarvikRP1210Client::~TarvikRP1210Client()
{
    endReader();
}

void TarvikRP1210Client::readConfig()
{
    uds_config().readFromFile();
    const QString lastDll = uds_config().getLastDLL();
    const QList<RP1210::Vendor> list = vendors();
    int vendor = 0;
    for (int i = 0; i < list.size(); ++i) {
        if (!lastDll.isEmpty() && list[i].apiName == lastDll) {
            vendor = i;
            break;
        }
    }
    const int device = uds_config().getLastDevice();
    if (list.isEmpty()) {
        setDeviceIndex(0);
        return;
    }
    if (!setVendorIndex(vendor) || !setDeviceIndex(device < 0 ? 0 : device)) {
        setVendorIndex(0);
        setDeviceIndex(0);
        debug_print.error(
            QStringLiteral("In TarvikRP1210Client.readConfig: cannot select vendor %1, device %2")
                .arg(vendor)
                .arg(device));
        emit GlobalSignals().StatusBarUpdate(StatusBarMessages().PLEASE_SELECT_DEVICE);
    }
}

AdapterResult TarvikRP1210Client::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, bool block)
{
    QString error;
    const std::optional<QByteArray> message
        = RP1210::toJ1939Message(pgn, pri, sa, da, data, RP1210::HowToSend::RtsCts, &error);
    if (!message) {
        debug_print.error(QStringLiteral("In TarvikRP1210Client.tx: %1").arg(error));
        return AdapterResult::fieldOutOfRange();
    }
    const RP1210CallResult result = send(*message, block);
    int code = result.ok() ? result.value : result.error;
    if (code >= 32768)
        code -= 65536;
    return resultOf(code);
}

void TarvikRP1210Client::endReader()
{
    m_pump.requestStop();
    // A reader blocked in the driver is ended by the disconnect.
    if (m_pump.running() && isConnected())
        disconnect();
    m_pump.join();
}

AdapterResult TarvikRP1210Client::open(const QString& protocol)
{
    endReader();
    m_pump.clearQueue(); // what the old client left
    const AdapterResult result = resultOf(connect(protocol));
    if (m_pump.delivering())
        ensureReader();
    return result;
}

AdapterResult TarvikRP1210Client::close()
{
    m_pump.requestStop();
    const AdapterResult result = resultOf(disconnect());
    m_pump.join();
    return result;
}

void TarvikRP1210Client::deliverReads(ReadSink* sink)
{
    m_pump.deliverTo(sink);
    if (sink)
        ensureReader();
}

void TarvikRP1210Client::ensureReader()
{
    if (m_pump.running() || !isConnected())
        return;
    m_blockingReads = setBlockTimeout(kDriverWaitMs) == 0;
    m_backlog = false;
    m_stepsSinceLook = 0;
    m_pump.start([this](ReadPump<AdapterRead>& pump) { return readOnce(pump); });
}

bool TarvikRP1210Client::readOnce(ReadPump<AdapterRead>& pump)
{
    const bool blocking = m_blockingReads.load();
    // The first message is waited for; the rest of the batch is what the
    // driver already holds, asked for when a look is due.
    const bool lookForMore = !blocking || m_backlog || m_stepsSinceLook + 1 >= kLookEvery;
    for (;;) {
        const bool first = m_batch.empty();
        if (!first && blocking) {
            if (!lookForMore) {
                ++m_stepsSinceLook;
                pump.push(m_batch);
                return true;
            }
            m_stepsSinceLook = 0;
        }
        int bytes = 0;
        RP1210CallResult call;
        m_driverReads.store(m_driverReads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const RP1210Read::Status status
            = readInto(m_readBuffer.data(), int(m_readBuffer.size()), first && blocking, &bytes, &call);
        if (!first)
            m_backlog = status == RP1210Read::Status::Message;
        switch (status) {
        case RP1210Read::Status::Message: {
            m_batch.emplace_back();
            AdapterRead& item = m_batch.back();
            if (std::optional<J1939Message> record = RP1210::recordFromRead(m_readBuffer.data(), bytes)) {
                item.kind = AdapterRead::Kind::Message;
                item.message = std::move(*record);
            } else {
                item.kind = AdapterRead::Kind::Failed;
                item.failure
                    = QStringLiteral("In rxLoop: a read of %1 bytes holds no J1939 message").arg(bytes);
                item.adapterFailure = false;
            }
            if (m_batch.size() < AdapterRead::kBatchMost)
                continue;
            pump.push(m_batch);
            return true;
        }
        case RP1210Read::Status::Nothing:
            pump.push(m_batch);
            return !first || blocking || pump.pause(std::chrono::milliseconds(1));
        case RP1210Read::Status::NotConnected:
            pump.push(m_batch);
            return false;
        case RP1210Read::Status::Failed: {
            // A read the disconnect ended.
            if (pump.stopRequested() || !isConnected()) {
                pump.push(m_batch);
                return false;
            }
            m_batch.emplace_back();
            AdapterRead& item = m_batch.back();
            item.kind = AdapterRead::Kind::Failed;
            item.failure = QStringLiteral("When calling RP1210.rx(): %1").arg(call.text);
            pump.push(m_batch);
            return pump.pause(std::chrono::milliseconds(10));
        }
        }
        return true;
    }
}

AdapterResult TarvikRP1210Client::claimAddress(quint8 address, const QByteArray& name)
{
    return resultOf(protectJ1939Address(address, name, true));
}

int TarvikRP1210Client::channelNumber() const
{
    return uds_config().getChannel();
}

bool TarvikRP1210Client::succeeded(double code) const
{
    return std::isfinite(code) && std::floor(code) == code && code >= 0 && code <= 127;
}

AdapterResult TarvikRP1210Client::resultOf(int code)
{
    if (code >= 0 && code <= 127)
        return AdapterResult::success(code);
    if (code == rp1210::kErrTxQueueFull || code == -rp1210::kErrTxQueueFull)
        return AdapterResult::transmitQueueFull(code);
    return AdapterResult::adapterError(code);
}

QString TarvikRP1210Client::resultTextOf(double code)
{
    if (code == ResultCode::kDisconnected)
        return QStringLiteral("RP1210 ADAPTER IS DISCONNECTED");
    if (code == ResultCode::kNeverConnected)
        return QStringLiteral("RP1210 ADAPTER HAS NEVER BEEN CONNECTED");
    if (code == ResultCode::kNotConnected)
        return QStringLiteral("RP1210 ADAPTER HAS NOT BEEN CONNECTED");
    if (code == ResultCode::kClientFailure)
        return QStringLiteral("RP1210 ERROR");
    return RP1210::translateErrorCode(code);
}

std::optional<QString> TarvikRP1210Client::savedProtocol(
    AdapterUse use, const UDSConfigSettings& settings) const
{
    if (use == AdapterUse::Generator)
        return RP1210::getJ1939ProtocolString(
            settings.getBaud_generator(), QString::number(settings.getChannel_generator()));
    const RP1210::Vendor vendor = getCurrentVendor();
    if (!vendor.valid)
        return std::nullopt;
    const QString savedBaud = settings.getBaud();
    QString baud;
    if (vendor.j1939Speeds.contains(savedBaud))
        baud = savedBaud;
    else if (vendor.j1939Speeds.contains(QStringLiteral("Auto")))
        baud = QStringLiteral("Auto");
    const int savedChannel = settings.getChannel();
    const RP1210::Device device = getCurrentDevice();
    const QString channel = savedChannel >= 1 && savedChannel <= device.j1939Channels
        ? QString::number(savedChannel)
        : QString();
    return RP1210::getJ1939ProtocolString(baud, channel);
}

QString TarvikRP1210Client::onlineText(const AdapterResult&) const
{
    return StatusBarMessages().AdapterOnlineNoPN(getVendorName(), getClientID(), channelNumber());
}

QString TarvikRP1210Client::connectFailedText(const AdapterResult&) const
{
    return StatusBarMessages().UnableToConnect(QVariant(double(getClientID())));
}

QString TarvikRP1210Client::unusableText() const
{
    return StatusBarMessages().UnableToLoadDLL(QVariant(getClientID()));
}
