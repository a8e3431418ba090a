#include "uds/ParameterSession.h"

#include "bus/CANClient.h"
#include "core/DebugPrinting.h"
#include "uds/DIDParameterData.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"

namespace {

const DebugPrinting debug_print(false);

constexpr quint8 READ_REQUEST = 0x22;
constexpr quint8 WRITE_REQUEST = 0x2E;
constexpr quint8 READ_RESPONSE = 0x62;
constexpr quint8 WRITE_RESPONSE = 0x6E;

quint16 didOf(const QByteArray& payload)
{
    return quint16(quint8(payload[1]) << 8 | quint8(payload[2]));
}

} // namespace

QString ParameterSession::Outcome::text() const
{
    switch (kind) {
    case Kind::Positive:
        return QStringLiteral("NO ERRORS");
    case Kind::Negative:
        return responseCodeText(nrc);
    case Kind::UnknownPositive:
        return QStringLiteral("Unknown positive response");
    case Kind::TimeOut:
        return QStringLiteral("TIME OUT");
    case Kind::NotSent:
        return sendError;
    case Kind::NoTarget:
        return QStringLiteral("No controller to send to");
    case Kind::Stopped:
        return QStringLiteral("Stopped");
    }
    return QString();
}

ParameterSession::ParameterSession(CANClient& client)
    : ParameterSession(client, Timing {})
{
}

ParameterSession::ParameterSession(CANClient& client, Timing timing)
    : m_client(client)
    , m_timing(timing)
{
}

void ParameterSession::stop()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_sending.store(false);
    if (m_current)
        m_current->wake();
}

QByteArray ParameterSession::readFrame(quint16 did)
{
    QByteArray payload;
    payload.append(char(3)).append(char(READ_REQUEST)).append(char(did >> 8)).append(char(did & 0xFF));
    return fill_bytes(payload);
}

QByteArray ParameterSession::textFlowControl()
{
    // Continue to send, block size 0, separation time 20 ms, filled with 0x00.
    return IsoTp::flowControlFrame(0, 0x14, '\0');
}

std::vector<QByteArray> ParameterSession::writeFrames(const Request& request, const QByteArray& value)
{
    QByteArray payload;
    payload.append(char(WRITE_REQUEST)).append(char(request.did >> 8)).append(char(request.did & 0xFF));
    payload.append(value);
    if (request.kind == DM19)
        // The text write's last frame ends in 0x00.
        return IsoTp::segment(payload, '\0');
    return IsoTp::segment(payload);
}

UdsRequest ParameterSession::requestOf(const Request& request, quint8 sid, const QByteArray& value)
{
    UdsRequest r;
    r.payload.append(char(sid)).append(char(request.did >> 8)).append(char(request.did & 0xFF));
    r.payload.append(value);
    if (request.kind == DM19 && sid == WRITE_REQUEST)
        r.pad = '\0'; // the text write's last frame ends in 0x00
    const quint16 did = request.did;
    // Replies name the identifier; a positive reply of the other parameter
    // service for it ends the wait as an unknown positive reply.
    r.matches = [did](const QByteArray& p) { return p.size() >= 3 && didOf(p) == did; };
    r.alsoFinal = [did](const QByteArray& p) {
        return p.size() >= 3 && (quint8(p[0]) == READ_RESPONSE || quint8(p[0]) == WRITE_RESPONSE)
            && didOf(p) == did;
    };
    return r;
}

ParameterSession::Outcome ParameterSession::exchange(UdsRequest request, const std::vector<quint8>& targets)
{
    UdsLinkPort port(m_client);
    UdsExchange ex(port, std::move(request), targets, m_sending);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = &ex;
    }
    const UdsResult r = UdsExchange::summary(ex.run());
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = nullptr;
    }
    Outcome out;
    out.source = r.target;
    switch (r.kind) {
    case UdsResult::Kind::Positive:
        out.kind = Outcome::Kind::Positive;
        if (quint8(r.payload.at(0)) == READ_RESPONSE)
            out.value = r.payload.mid(3);
        break;
    case UdsResult::Kind::Negative:
        out.kind = Outcome::Kind::Negative;
        out.nrc = r.nrc;
        break;
    case UdsResult::Kind::Other:
        out.kind = Outcome::Kind::UnknownPositive;
        break;
    case UdsResult::Kind::TimeOut:
    case UdsResult::Kind::Broken:
    case UdsResult::Kind::Malformed: // not asked for
        out.kind = Outcome::Kind::TimeOut;
        break;
    case UdsResult::Kind::NotSent:
        out.kind = Outcome::Kind::NotSent;
        out.sent = r.sent;
        out.sendError = r.sendError;
        debug_print.debug(QStringLiteral("Failed to send ") + r.sendError);
        break;
    case UdsResult::Kind::Overflow:
        out.kind = Outcome::Kind::NotSent;
        out.sendError = QStringLiteral("The controller cannot take the value (flow control overflow)");
        break;
    case UdsResult::Kind::Stopped:
        out.kind = Outcome::Kind::Stopped;
        break;
    }
    return out;
}

ParameterSession::Outcome ParameterSession::read(const Request& request, const std::vector<quint8>& targets,
    std::optional<std::chrono::milliseconds> timeout)
{
    std::lock_guard<std::mutex> one(m_exchangeLock);
    Outcome out;
    if (targets.empty()) {
        out.kind = Outcome::Kind::NoTarget;
        return out;
    }
    if (!m_sending.load()) {
        out.kind = Outcome::Kind::Stopped;
        return out;
    }
    UdsRequest r = requestOf(request, READ_REQUEST);
    if (request.kind == DM19) {
        // Per target: the flow control a fixed time after the request, the
        // wait from after it.
        r.timeout = timeout.value_or(m_timing.textReadTimeout);
        r.replyFlowControl = UdsRequest::ReplyFlowControl { textFlowControl(), m_timing.readSleep,
            m_timing.flowControlGrace, true };
        for (quint8 target : targets) {
            out = exchange(r, { target });
            if (out.kind != Outcome::Kind::TimeOut)
                return out;
        }
        return out;
    }
    // Every target in turn, a pause between them; the wait runs from the
    // last send, and the first decisive reply ends it.
    r.timeout = timeout.value_or(m_timing.readTimeout);
    r.targetPause = m_timing.readSleep;
    return exchange(r, targets);
}

ParameterSession::Outcome ParameterSession::write(const Request& request, const QByteArray& value,
    const std::vector<quint8>& targets, std::optional<std::chrono::milliseconds> timeout)
{
    std::lock_guard<std::mutex> one(m_exchangeLock);
    Outcome out;
    if (targets.empty()) {
        out.kind = Outcome::Kind::NoTarget;
        return out;
    }
    if (!m_sending.load()) {
        out.kind = Outcome::Kind::Stopped;
        return out;
    }
    if (request.kind != DM19 && writeFrames(request, value).size() != 1) {
        // Only the text DID is written in several frames.
        out.kind = Outcome::Kind::NotSent;
        out.sendError = DIDValue::UNSUPPORTED_SIZE;
        return out;
    }
    UdsRequest r = requestOf(request, WRITE_REQUEST, value);
    r.timeout = timeout.value_or(m_timing.writeTimeout);
    if (request.kind != DM19) {
        // A pause after each target's request, the last one's too.
        r.targetPause = m_timing.writeSleep;
        r.pauseAfterLast = true;
    }
    // The text write: per target, the first frame and the consecutive
    // frames as its flow controls release them; then the wait.
    return exchange(r, targets);
}
