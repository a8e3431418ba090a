// The UDS tools' ISO 15765-2 frames and ISO 14229-1 reply decoding, as
// tables: single, first and consecutive frames with the sequence wrap, flow
// control with block size and separation time, padding, the payload decode
// by service, negative replies with every response-code text, truncated
// replies, replies of another service and replies from an address that is
// not waited for.

#include "uds/UdsFrames.h"
#include "Log.h"
#include "TestSupport.h"
#include "adapters/RP1210Support.h"
#include "bus/CANClientHelper.h"
#include "uds/SecurityAccessKey.h"
#include "uds/UdsLink.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(UdsFrames, FillBytesPadsToEightWith0x55AndLeavesLongMessages)
{
    EXPECT_EQ(fill_bytes(QByteArray()), hex("5555555555555555"));
    EXPECT_EQ(fill_bytes(hex("023E00")), hex("023E005555555555"));
    EXPECT_EQ(fill_bytes(hex("0102030405060708")), hex("0102030405060708"));
    EXPECT_EQ(fill_bytes(hex("010203040506070809")), hex("010203040506070809"));
    EXPECT_EQ(fill_bytes(hex("30"), 8, 0x00), hex("3000000000000000"));
}

TEST(UdsFrames, SingleFramesCarryOneToSevenBytes)
{
    struct Case {
        const char* payload;
        const char* frame; // empty: no single frame
    };
    const Case cases[] = {
        { "3E00", "023E005555555555" },
        { "22F186", "0322F18655555555" },
        { "1003", "0210035555555555" },
        { "2701", "0227015555555555" },
        { "11", "0111555555555555" },
        { "01020304050607", "0701020304050607" },
        { "", "" },
        { "0102030405060708", "" },
    };
    for (const Case& c : cases) {
        const auto frame = IsoTp::singleFrame(hex(c.payload));
        if (!*c.frame) {
            EXPECT_FALSE(frame) << c.payload;
            continue;
        }
        ASSERT_TRUE(frame) << c.payload;
        EXPECT_EQ(*frame, hex(c.frame)) << c.payload;
        EXPECT_EQ(IsoTp::frameType(*frame), IsoTp::FrameType::Single);
        EXPECT_EQ(IsoTp::singleFramePayload(*frame), hex(c.payload));
    }
}

TEST(UdsFrames, SegmentsTheSecurityAccessKeyIntoFourSevenAndFiveBytes)
{
    QByteArray payload = hex("2702");
    for (int i = 0; i < 16; ++i)
        payload.append(char(0xA0 + i));
    const auto frames = IsoTp::segment(payload);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], hex("10122702A0A1A2A3"));
    EXPECT_EQ(frames[1], hex("21A4A5A6A7A8A9AA"));
    EXPECT_EQ(frames[2], hex("22ABACADAEAF5555"));
    EXPECT_EQ(IsoTp::frameType(frames[0]), IsoTp::FrameType::First);
    EXPECT_EQ(IsoTp::frameType(frames[1]), IsoTp::FrameType::Consecutive);
    // A zero-filled record for a tool whose last frame ends in 0x00.
    EXPECT_EQ(IsoTp::segment(payload, 0x00)[2], hex("22ABACADAEAF0000"));
}

TEST(UdsFrames, SequenceNumbersWrapFromFifteenToZero)
{
    EXPECT_EQ(IsoTp::consecutiveByte(1), 0x21);
    EXPECT_EQ(IsoTp::consecutiveByte(15), 0x2F);
    EXPECT_EQ(IsoTp::consecutiveByte(16), 0x20);
    EXPECT_EQ(IsoTp::consecutiveByte(17), 0x21);
    // A message of 6 + 17 x 7 bytes: seventeen consecutive frames.
    QByteArray payload(6 + 17 * 7, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i);
    const auto frames = IsoTp::segment(payload);
    ASSERT_EQ(frames.size(), 18u);
    EXPECT_EQ(frames[0].left(2), hex("107D"));
    EXPECT_EQ(quint8(frames[15][0]), 0x2F);
    EXPECT_EQ(quint8(frames[16][0]), 0x20);
    EXPECT_EQ(quint8(frames[17][0]), 0x21);
    // The longest length the first frame can say, and one more.
    EXPECT_EQ(IsoTp::segment(QByteArray(4095, 'x'))[0].left(2), hex("1FFF"));
    EXPECT_TRUE(IsoTp::segment(QByteArray(4096, 'x')).empty());
    EXPECT_TRUE(IsoTp::segment(QByteArray()).empty());
    // The reassembly reads them back, across the wrap.
    IsoTp::Reassembler r;
    IsoTp::Reassembler::Result last = IsoTp::Reassembler::Result::Ignored;
    for (const QByteArray& f : frames)
        last = r.onFrame(f);
    EXPECT_EQ(last, IsoTp::Reassembler::Result::Complete);
    EXPECT_EQ(r.payload(), payload);
}

TEST(UdsFrames, ReassemblyStopsAtASequenceError)
{
    IsoTp::Reassembler r;
    EXPECT_EQ(r.onFrame(hex("1012670112345678")), IsoTp::Reassembler::Result::Started);
    EXPECT_EQ(r.onFrame(hex("2200000000000000")), IsoTp::Reassembler::Result::SequenceError);
    EXPECT_FALSE(r.inProgress());
    EXPECT_EQ(r.onFrame(hex("2100000000000000")), IsoTp::Reassembler::Result::Ignored);
    // A short first frame, and one announcing less than eight bytes, start nothing.
    EXPECT_EQ(r.onFrame(hex("10126701")), IsoTp::Reassembler::Result::Ignored);
    EXPECT_EQ(r.onFrame(hex("1007670112345678")), IsoTp::Reassembler::Result::Ignored);
}

TEST(UdsFrames, FlowControlFramesAndTheirReading)
{
    EXPECT_EQ(IsoTp::flowControlFrame(0, 0), hex("3000005555555555"));
    EXPECT_EQ(IsoTp::flowControlFrame(0, 0x14, 0x00), hex("3000140000000000"));
    EXPECT_EQ(IsoTp::flowControlFrame(0, 0x02, 0x00), hex("3000020000000000"));

    struct Case {
        const char* frame;
        bool valid;
        IsoTp::FlowStatus status;
        int blockSize;
        std::chrono::microseconds separation;
    };
    const Case cases[] = {
        { "300000AAAAAAAAAA", true, IsoTp::FlowStatus::ContinueToSend, 0, 0us },
        { "3008140000000000", true, IsoTp::FlowStatus::ContinueToSend, 8, 20000us },
        { "30027F", true, IsoTp::FlowStatus::ContinueToSend, 2, 127000us },
        { "3000F1", true, IsoTp::FlowStatus::ContinueToSend, 0, 100us },
        { "3000F9", true, IsoTp::FlowStatus::ContinueToSend, 0, 900us },
        { "300080", true, IsoTp::FlowStatus::ContinueToSend, 0, 127000us }, // reserved: the longest
        { "3000FA", true, IsoTp::FlowStatus::ContinueToSend, 0, 127000us },
        { "310000", true, IsoTp::FlowStatus::Wait, 0, 0us },
        { "320000", true, IsoTp::FlowStatus::Overflow, 0, 0us },
        { "330000", false, {}, 0, 0us }, // reserved status
        { "3000", false, {}, 0, 0us }, // short
        { "0230000000000000", false, {}, 0, 0us }, // a single frame
    };
    for (const Case& c : cases) {
        const auto fc = IsoTp::parseFlowControl(hex(c.frame));
        ASSERT_EQ(bool(fc), c.valid) << c.frame;
        if (!fc)
            continue;
        EXPECT_EQ(fc->status, c.status) << c.frame;
        EXPECT_EQ(fc->blockSize, c.blockSize) << c.frame;
        EXPECT_EQ(fc->separation, c.separation) << c.frame;
    }
}

TEST(UdsFrames, ConsecutiveFramesGoOutBlockByBlock)
{
    QByteArray payload(6 + 5 * 7, 'k');
    IsoTp::ConsecutiveSender sender(IsoTp::segment(payload));
    EXPECT_EQ(sender.firstFrame().left(2), hex("1029"));
    EXPECT_TRUE(sender.onFlowControl({ IsoTp::FlowStatus::Wait, 0, 0us }).empty());
    auto block = sender.onFlowControl({ IsoTp::FlowStatus::ContinueToSend, 2, 5000us });
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(quint8(block[0][0]), 0x21);
    EXPECT_EQ(quint8(block[1][0]), 0x22);
    EXPECT_EQ(sender.separation(), 5000us);
    block = sender.onFlowControl({ IsoTp::FlowStatus::ContinueToSend, 0, 0us });
    ASSERT_EQ(block.size(), 3u);
    EXPECT_EQ(quint8(block[2][0]), 0x25);
    EXPECT_TRUE(sender.finished());
    EXPECT_TRUE(sender.onFlowControl({ IsoTp::FlowStatus::ContinueToSend, 0, 0us }).empty());

    IsoTp::ConsecutiveSender refused(IsoTp::segment(payload));
    EXPECT_TRUE(refused.onFlowControl({ IsoTp::FlowStatus::Overflow, 0, 0us }).empty());
    EXPECT_TRUE(refused.aborted());
    EXPECT_TRUE(refused.onFlowControl({ IsoTp::FlowStatus::ContinueToSend, 0, 0us }).empty());
}

// The paced sender on a clock of the test's own: which frame is due when,
// for every kind of STmin byte and several block sizes.
TEST(UdsFrames, PacedConsecutiveFramesKeepTheFlowControlsBlockSizeAndSeparation)
{
    using Clock = IsoTp::ConsecutiveSender::Clock;
    const Clock::time_point t0 = Clock::time_point {} + 1000h;
    const QByteArray payload(6 + 7 * 7, 'k'); // a first frame and seven consecutive frames
    struct StMin {
        quint8 byte;
        std::chrono::microseconds separation;
    };
    const StMin stMins[] = { { 0x00, 0us }, { 0x01, 1000us }, { 0x05, 5000us }, { 0x7F, 127000us },
        { 0xF1, 100us }, { 0xF2, 200us }, { 0xF3, 300us }, { 0xF4, 400us }, { 0xF5, 500us }, { 0xF6, 600us },
        { 0xF7, 700us }, { 0xF8, 800us }, { 0xF9, 900us },
        // Reserved values ask for the longest time.
        { 0x80, 127000us }, { 0xF0, 127000us }, { 0xFA, 127000us }, { 0xFF, 127000us } };
    const auto flowControlDelay = 3ms; // from a block's last frame to the next flow control
    for (const StMin& st : stMins) {
        for (quint8 blockSize : { 0, 1, 2, 3, 7, 8 }) {
            const std::string label = "STmin 0x" + QByteArray::number(st.byte, 16).toStdString() + " BS "
                + std::to_string(blockSize);
            const auto fc = IsoTp::parseFlowControl(IsoTp::flowControlFrame(blockSize, st.byte));
            ASSERT_TRUE(fc) << label;
            EXPECT_EQ(fc->separation, st.separation) << label;
            EXPECT_EQ(IsoTp::separationTime(st.byte), st.separation) << label;

            IsoTp::ConsecutiveSender sender(IsoTp::segment(payload));
            // A flow control before the first frame went is none of this send's.
            EXPECT_FALSE(sender.takeFlowControl(*fc, t0)) << label;
            sender.firstFrameSent(t0);
            EXPECT_TRUE(sender.awaitingFlowControl()) << label;
            EXPECT_FALSE(sender.nextDue()) << label;
            EXPECT_FALSE(sender.takeDue(t0 + 1h)) << label; // nothing before the flow control

            Clock::time_point now = t0 + 2ms;
            ASSERT_TRUE(sender.takeFlowControl(*fc, now)) << label;
            std::optional<Clock::time_point> last;
            int sent = 0;
            int inBlock = 0;
            int flowControls = 1;
            while (!sender.finished()) {
                const auto due = sender.nextDue();
                if (!due) {
                    // A block is done: nothing more until the next flow control.
                    ASSERT_TRUE(sender.awaitingFlowControl()) << label;
                    EXPECT_EQ(inBlock, int(blockSize)) << label;
                    EXPECT_FALSE(sender.takeDue(now + 1h)) << label << ": a burst after the block";
                    now += flowControlDelay;
                    ASSERT_TRUE(sender.takeFlowControl(*fc, now)) << label;
                    ++flowControls;
                    inBlock = 0;
                    continue;
                }
                // The first frame after a flow control is due at once, unless
                // the separation since the frame before has not passed.
                const Clock::time_point expected = last ? std::max(now, *last + st.separation) : now;
                EXPECT_EQ(*due, expected) << label << ", frame " << sent + 1;
                if (*due > now) {
                    EXPECT_FALSE(sender.takeDue(*due - 1us)) << label << ", frame " << sent + 1 << " early";
                }
                // A repeated flow control during a block changes nothing.
                EXPECT_FALSE(sender.takeFlowControl(*fc, *due)) << label;
                const auto frame = sender.takeDue(*due);
                ASSERT_TRUE(frame) << label;
                EXPECT_EQ(quint8(frame->at(0)), IsoTp::consecutiveByte(sent + 1)) << label;
                // The adapter took the frame a little later: the separation
                // counts from then.
                now = *due + 10us;
                sender.frameSent(now);
                last = now;
                ++sent;
                ++inBlock;
            }
            EXPECT_EQ(sent, 7) << label;
            EXPECT_EQ(flowControls, blockSize == 0 ? 1 : (7 + blockSize - 1) / blockSize) << label;
            EXPECT_FALSE(sender.nextDue()) << label;
            EXPECT_FALSE(sender.awaitingFlowControl()) << label;
        }
    }
}

TEST(UdsFrames, PacedSenderWaitsOnWaitAndStopsOnOverflow)
{
    using Clock = IsoTp::ConsecutiveSender::Clock;
    const Clock::time_point t0 = Clock::time_point {} + 1000h;
    const QByteArray payload(6 + 7 * 3, 'k');
    const IsoTp::FlowControl wait { IsoTp::FlowStatus::Wait, 0, 0us };
    const IsoTp::FlowControl overflow { IsoTp::FlowStatus::Overflow, 0, 0us };
    const IsoTp::FlowControl go { IsoTp::FlowStatus::ContinueToSend, 2, 5ms };

    IsoTp::ConsecutiveSender waiting(IsoTp::segment(payload));
    waiting.firstFrameSent(t0);
    EXPECT_TRUE(waiting.takeFlowControl(wait, t0 + 1ms));
    EXPECT_TRUE(waiting.awaitingFlowControl()); // "wait": the next flow control decides
    EXPECT_FALSE(waiting.takeDue(t0 + 1h));
    EXPECT_TRUE(waiting.takeFlowControl(wait, t0 + 900ms));
    EXPECT_TRUE(waiting.takeFlowControl(go, t0 + 1800ms));
    EXPECT_EQ(waiting.nextDue(), t0 + 1800ms);
    ASSERT_TRUE(waiting.takeDue(t0 + 1800ms));
    waiting.frameSent(t0 + 1800ms);
    EXPECT_EQ(waiting.nextDue(), t0 + 1805ms);
    ASSERT_TRUE(waiting.takeDue(t0 + 1805ms));
    // An overflow after a block ends the send too.
    EXPECT_TRUE(waiting.takeFlowControl(overflow, t0 + 1810ms));
    EXPECT_TRUE(waiting.aborted());
    EXPECT_FALSE(waiting.nextDue());
    EXPECT_FALSE(waiting.takeFlowControl(go, t0 + 1820ms));
    EXPECT_FALSE(waiting.takeDue(t0 + 1h));

    IsoTp::ConsecutiveSender refused(IsoTp::segment(payload));
    refused.firstFrameSent(t0);
    EXPECT_TRUE(refused.takeFlowControl(overflow, t0 + 1ms));
    EXPECT_TRUE(refused.aborted());
    EXPECT_FALSE(refused.awaitingFlowControl());
    EXPECT_FALSE(refused.takeFlowControl(go, t0 + 2ms));
    EXPECT_FALSE(refused.takeDue(t0 + 1h));
}

TEST(UdsFrames, BlindFlowControlGoesOnceMoreOnlyWhenTheFirstFrameCameAfterIt)
{
    using A = IsoTp::BlindFlowControl::Action;
    { // the first frame before the fixed time: sent at once, not again
        IsoTp::BlindFlowControl fc;
        EXPECT_EQ(fc.onFirstFrame(), A::SendNow);
        EXPECT_FALSE(fc.onFixedTime());
        EXPECT_FALSE(fc.onCheck());
    }
    { // the fixed time first, then consecutive frames: taken
        IsoTp::BlindFlowControl fc;
        EXPECT_TRUE(fc.onFixedTime());
        EXPECT_EQ(fc.onFirstFrame(), A::CheckLater);
        fc.onConsecutive();
        EXPECT_FALSE(fc.onCheck());
    }
    { // the fixed time first, and nothing followed the first frame: once more, once
        IsoTp::BlindFlowControl fc;
        EXPECT_TRUE(fc.onFixedTime());
        EXPECT_EQ(fc.onFirstFrame(), A::CheckLater);
        EXPECT_TRUE(fc.onCheck());
        EXPECT_FALSE(fc.onCheck());
        EXPECT_EQ(fc.onFirstFrame(), A::Nothing);
    }
}

TEST(UdsFrames, SingleFramePayloadRefusesShortAndInvalidFrames)
{
    struct Case {
        const char* frame;
        const char* payload; // nullptr: refused
    };
    const Case cases[] = {
        { "027E00AAAAAAAAAA", "7E00" },
        { "037F2735AAAAAAAA", "7F2735" },
        { "037F27", nullptr }, // length 3, two bytes follow
        { "00AAAAAAAAAAAAAA", nullptr }, // length 0
        { "08AAAAAAAAAAAAAA", nullptr }, // length 8 is no single frame
        { "1012670112345678", nullptr },
        { "", nullptr },
    };
    for (const Case& c : cases) {
        QString error;
        const auto p = IsoTp::singleFramePayload(hex(c.frame), &error);
        if (!c.payload) {
            EXPECT_FALSE(p) << c.frame;
            EXPECT_FALSE(error.isEmpty()) << c.frame;
        } else {
            ASSERT_TRUE(p) << c.frame << " " << error.toStdString();
            EXPECT_EQ(*p, hex(c.payload)) << c.frame;
        }
    }
}

TEST(UdsReplies, PositiveRepliesDecodeByService)
{
    struct Case {
        const char* payload;
        int sid;
        int sub; // -1: none
        int did; // -1: none
        const char* data;
    };
    const Case cases[] = {
        { "5003003201F4", 0x50, 0x03, -1, "003201F4" },
        { "5101", 0x51, 0x01, -1, "" },
        { "62F18A0100", 0x62, -1, 0xF18A, "0100" },
        { "62F18603", 0x62, -1, 0xF186, "03" },
        { "62F186", 0x62, -1, 0xF186, "" },
        { "6701A0A1A2A3", 0x67, 0x01, -1, "A0A1A2A3" },
        { "6702", 0x67, 0x02, -1, "" },
        { "6EF199", 0x6E, -1, 0xF199, "" },
        { "7101FF0000", 0x71, 0x01, 0xFF00, "00" },
        { "74200FFF", 0x74, 0x20, -1, "0FFF" },
        { "7601", 0x76, 0x01, -1, "" },
        { "77", 0x77, -1, -1, "" },
        { "7E00", 0x7E, 0x00, -1, "" },
        { "7F2735", 0x7F, -1, -1, "" }, // the service identifier alone
        { "C1AABB", 0xC1, -1, -1, "" },
    };
    for (const Case& c : cases) {
        QString error;
        const auto r = UdsReply::decode(hex(c.payload), &error);
        ASSERT_TRUE(r) << c.payload << " " << error.toStdString();
        EXPECT_EQ(r->sid, c.sid) << c.payload;
        EXPECT_EQ(r->subFunction ? int(*r->subFunction) : -1, c.sub) << c.payload;
        EXPECT_EQ(r->did ? int(*r->did) : -1, c.did) << c.payload;
        EXPECT_EQ(r->data, hex(c.data)) << c.payload;
    }
    const auto dsc = UdsReply::decode(hex("500200C801EA"));
    ASSERT_TRUE(dsc);
    EXPECT_EQ(dsc->p2ServerMax(), 200);
    EXPECT_EQ(dsc->p2StarServerMax(), 490);
}

TEST(UdsReplies, TruncatedRepliesDoNotDecode)
{
    for (const char* payload : { "", "50", "500300", "5003003201", "51", "62", "62F1", "67", "6E", "6EF1",
             "71", "710100", "74", "76", "7E" }) {
        QString error;
        EXPECT_FALSE(UdsReply::decode(hex(payload), &error)) << payload;
        EXPECT_FALSE(error.isEmpty()) << payload;
    }
}

TEST(UdsReplies, ClassifiedAgainstTheirRequest)
{
    using K = UdsOutcome::Kind;
    struct Case {
        const char* payload;
        quint8 requestSid;
        K kind;
        int nrc;
        const char* text;
    };
    const Case cases[] = {
        { "6702", 0x27, K::Positive, 0, "" },
        { "7E00", 0x3E, K::Positive, 0, "" },
        { "7F2735", 0x27, K::Negative, 0x35, "Invalid Key" },
        { "7F2736", 0x27, K::Negative, 0x36, "Exceed Number Of Attempts" },
        { "7F2737", 0x27, K::Negative, 0x37, "Required Time Delay Not Expired" },
        { "7F1022", 0x10, K::Negative, 0x22, "Conditions Not Correct" },
        { "7F1078", 0x10, K::Pending, 0x78, "Request Correctly Received - Response Pending" },
        { "7F2778", 0x10, K::WrongService, 0x78, "" }, // pending for another service
        { "5003003201F4", 0x27, K::WrongService, 0, "" },
        { "7E00", 0x10, K::WrongService, 0, "" },
        { "7F27", 0x27, K::Truncated, 0, "negative reply too short" },
        { "50", 0x10, K::Truncated, 0, "reply 0x50 too short" },
        { "", 0x10, K::Truncated, 0, "empty reply" },
    };
    for (const Case& c : cases) {
        const UdsOutcome o = classifyReply(hex(c.payload), c.requestSid);
        EXPECT_EQ(o.kind, c.kind) << c.payload;
        EXPECT_EQ(o.nrc, c.nrc) << c.payload;
        EXPECT_EQ(o.text().toStdString(), c.text) << c.payload;
    }
}

TEST(UdsReplies, EveryResponseCodeHasItsText)
{
    // Spot checks, then the ranges: 60 codes with a text of their own.
    EXPECT_EQ(responseCodeText(0x00), QStringLiteral("Positive Response"));
    EXPECT_EQ(responseCodeText(0x35), QStringLiteral("Invalid Key"));
    EXPECT_EQ(responseCodeText(0x78), QStringLiteral("Request Correctly Received - Response Pending"));
    EXPECT_EQ(responseCodeText(0x8F),
        QStringLiteral("Brake Switch(es) Not Closed (Brake Pedal not pressed or not applied)"));
    EXPECT_EQ(responseCodeText(0x94), QStringLiteral("Resource Temporarily Not Available"));
    EXPECT_EQ(responseCodeText(0x95), QStringLiteral("Reserved For Specific Conditions Not Correct"));
    EXPECT_EQ(responseCodeText(0xEF), QStringLiteral("Reserved For Specific Conditions Not Correct"));
    EXPECT_EQ(
        responseCodeText(0xF0), QStringLiteral("Conditions Not Correct: Vehicle Manufacturer Specific"));
    EXPECT_EQ(
        responseCodeText(0xF5), QStringLiteral("Conditions Not Correct: Vehicle Manufacturer Specific"));
    EXPECT_EQ(
        responseCodeText(0xFE), QStringLiteral("Conditions Not Correct: Vehicle Manufacturer Specific"));
    EXPECT_EQ(responseCodeText(0x15), QStringLiteral("ISO/SAE Reserved"));
    EXPECT_EQ(responseCodeText(0x8E), QStringLiteral("ISO/SAE Reserved"));
    EXPECT_EQ(responseCodeText(0xFF), QStringLiteral("ISO/SAE Reserved"));

    const std::set<int> own = { 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x24, 0x25, 0x26, 0x31, 0x33,
        0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
        0x5A, 0x5B, 0x5C, 0x5D, 0x70, 0x71, 0x72, 0x73, 0x78, 0x7E, 0x7F, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86,
        0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94 };
    ASSERT_EQ(own.size(), 60u);
    std::set<QString> texts;
    for (int nrc = 0; nrc <= 0xFF; ++nrc) {
        const QString text = responseCodeText(nrc);
        const bool range = (nrc >= 0x95 && nrc <= 0xFE);
        if (own.count(nrc)) {
            texts.insert(text);
            EXPECT_NE(text, QStringLiteral("ISO/SAE Reserved")) << nrc;
            // A negative reply shows the same text.
            const QByteArray payload = hex("7F27") + char(nrc);
            const UdsOutcome o = classifyReply(payload, 0x27);
            EXPECT_EQ(o.text(), text) << nrc;
        } else if (!range) {
            EXPECT_EQ(text, QStringLiteral("ISO/SAE Reserved")) << nrc;
        }
    }
    EXPECT_EQ(texts.size(), 60u); // every one its own
}

TEST(UdsReplies, ByteStringFormAsPythonWritesBytes)
{
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        { "3000005555555555", "b'0\\x00\\x00UUUUU'" },
        { "027E00AAAAAAAAAA", "b'\\x02~\\x00\\xaa\\xaa\\xaa\\xaa\\xaa'" },
        { "", "b''" },
        { "03", "b'\\x03'" },
        { "090A0D5C", "b'\\t\\n\\r\\\\'" },
        { "27", "b\"'\"" }, // a single quote alone: double quotes
        { "2722", "b'\\'\"'" }, // both: single quotes, the single one escaped
        { "22", "b'\"'" },
        { "7F80FF20", "b'\\x7f\\x80\\xff '" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(byteString(hex(c.bytes)).toStdString(), c.text) << c.bytes;
}

// Replies reach a waiting route only from its addresses, and a regular route
// never sees the application tester-present reply.
TEST(UdsReplies, RoutesTakeRepliesOnlyFromTheirAddresses)
{
    CANClientHelper helper;
    std::vector<std::pair<std::string, QByteArray>> seen;
    auto note = [&seen](const char* who) {
        return [&seen, who](const J1939Message& m) { seen.emplace_back(who, m.data()); };
    };
    UdsReplyRoute regular = UdsReplyRoute::regular(helper, { 0x4E }, note("regular"));
    UdsReplyRoute standing = UdsReplyRoute::constant(helper, { 0x4E }, note("standing"));
    EXPECT_NE(regular.id(), standing.id());
    auto reply = [](quint8 source, const char* data) {
        return J1939Message(UDS_RESPOND_PGN, 6, source, 0xFA, hex(data));
    };
    helper.callRouter(reply(0x4E, "027E00AAAAAAAAAA"));
    helper.callRouter(reply(0x4E, "027E000000000000"));
    helper.callRouter(reply(0x35, "0267025555555555")); // an address not waited for
    helper.callRouter(reply(0x4E, "0267025555555555"));
    const std::vector<std::pair<std::string, QByteArray>> expected = {
        { "standing", hex("027E00AAAAAAAAAA") },
        { "standing", hex("027E000000000000") },
        { "regular", hex("027E000000000000") },
        { "standing", hex("0267025555555555") },
        { "regular", hex("0267025555555555") },
    };
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(UdsLink::isUdsReply(reply(0x4E, "00")));
    EXPECT_FALSE(UdsLink::isUdsReply(reply(0xF9, "00")));
    EXPECT_FALSE(UdsLink::isUdsReply(reply(0xFA, "00")));

    // Reset removes the route at once; a moved route stays registered once.
    seen.clear();
    regular.reset();
    UdsReplyRoute moved = std::move(standing);
    helper.callRouter(reply(0x4E, "0267025555555555"));
    EXPECT_EQ(seen.size(), 1u);
    moved.reset();
    helper.callRouter(reply(0x4E, "0267025555555555"));
    EXPECT_EQ(seen.size(), 1u);
}

} // namespace

namespace {

// The key of each typed key and seed against the openssl command line's
// (tests/fixtures/uds/make_security_access_keys.sh).
TEST(SecurityAccessKey, MatchesOpensslOverTheFixtureVectors)
{
    QFile file(QStringLiteral(TARVIK_TEST_FIXTURES "/uds/security_access_keys.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int vectors = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> f = line.split(' ');
        ASSERT_EQ(f.size(), 3) << line.toStdString();
        EncryptPassword key(f[0], QByteArray::fromHex(f[1]));
        EXPECT_EQ(key.data.bytes().toHex(), f[2]) << line.toStdString();
        ++vectors;
    }
    EXPECT_EQ(vectors, 5);
}

TEST(SecurityAccessKey, AKeyThatIsNot16BytesGivesNothingAndLogsNoKey)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key.log"));
    ASSERT_TRUE(Log::openFile(path));
    const QByteArray seed = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray typed[]
        = { "short-key-15byte", QStringLiteral("äbcdefghijklmnop").toUtf8(), "0123456789abcdef0" };
    EXPECT_TRUE(EncryptPassword(typed[0].left(15), seed).data.isEmpty());
    EXPECT_TRUE(EncryptPassword(typed[1], seed).data.isEmpty()); // 16 characters, 17 bytes
    EXPECT_TRUE(EncryptPassword(typed[2], seed).data.isEmpty());
    EXPECT_TRUE(EncryptPassword("0123456789abcdef", seed + seed).data.isEmpty()); // two blocks of seed
    EXPECT_TRUE(EncryptPassword("0123456789abcdef", QByteArray()).data.isEmpty());
    EXPECT_EQ(EncryptPassword("0123456789abcdef", QByteArray::fromHex("0a1b2c3d")).data.bytes().toHex(),
        QByteArray("bcad6725a850105856be991832ad0c96")); // zero-padded seed, as the fixture
    Log::closeFile();
    const QByteArray log = testsupport::readFile(path);
    EXPECT_EQ(log.count("In EncryptPassword: "), 5);
    for (const QByteArray& k : typed)
        EXPECT_FALSE(log.contains(k.left(15))) << k.toStdString();
    EXPECT_FALSE(log.contains(seed.toHex()));
}

} // namespace

TEST(UdsFrames, AReplyAnswersItsServiceByItsPositiveIdOrANegativeNamingIt)
{
    struct Case {
        const char* payload;
        quint8 sid;
        bool answers;
    };
    const Case cases[] = {
        { "6701AABB", 0x27, true }, // readable positive
        { "67", 0x27, true }, // positive id, too short to read
        { "7F27", 0x27, true }, // negative naming it, too short for a code
        { "7F2735", 0x27, true },
        { "7F1035", 0x27, false }, // another service's refusal
        { "7F", 0x27, false },
        { "7E00", 0x27, false }, // another service's reply
        { "", 0x27, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(answersService(hex(c.payload), c.sid), c.answers) << c.payload;
}
