// UDS replies as the tools read them: frames (8 bytes each) through the
// ISO 15765-2 reassembly; a completed message has exactly the length its
// first frame announced, decodes or is refused with a reason, and every
// response code has a text. Each reply payload is also
// - classified for a request service (the input's last byte) consistently
//   with its bytes: positive exactly for the request's positive reply,
//   pending exactly for 7F SID 78, a text for every negative or short one;
// - read as a DID value of each kind: a plain number of 1 to 4 bytes writes
//   back to the same bytes, a boolean is 0 or 2, a text has no control
//   character and fits the 16 bytes it came in;
// - shown as a bytes literal that reads back as those bytes.
// The flow controls among the frames drive the sending of a segmented
// request: every frame goes out once and in order, no block is longer than
// the receiver allowed, and nothing goes after an overflow.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "uds/DIDParameterData.h"
#include "uds/UdsFrames.h"

#include <map>

namespace {

// A bytes literal as byteString writes it, read back; nothing when it is
// not one.
std::optional<QByteArray> readByteString(const QString& text)
{
    if (text.size() < 3 || text[0] != QLatin1Char('b'))
        return std::nullopt;
    const QChar quote = text[1];
    if ((quote != QLatin1Char('\'') && quote != QLatin1Char('"')) || text.back() != quote)
        return std::nullopt;
    QByteArray out;
    for (int i = 2; i < text.size() - 1; ++i) {
        const ushort c = text[i].unicode();
        if (c < 0x20 || c > 0x7E || text[i] == quote)
            return std::nullopt;
        if (c != '\\') {
            out.append(char(c));
            continue;
        }
        if (++i >= text.size() - 1)
            return std::nullopt;
        const QChar e = text[i];
        if (e == QLatin1Char('\\') || e == quote)
            out.append(char(e.unicode()));
        else if (e == QLatin1Char('t'))
            out.append('\t');
        else if (e == QLatin1Char('n'))
            out.append('\n');
        else if (e == QLatin1Char('r'))
            out.append('\r');
        else if (e == QLatin1Char('x') && i + 2 < text.size() - 1) {
            bool ok = false;
            out.append(char(text.mid(i + 1, 2).toUInt(&ok, 16)));
            if (!ok)
                return std::nullopt;
            i += 2;
        } else
            return std::nullopt;
    }
    return out;
}

void checkPayload(const QByteArray& payload, quint8 requestSid)
{
    QString why;
    if (!UdsReply::decode(payload, &why))
        FUZZ_CHECK(!why.isEmpty());

    const UdsOutcome o = classifyReply(payload, requestSid);
    using Kind = UdsOutcome::Kind;
    const bool negative = !payload.isEmpty() && quint8(payload[0]) == UdsService::NegativeResponse;
    if (payload.isEmpty() || (negative && payload.size() < 3)) {
        FUZZ_CHECK(o.kind == Kind::Truncated && !o.text().isEmpty());
    } else if (negative) {
        const bool ours = quint8(payload[1]) == requestSid;
        FUZZ_CHECK(o.nrc == quint8(payload[2]));
        FUZZ_CHECK(o.kind
            == (!ours                               ? Kind::WrongService
                    : o.nrc == NRC_RESPONSE_PENDING ? Kind::Pending
                                                    : Kind::Negative));
        if (ours)
            FUZZ_CHECK(o.text() == responseCodeText(o.nrc));
    } else if (o.kind == Kind::Truncated) {
        FUZZ_CHECK(!o.reply && !o.text().isEmpty());
    } else {
        FUZZ_CHECK(o.reply && o.reply->sid == quint8(payload[0]));
        FUZZ_CHECK((o.kind == Kind::Positive) == (quint8(payload[0]) == quint8(requestSid + 0x40)));
        FUZZ_CHECK(o.kind == Kind::Positive || o.kind == Kind::WrongService);
    }

    // The value record of a ReadDataByIdentifier reply, as each kind reads it.
    const QByteArray record = payload.mid(3);
    for (int n = 1; n <= MAX_SINGLE_FRAME_VALUE && n <= record.size(); ++n) {
        const QByteArray value = record.left(n);
        const double shown = DIDValue::decodeNumber(value, std::nullopt, std::nullopt);
        FUZZ_CHECK(DIDValue::encodeNumber(shown, n, std::nullopt, std::nullopt) == value);
        const double state = DIDValue::decode(BOOLEAN, value, std::nullopt, std::nullopt).toDouble();
        FUZZ_CHECK(state == TOGGLE_OFF || state == TOGGLE_ON);
    }
    const QString text = DIDValue::decodeText(record.left(DM19_SIZE));
    for (const QChar c : text)
        FUZZ_CHECK(c.category() != QChar::Other_Control && !c.isNull());
    FUZZ_CHECK(DIDValue::encodeText(text).has_value());

    FUZZ_CHECK(readByteString(byteString(payload)) == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const quint8 requestSid = size > 0 ? data[size - 1] : 0;
    IsoTp::Reassembler r;
    // A segmented request of the tool (its length from the first two input
    // bytes), sent as the flow controls among the frames allow.
    const int requestLength = size >= 2 ? 8 + ((data[0] << 8 | data[1]) % 600) : 100;
    // The frames of each length are made once: their making is not under test here.
    static std::map<int, std::vector<QByteArray>> framesOfLength;
    auto made = framesOfLength.find(requestLength);
    if (made == framesOfLength.end())
        made = framesOfLength.emplace(requestLength, IsoTp::segment(QByteArray(requestLength, 'r'))).first;
    const std::vector<QByteArray>& requestFrames = made->second;
    IsoTp::ConsecutiveSender sender(requestFrames);
    size_t released = 1; // the first frame
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const QByteArray frame(reinterpret_cast<const char*>(data + at), 8);
        const auto result = r.onFrame(frame);
        if (result == IsoTp::Reassembler::Result::Complete) {
            FUZZ_CHECK(r.payload().size() == r.expectedLength());
            checkPayload(r.payload(), requestSid);
            r.clear();
        }
        if (IsoTp::frameType(frame) == IsoTp::FrameType::Single) {
            QString why;
            if (const auto payload = IsoTp::singleFramePayload(frame, &why)) {
                FUZZ_CHECK(payload->size() == (quint8(frame[0]) & 0x0F));
                checkPayload(*payload, requestSid);
            } else {
                FUZZ_CHECK(!why.isEmpty());
            }
        }
        if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl) {
            if (const auto fc = IsoTp::parseFlowControl(frame)) {
                FUZZ_CHECK(fc->separation <= std::chrono::milliseconds(127));
                FUZZ_CHECK(fc->blockSize == quint8(frame[1]));
                const bool wasDone = sender.finished() || sender.aborted();
                const std::vector<QByteArray> out = sender.onFlowControl(*fc);
                if (wasDone || fc->status != IsoTp::FlowStatus::ContinueToSend)
                    FUZZ_CHECK(out.empty());
                if (fc->blockSize != 0)
                    FUZZ_CHECK(out.size() <= fc->blockSize);
                for (const QByteArray& f : out)
                    FUZZ_CHECK(released < requestFrames.size() && f == requestFrames[released++]);
                if (fc->status == IsoTp::FlowStatus::Overflow && !wasDone)
                    FUZZ_CHECK(sender.aborted());
            } else {
                FUZZ_CHECK((quint8(frame[0]) & 0x0F) > 2);
            }
        }
    }
    FUZZ_CHECK(sender.finished() == (released == requestFrames.size()));
    if (size > 0)
        FUZZ_CHECK(!responseCodeText(data[0]).isEmpty());
    return 0;
}
