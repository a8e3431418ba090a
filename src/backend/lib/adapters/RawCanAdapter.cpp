#include "adapters/RawCanAdapter.h"

#include "adapters/RP1210Support.h"
#include "connection/StatusBarMessages.h"
#include "core/DebugPrinting.h"
#include "efan/FunctionHelpers.h"

#include <chrono>

RawCanAdapter::RawCanAdapter(const QString& kind)
    : m_kind(kind)
{
    m_batch.reserve(AdapterRead::kBatchMost);
}

RawCanAdapter::~RawCanAdapter()
{
    // A vendor client ends its reader before its channel goes; this is the
    // last guard.
    m_pump.requestStop();
    m_pump.join();
}

QString RawCanAdapter::name() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_name;
}

int RawCanAdapter::channel() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_channel;
}

AdapterResult RawCanAdapter::clientStatus() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_status;
}

AdapterResult RawCanAdapter::tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    const std::optional<CanFrame> frame = j1939Frame(m_kind, pgn, pri, sa, da, data, size);
    if (!frame)
        return AdapterResult::fieldOutOfRange();
    return sendFrame(*frame);
}

QString RawCanAdapter::resultTextFor(const QString& upperKind, double code, const QString& vendorText)
{
    if (code == ResultCode::kClientFailure)
        return upperKind + QStringLiteral(" ERROR");
    if (code == ResultCode::kNotConnected)
        return upperKind + QStringLiteral(" HAS NOT BEEN CONNECTED");
    if (code == ResultCode::kDisconnected)
        return upperKind + QStringLiteral(" IS DISCONNECTED");
    if (code >= 0)
        return QStringLiteral("NO_ERRORS");
    return vendorText.isNull() ? upperKind + QStringLiteral(" UNKNOWN ERROR") : vendorText;
}

QString RawCanAdapter::onlineText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().AdapterOnlineNoPN(name(), int(result.code()), channel());
}

QString RawCanAdapter::connectFailedText(const AdapterResult& result) const
{
    return StatusBarMessages_nonRP1210().UnableToConnect(m_kind, QVariant(result.code()));
}

void RawCanAdapter::deliverReads(ReadSink* sink)
{
    m_pump.deliverTo(sink);
    if (sink)
        startReader();
}

void RawCanAdapter::startReader()
{
    std::lock_guard<std::mutex> life(m_lifecycle);
    startReaderLocked();
}

void RawCanAdapter::readerAfterConnect()
{
    m_pump.clearQueue();
    if (m_pump.delivering())
        startReaderLocked();
}

void RawCanAdapter::startReaderLocked()
{
    if (m_pump.running() || !channelOpen())
        return;
    beginReceive();
    m_pump.start([this](ReadPump<AdapterRead>& pump) { return readerStep(pump); });
}

bool RawCanAdapter::readerStep(ReadPump<AdapterRead>& pump)
{
    // The first frame is waited for; the rest of the batch is what the
    // driver already holds.
    for (;;) {
        const bool wait = m_batch.empty();
        m_batch.emplace_back();
        AdapterRead& item = m_batch.back();
        QString failure;
        switch (receiveFrame(&item.frame, wait, &failure)) {
        case Received::Frame:
            item.kind = AdapterRead::Kind::Frame;
            if (m_batch.size() < AdapterRead::kBatchMost)
                continue;
            pump.push(m_batch);
            return true;
        case Received::Nothing:
            m_batch.pop_back();
            pump.push(m_batch);
            return true;
        case Received::Closed:
            m_batch.pop_back();
            pump.push(m_batch);
            return false;
        case Received::Failed:
            item.kind = AdapterRead::Kind::Failed;
            item.failure = m_kind + QStringLiteral(" RX: ") + failure;
            pump.push(m_batch);
            // A failure the driver repeats never pins a core.
            return pump.pause(std::chrono::milliseconds(10));
        }
    }
}
