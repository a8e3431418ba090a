#include "uds/UdsFrames.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace {

quint8 at(const QByteArray& b, int i)
{
    return quint8(b.at(i));
}

struct CodeText {
    quint8 code;
    const char* text;
};

// ISO 14229-1 negative response codes.
constexpr std::array<CodeText, 60> kResponseCodes { {
    { 0x00, "Positive Response" },
    { 0x10, "General Reject" },
    { 0x11, "Service Not Supported" },
    { 0x12, "Sub-Function Not Supported" },
    { 0x13, "Incorrect Message Length Or Invalid Format" },
    { 0x14, "Response Too Long" },
    { 0x21, "Busy - Repeat Request" },
    { 0x22, "Conditions Not Correct" },
    { 0x24, "Request Sequence Error" },
    { 0x25, "No Response From Subnet Component" },
    { 0x26, "Failure Prevents Execution Of Requested Action" },
    { 0x31, "Request Out Of Range" },
    { 0x33, "Security Access Denied" },
    { 0x34, "Authentication Required" },
    { 0x35, "Invalid Key" },
    { 0x36, "Exceed Number Of Attempts" },
    { 0x37, "Required Time Delay Not Expired" },
    { 0x38, "Secure Data Transmission Required" },
    { 0x39, "Secure Data Transmission Not Allowed" },
    { 0x3A, "Secure Data Verification Failed" },
    { 0x50, "Certificate verification failed - Invalid Time Period" },
    { 0x51, "Certificate verification failed - Invalid Signature" },
    { 0x52, "Certificate verification failed - Invalid Chain of Trust" },
    { 0x53, "Certificate verification failed - Invalid Type" },
    { 0x54, "Certificate verification failed - Invalid Format" },
    { 0x55, "Certificate verification failed - Invalid Content" },
    { 0x56, "Certificate verification failed - Invalid Scope" },
    { 0x57, "Certificate verification failed - Invalid Certificate (revoked)" },
    { 0x58, "Ownership verification failed" },
    { 0x59, "Challenge calculation failed" },
    { 0x5A, "Setting Access Rights failed" },
    { 0x5B, "Session key creation/derivation failed" },
    { 0x5C, "Configuration data usage failed" },
    { 0x5D, "De-Authentication failed" },
    { 0x70, "Upload/Download Not Accepted" },
    { 0x71, "Transfer Data Suspended" },
    { 0x72, "General Programming Failure" },
    { 0x73, "Wrong Block Sequence Counter" },
    { 0x78, "Request Correctly Received - Response Pending" },
    { 0x7E, "Sub-Function Not Supported In Active Session" },
    { 0x7F, "Service Not Supported In Active Session" },
    { 0x81, "RPM Too High" },
    { 0x82, "RPM Too Low" },
    { 0x83, "Engine Is Running" },
    { 0x84, "Engine Is Not Running" },
    { 0x85, "Engine Run Time Too Low" },
    { 0x86, "Temperature Too High" },
    { 0x87, "Temperature Too Low" },
    { 0x88, "Vehicle Speed Too High" },
    { 0x89, "Vehicle Speed Too Low" },
    { 0x8A, "Throttle/Pedal Too High" },
    { 0x8B, "Throttle/Pedal Too Low" },
    { 0x8C, "Transmission Range Not In Neutral" },
    { 0x8D, "Transmission Range Not In Gear" },
    { 0x8F, "Brake Switch(es) Not Closed (Brake Pedal not pressed or not applied)" },
    { 0x90, "Shifter Lever Not In Park" },
    { 0x91, "Torque Converter Clutch Locked" },
    { 0x92, "Voltage Too High" },
    { 0x93, "Voltage Too Low" },
    { 0x94, "Resource Temporarily Not Available" },
} };

QString tooShort(quint8 sid)
{
    return QStringLiteral("reply 0x%1 too short").arg(sid, 2, 16, QLatin1Char('0'));
}

} // namespace

QByteArray fill_bytes(QByteArray msg, int LENGTH, char stuff)
{
    if (msg.size() < LENGTH)
        msg.append(LENGTH - msg.size(), stuff);
    return msg;
}

QString responseCodeText(int nrc)
{
    for (const CodeText& c : kResponseCodes)
        if (c.code == nrc)
            return QString::fromLatin1(c.text);
    if (nrc >= 0x95 && nrc <= 0xEF)
        return QStringLiteral("Reserved For Specific Conditions Not Correct");
    if (nrc >= 0xF0 && nrc <= 0xFE)
        return QStringLiteral("Conditions Not Correct: Vehicle Manufacturer Specific");
    return QStringLiteral("ISO/SAE Reserved");
}

QString byteString(const QByteArray& bytes)
{
    const bool dq = bytes.contains('\'') && !bytes.contains('"');
    const char quote = dq ? '"' : '\'';
    QString out;
    out.reserve(3 + 4 * bytes.size());
    out += QLatin1Char('b');
    out += QLatin1Char(quote);
    for (char ch : bytes) {
        const quint8 c = quint8(ch);
        if (c == '\\')
            out += QStringLiteral("\\\\");
        else if (c == quint8(quote)) {
            out += QLatin1Char('\\');
            out += QLatin1Char(quote);
        } else if (c == '\t')
            out += QStringLiteral("\\t");
        else if (c == '\n')
            out += QStringLiteral("\\n");
        else if (c == '\r')
            out += QStringLiteral("\\r");
        else if (c >= 0x20 && c <= 0x7E)
            out += QLatin1Char(char(c));
        else {
            static const char digits[] = "0123456789abcdef";
            out += QLatin1String("\\x");
            out += QLatin1Char(digits[c >> 4]);
            out += QLatin1Char(digits[c & 0x0F]);
        }
    }
    out += QLatin1Char(quote);
    return out;
}

namespace IsoTp {

FrameType frameType(const QByteArray& frame)
{
    if (frame.isEmpty())
        return FrameType::Invalid;
    switch (at(frame, 0) >> 4) {
    case 0:
        return FrameType::Single;
    case 1:
        return FrameType::First;
    case 2:
        return FrameType::Consecutive;
    case 3:
        return FrameType::FlowControl;
    default:
        return FrameType::Invalid;
    }
}

quint8 consecutiveByte(int n)
{
    return quint8(0x20 | (n & 0x0F));
}

std::optional<QByteArray> singleFrame(const QByteArray& payload, char pad)
{
    if (payload.isEmpty() || payload.size() > 7)
        return std::nullopt;
    return fill_bytes(char(payload.size()) + payload, UDS_FRAME_LENGTH, pad);
}

std::vector<QByteArray> segment(const QByteArray& payload, char pad)
{
    std::vector<QByteArray> frames;
    if (payload.isEmpty() || payload.size() > ISO_TP_MAX_LENGTH)
        return frames;
    if (auto single = singleFrame(payload, pad)) {
        frames.push_back(*single);
        return frames;
    }
    QByteArray first;
    first.append(char(0x10 | (payload.size() >> 8)));
    first.append(char(payload.size() & 0xFF));
    first.append(payload.left(6));
    frames.push_back(first);
    int n = 1;
    for (int offset = 6; offset < payload.size(); offset += 7, ++n)
        frames.push_back(
            fill_bytes(char(consecutiveByte(n)) + payload.mid(offset, 7), UDS_FRAME_LENGTH, pad));
    return frames;
}

QByteArray flowControlFrame(quint8 blockSize, quint8 stMin, char pad, FlowStatus status)
{
    QByteArray f;
    f.append(char(0x30 | quint8(status)));
    f.append(char(blockSize));
    f.append(char(stMin));
    return fill_bytes(f, UDS_FRAME_LENGTH, pad);
}

std::chrono::microseconds separationTime(quint8 stMin)
{
    if (stMin <= 0x7F)
        return std::chrono::milliseconds(stMin);
    if (stMin >= 0xF1 && stMin <= 0xF9)
        return std::chrono::microseconds(100 * (stMin - 0xF0));
    return std::chrono::milliseconds(0x7F);
}

std::optional<FlowControl> parseFlowControl(const QByteArray& frame)
{
    if (frameType(frame) != FrameType::FlowControl || frame.size() < 3)
        return std::nullopt;
    const quint8 status = at(frame, 0) & 0x0F;
    if (status > quint8(FlowStatus::Overflow))
        return std::nullopt;
    return FlowControl { FlowStatus(status), at(frame, 1), separationTime(at(frame, 2)) };
}

std::optional<QByteArray> singleFramePayload(const QByteArray& frame, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (frameType(frame) != FrameType::Single)
        return fail(QStringLiteral("not a single frame"));
    const int length = at(frame, 0) & 0x0F;
    if (length == 0 || length > 7)
        return fail(QStringLiteral("invalid single-frame length %1").arg(length));
    if (frame.size() < 1 + length)
        return fail(QStringLiteral("frame shorter than its length %1").arg(length));
    return frame.mid(1, length);
}

ConsecutiveSender::ConsecutiveSender(std::vector<QByteArray> frames)
    : m_frames(std::move(frames))
{
    if (m_frames.empty())
        m_frames.emplace_back();
}

std::vector<QByteArray> ConsecutiveSender::onFlowControl(const FlowControl& fc)
{
    std::vector<QByteArray> out;
    if (m_aborted || finished())
        return out;
    if (fc.status == FlowStatus::Overflow) {
        m_aborted = true;
        return out;
    }
    if (fc.status == FlowStatus::Wait)
        return out;
    m_separation = fc.separation;
    const std::size_t count = fc.blockSize == 0
        ? m_frames.size() - m_next
        : std::min<std::size_t>(fc.blockSize, m_frames.size() - m_next);
    out.assign(m_frames.begin() + long(m_next), m_frames.begin() + long(m_next + count));
    m_next += count;
    return out;
}

ConsecutiveSender::~ConsecutiveSender()
{
    // A request may carry a key: its bytes do not outlive the send.
    for (QByteArray& f : m_frames)
        if (!f.isEmpty()) {
            f.detach();
            OPENSSL_cleanse(f.data(), size_t(f.size()));
        }
}

void ConsecutiveSender::firstFrameSent(Clock::time_point)
{
    m_awaiting = !m_aborted && !finished();
    m_blockLeft = 0;
}

bool ConsecutiveSender::takeFlowControl(const FlowControl& fc, Clock::time_point at)
{
    if (!awaitingFlowControl())
        return false;
    switch (fc.status) {
    case FlowStatus::Overflow:
        m_aborted = true;
        m_awaiting = false;
        return true;
    case FlowStatus::Wait:
        return true; // still waiting for the flow control that continues
    case FlowStatus::ContinueToSend:
        break;
    }
    m_awaiting = false;
    m_separation = fc.separation;
    m_unlimited = fc.blockSize == 0;
    m_blockLeft = m_unlimited ? m_frames.size() - m_next
                              : std::min<std::size_t>(fc.blockSize, m_frames.size() - m_next);
    m_released = at;
    return true;
}

std::optional<ConsecutiveSender::Clock::time_point> ConsecutiveSender::nextDue() const
{
    if (m_aborted || finished() || m_awaiting || m_blockLeft == 0)
        return std::nullopt;
    // The separation holds between any two consecutive frames, across the
    // end of a block too.
    if (m_lastSent)
        return std::max(m_released, *m_lastSent + m_separation);
    return m_released;
}

std::optional<QByteArray> ConsecutiveSender::takeDue(Clock::time_point now)
{
    const auto due = nextDue();
    if (!due || now < *due)
        return std::nullopt;
    QByteArray frame = std::move(m_frames[m_next]);
    m_frames[m_next] = QByteArray();
    ++m_next;
    --m_blockLeft;
    // Until frameSent says otherwise, the frame counts as sent now.
    m_lastSent = now;
    if (m_blockLeft == 0 && !finished())
        m_awaiting = true; // the block is done: the next flow control decides
    return frame;
}

void ConsecutiveSender::frameSent(Clock::time_point at)
{
    if (!m_lastSent || at > *m_lastSent)
        m_lastSent = at;
}

Reassembler::Result Reassembler::onFrame(const QByteArray& frame)
{
    switch (frameType(frame)) {
    case FrameType::First: {
        if (frame.size() < UDS_FRAME_LENGTH)
            return Result::Ignored;
        const int length = ((at(frame, 0) & 0x0F) << 8) | at(frame, 1);
        if (length < 8)
            return Result::Ignored;
        clear();
        m_expected = length;
        m_payload = frame.mid(2, 6);
        m_nextSequence = 1;
        return Result::Started;
    }
    case FrameType::Consecutive: {
        if (!inProgress())
            return Result::Ignored;
        if ((at(frame, 0) & 0x0F) != (m_nextSequence & 0x0F)) {
            clear();
            return Result::SequenceError;
        }
        m_payload.append(frame.mid(1, std::min(7, m_expected - m_payload.size())));
        ++m_nextSequence;
        return m_payload.size() >= m_expected ? Result::Complete : Result::Progress;
    }
    default:
        return Result::Ignored;
    }
}

void Reassembler::clear()
{
    if (!m_payload.isEmpty())
        OPENSSL_cleanse(m_payload.data(), size_t(m_payload.size()));
    m_payload.clear();
    m_expected = 0;
    m_nextSequence = 1;
}

bool BlindFlowControl::onFixedTime()
{
    if (m_sent)
        return false;
    m_sent = true;
    m_sentAfterFirst = m_firstSeen;
    return true;
}

BlindFlowControl::Action BlindFlowControl::onFirstFrame()
{
    if (m_firstSeen)
        return Action::Nothing;
    m_firstSeen = true;
    if (!m_sent) {
        m_sent = true;
        m_sentAfterFirst = true;
        return Action::SendNow;
    }
    return Action::CheckLater;
}

bool BlindFlowControl::onCheck()
{
    if (m_taken || m_sentAfterFirst || !m_firstSeen)
        return false;
    m_sentAfterFirst = true;
    return true;
}

} // namespace IsoTp

quint16 UdsReply::p2ServerMax() const
{
    return data.size() >= 2 ? quint16(at(data, 0) << 8 | at(data, 1)) : 0;
}

quint16 UdsReply::p2StarServerMax() const
{
    return data.size() >= 4 ? quint16(at(data, 2) << 8 | at(data, 3)) : 0;
}

std::optional<UdsReply> UdsReply::decode(const QByteArray& payload, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (payload.isEmpty())
        return fail(QStringLiteral("empty reply"));
    UdsReply r;
    r.sid = at(payload, 0);
    const int n = payload.size();
    switch (r.sid) {
    case 0x50:
        if (n < 6)
            return fail(tooShort(r.sid));
        r.subFunction = at(payload, 1);
        r.data = payload.mid(2, 4);
        break;
    case 0x51:
    case 0x7E:
        if (n < 2)
            return fail(tooShort(r.sid));
        r.subFunction = at(payload, 1);
        break;
    case 0x62:
    case 0x6E:
        if (n < 3)
            return fail(tooShort(r.sid));
        r.did = quint16(at(payload, 1) << 8 | at(payload, 2));
        if (r.sid == 0x62)
            r.data = payload.mid(3);
        break;
    case 0x67:
    case 0x74:
    case 0x76:
        if (n < 2)
            return fail(tooShort(r.sid));
        r.subFunction = at(payload, 1);
        r.data = payload.mid(2);
        break;
    case 0x71:
        if (n < 4)
            return fail(tooShort(r.sid));
        r.subFunction = at(payload, 1);
        r.did = quint16(at(payload, 2) << 8 | at(payload, 3));
        r.data = payload.mid(4);
        break;
    case 0x77:
        r.data = payload.mid(1);
        break;
    default:
        break;
    }
    return r;
}

QString UdsOutcome::text() const
{
    switch (kind) {
    case Kind::Negative:
    case Kind::Pending:
        return responseCodeText(nrc);
    case Kind::Truncated:
        return error;
    default:
        return QString();
    }
}

UdsOutcome classifyReply(const QByteArray& payload, quint8 requestSid)
{
    UdsOutcome o;
    if (payload.isEmpty()) {
        o.error = QStringLiteral("empty reply");
        return o;
    }
    if (at(payload, 0) == UdsService::NegativeResponse) {
        if (payload.size() < 3) {
            o.error = QStringLiteral("negative reply too short");
            return o;
        }
        o.nrc = at(payload, 2);
        if (at(payload, 1) != requestSid)
            o.kind = UdsOutcome::Kind::WrongService;
        else
            o.kind = o.nrc == NRC_RESPONSE_PENDING ? UdsOutcome::Kind::Pending : UdsOutcome::Kind::Negative;
        return o;
    }
    QString error;
    o.reply = UdsReply::decode(payload, &error);
    if (!o.reply) {
        o.error = error;
        return o;
    }
    o.kind = o.reply->sid == quint8(requestSid + UdsService::PositiveOffset) ? UdsOutcome::Kind::Positive
                                                                             : UdsOutcome::Kind::WrongService;
    return o;
}

bool answersService(const QByteArray& payload, quint8 requestSid)
{
    if (payload.isEmpty())
        return false;
    if (at(payload, 0) == UdsService::NegativeResponse)
        return payload.size() >= 2 && at(payload, 1) == requestSid;
    return at(payload, 0) == quint8(requestSid + UdsService::PositiveOffset);
}
