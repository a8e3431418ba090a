#include "uds/HistogramSession.h"

#include "bus/CANClient.h"
#include "core/DebugPrinting.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"

#include <algorithm>

namespace {

const DebugPrinting debug_print(true);

} // namespace

HistogramSession::HistogramSession(CANClient& client, std::vector<quint8> targets)
    : HistogramSession(client, std::move(targets), Timing {})
{
}

HistogramSession::HistogramSession(CANClient& client, std::vector<quint8> targets, Timing timing)
    : m_ownPort(std::make_unique<UdsLinkPort>(client))
    , m_port(*m_ownPort)
    , m_timer(UdsTimer::steady())
    , m_targets(std::move(targets))
    , m_timing(timing)
{
}

HistogramSession::HistogramSession(UdsPort& port, UdsTimer& timer, std::vector<quint8> targets, Timing timing)
    : m_port(port)
    , m_timer(timer)
    , m_targets(std::move(targets))
    , m_timing(timing)
{
}

HistogramSession::~HistogramSession() = default;

void HistogramSession::stop()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_sending.store(false);
    for (UdsExchange* e : m_exchanges)
        e->wake();
}

std::vector<UdsResult> HistogramSession::exchange(UdsRequest request, quint8 target)
{
    UdsExchange ex(m_port, std::move(request), { target }, m_sending, m_timer);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_exchanges.push_back(&ex);
    }
    std::vector<UdsResult> results = ex.run();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_exchanges.erase(std::remove(m_exchanges.begin(), m_exchanges.end(), &ex), m_exchanges.end());
    }
    return results;
}

HistogramSession::ReadOutcome HistogramSession::read(int did)
{
    ReadOutcome best;
    for (quint8 target : m_targets) {
        if (!m_sending.load()) {
            best.kind = ReadOutcome::Kind::Stopped;
            return best;
        }
        ReadOutcome one = readFrom(target, did);
        const bool decisive
            = one.kind == ReadOutcome::Kind::Complete || one.kind == ReadOutcome::Kind::Refused;
        const bool bestDecisive
            = best.kind == ReadOutcome::Kind::Complete || best.kind == ReadOutcome::Kind::Refused;
        if (decisive || !bestDecisive)
            best = one;
        if (one.kind == ReadOutcome::Kind::Stopped)
            return one;
    }
    return best;
}

namespace {

// A reply of the identifier `did` (62/6E DH DL ...), with `least` bytes at least.
std::function<bool(const QByteArray&)> ofIdentifier(int did, int least)
{
    return [did, least](const QByteArray& p) {
        return p.size() >= least && quint8(p[1]) == quint8((did >> 8) & 0xFF)
            && quint8(p[2]) == quint8(did & 0xFF);
    };
}

} // namespace

HistogramSession::ReadOutcome HistogramSession::readFrom(quint8 target, int did)
{
    // The flow control 20 ms after the request, and once more when the
    // first frame came after it and no consecutive frame follows; the
    // reply only from the target, of the service, identifier and sequence
    // (out of sequence ends the read); a response pending gives the final
    // reply the longer wait.
    UdsRequest request;
    request.payload.append(char(UdsService::ReadDataByIdentifier))
        .append(char((did >> 8) & 0xFF))
        .append(char(did & 0xFF));
    request.timeout = m_timing.respondTimeout;
    request.matches = ofIdentifier(did, 4); // a positive reply carries a data byte at least
    request.replyFlowControl = UdsRequest::ReplyFlowControl { Histogram::readFlowControl(),
        m_timing.readSleep, m_timing.flowControlGrace, false };
    request.pendingTimeout = m_timing.pendingTimeout;
    request.brokenEnds = true;
    const UdsResult r = exchange(request, target).front();

    ReadOutcome out;
    out.target = target;
    const int received = std::max(0, r.received - 3); // the record's bytes, after 62 DH DL
    switch (r.kind) {
    case UdsResult::Kind::Positive:
        out.kind = ReadOutcome::Kind::Complete;
        out.record = r.payload.mid(3);
        break;
    case UdsResult::Kind::Negative:
        out.kind = ReadOutcome::Kind::Refused;
        out.nrc = r.nrc;
        break;
    case UdsResult::Kind::Broken:
        out.kind = ReadOutcome::Kind::Partial;
        out.received = received;
        break;
    case UdsResult::Kind::TimeOut:
    case UdsResult::Kind::Other:
    case UdsResult::Kind::Overflow:
    case UdsResult::Kind::Malformed: // not asked for
        out.kind = received > 0 ? ReadOutcome::Kind::Partial : ReadOutcome::Kind::NoReply;
        out.received = received;
        break;
    case UdsResult::Kind::NotSent:
        debug_print.debug(QStringLiteral("Failed to send ") + r.sendError);
        out.kind = ReadOutcome::Kind::NotSent;
        out.sent = r.sent;
        out.sendError = r.sendError;
        break;
    case UdsResult::Kind::Stopped:
        out.kind = ReadOutcome::Kind::Stopped;
        break;
    }
    return out;
}

HistogramSession::ResetOutcome HistogramSession::reset(int did)
{
    ResetOutcome best;
    for (quint8 target : m_targets) {
        if (!m_sending.load()) {
            best.kind = ResetOutcome::Kind::Stopped;
            return best;
        }
        ResetOutcome one = resetOn(target, did);
        if (best.kind != ResetOutcome::Kind::Refused)
            best = one;
    }
    return best;
}

HistogramSession::ResetOutcome HistogramSession::resetOn(quint8 target, int did)
{
    // The frames of the reset 5 ms apart, without waiting for the
    // controller's flow control.
    UdsRequest request;
    request.frames = Histogram::getUDSResetMsg(did);
    request.framePause = m_timing.writeSleep;
    request.timeout = m_timing.respondTimeout;
    request.matches = ofIdentifier(did, 3);
    request.pendingTimeout = m_timing.pendingTimeout;
    const UdsResult r = exchange(request, target).front();

    ResetOutcome out;
    switch (r.kind) {
    case UdsResult::Kind::Positive:
        out.kind = ResetOutcome::Kind::Accepted;
        break;
    case UdsResult::Kind::Negative:
        out.kind = ResetOutcome::Kind::Refused;
        out.nrc = r.nrc;
        break;
    case UdsResult::Kind::NotSent:
        debug_print.debug(QStringLiteral("Failed to send ") + r.sendError);
        out.kind = ResetOutcome::Kind::NotSent;
        out.sent = r.sent;
        out.sendError = r.sendError;
        break;
    case UdsResult::Kind::Stopped:
        out.kind = ResetOutcome::Kind::Stopped;
        break;
    case UdsResult::Kind::TimeOut:
    case UdsResult::Kind::Other:
    case UdsResult::Kind::Overflow:
    case UdsResult::Kind::Broken:
    case UdsResult::Kind::Malformed: // not asked for
        out.kind = ResetOutcome::Kind::NoReply;
        break;
    }
    return out;
}
