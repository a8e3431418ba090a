// The request/reply exchange against a fake bus on a fake clock: the
// exchange's waits jump the clock to the next scripted frame, so every
// schedule is checked in fake time and nothing waits for real time.

#include "uds/UdsExchange.h"
#include "FakeUdsBus.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using Clock = UdsTimer::Clock;
using Kind = UdsResult::Kind;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

using FakeBus = testsupport::FakeUdsBus;

UdsRequest readRequest(const char* payload, std::chrono::microseconds timeout = 350ms)
{
    UdsRequest r;
    r.payload = hex(payload);
    r.timeout = timeout;
    const quint16 did = quint16(quint8(r.payload.at(1)) << 8 | quint8(r.payload.at(2)));
    r.matches = [did](const QByteArray& p) {
        return p.size() >= 3 && quint16(quint8(p.at(1)) << 8 | quint8(p.at(2))) == did;
    };
    return r;
}

struct Outcomes {
    std::vector<UdsResult> results;
    UdsResult first() const { return results.front(); }
};

Outcomes runExchange(FakeBus& bus, UdsRequest request, std::vector<quint8> targets = { 0x4E })
{
    const std::atomic<bool> sending { true };
    UdsExchange exchange(bus, std::move(request), std::move(targets), sending, bus);
    return { exchange.run() };
}

} // namespace

TEST(UdsExchange, SegmentedRequestKeepsBlockSizeAndSeparationOfEveryFlowControl)
{
    // 48 payload bytes: a first frame and six consecutive frames. The
    // receiver's flow control releases two frames per block, STmin apart;
    // the next block waits for the next flow control, 3 ms after a block.
    struct Case {
        quint8 stMin;
        std::chrono::microseconds separation;
    };
    const Case cases[] = { { 1, 1ms }, { 5, 5ms }, { 127, 127ms }, { 0xF1, 100us }, { 0xF9, 900us } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.stMin));
        FakeBus bus;
        const QByteArray fc = IsoTp::flowControlFrame(2, c.stMin, char(0xAA));
        int consecutive = 0;
        bus.controller = [&](FakeBus& b, quint8, const QByteArray& f) {
            if (IsoTp::frameType(f) == IsoTp::FrameType::First) {
                b.reply(2ms, 0x4E, fc.toHex().constData());
            } else if (IsoTp::frameType(f) == IsoTp::FrameType::Consecutive && ++consecutive % 2 == 0) {
                if (consecutive == 6)
                    b.reply(4ms, 0x4E, "036E2000AAAAAAAA");
                else
                    b.reply(3ms, 0x4E, fc.toHex().constData());
            }
        };
        UdsRequest request;
        request.payload = hex("2E2000") + QByteArray(45, 'x');
        request.timeout = 1000ms;
        const Outcomes r = runExchange(bus, request);
        EXPECT_EQ(r.first().kind, Kind::Positive);
        EXPECT_EQ(r.first().payload, hex("6E2000"));
        ASSERT_EQ(bus.sent.size(), 7u);
        EXPECT_EQ(bus.sent[0].at, 0us);
        // A block's first frame goes when its flow control comes, each
        // other frame one separation time after the frame before it (the
        // first frame included).
        std::chrono::microseconds flowControlAt = 2ms;
        std::chrono::microseconds previous = 0us;
        for (std::size_t i = 1; i < bus.sent.size(); ++i) {
            const bool blockStart = i % 2 == 1;
            const auto expected
                = blockStart ? std::max(flowControlAt, previous + c.separation) : previous + c.separation;
            EXPECT_EQ(bus.sent[i].at.count(), expected.count()) << i;
            previous = bus.sent[i].at;
            if (!blockStart)
                flowControlAt = previous + 3ms;
        }
        for (std::size_t i = 1; i < bus.sent.size(); ++i)
            EXPECT_EQ(quint8(bus.sent[i].frame.at(0)), IsoTp::consecutiveByte(int(i))) << i;
    }
}

TEST(UdsExchange, RepliesAreTakenOnlyWhenTheyAreTheRequestsOwn)
{
    // Each case: the frames from the target (time after the request), the
    // outcome, and for a negative its code.
    struct Frame {
        std::chrono::microseconds at;
        quint8 source;
        const char* frame;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        Kind kind;
        quint8 nrc;
        std::chrono::microseconds pendingTimeout;
    };
    const Case cases[] = {
        { "negative code surfaced", { { 5ms, 0x4E, "037F2231AAAAAAAA" } }, Kind::Negative, 0x31, 0us },
        { "another service's reply ignored",
            { { 5ms, 0x4E, "027E00AAAAAAAAAA" }, { 6ms, 0x4E, "037F1022AAAAAAAA" },
                { 7ms, 0x4E, "056E220001AAAAAA" }, { 8ms, 0x4E, "0462220001AAAAAA" } },
            Kind::Positive, 0, 0us },
        { "another identifier ignored", { { 5ms, 0x4E, "0562F18A0100AAAA" } }, Kind::TimeOut, 0, 0us },
        { "another controller ignored", { { 5ms, 0x35, "0462220001AAAAAA" } }, Kind::TimeOut, 0, 0us },
        { "late reply after the time-out ignored", { { 351ms, 0x4E, "0462220001AAAAAA" } }, Kind::TimeOut, 0,
            0us },
        { "pending keeps the wait's end",
            { { 5ms, 0x4E, "037F2278AAAAAAAA" }, { 340ms, 0x4E, "0462220001AAAAAA" } }, Kind::Positive, 0,
            0us },
        { "pending waited out to the final reply",
            { { 5ms, 0x4E, "037F2278AAAAAAAA" }, { 2000ms, 0x4E, "0462220001AAAAAA" } }, Kind::Positive, 0,
            5000ms },
        { "pending without a longer wait runs out",
            { { 5ms, 0x4E, "037F2278AAAAAAAA" }, { 2000ms, 0x4E, "0462220001AAAAAA" } }, Kind::TimeOut, 0,
            0us },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus bus;
        bus.controller = [&](FakeBus& b, quint8, const QByteArray&) {
            for (const Frame& f : c.frames)
                b.reply(f.at, f.source, f.frame);
        };
        UdsRequest request = readRequest("222200");
        if (c.pendingTimeout > 0us)
            request.pendingTimeout = c.pendingTimeout;
        const Outcomes r = runExchange(bus, request);
        EXPECT_EQ(r.first().kind, c.kind);
        EXPECT_EQ(r.first().nrc, c.nrc);
        if (c.kind == Kind::Positive) {
            EXPECT_EQ(r.first().payload, hex("62220001"));
        }
        EXPECT_FALSE(bus.listening()); // the wait is over: later frames reach nothing
    }
}

TEST(UdsExchange, FirstDecidedTargetEndsTheWaitAndRepeatsAreIgnored)
{
    FakeBus bus;
    bus.controller = [](FakeBus& b, quint8 target, const QByteArray&) {
        if (target == 0x35) {
            b.reply(1ms, 0x35, "037F2231AAAAAAAA");
            b.reply(2ms, 0x35, "0462220001AAAAAA"); // repeated, after the decision
        }
    };
    UdsRequest request = readRequest("222200");
    request.targetPause = 18ms;
    const Outcomes r = runExchange(bus, request, { 0x4E, 0x35 });
    ASSERT_EQ(bus.sent.size(), 2u);
    EXPECT_EQ(bus.sent[1].at, 18ms); // the pause between targets, none after the last
    EXPECT_EQ(r.results[0].kind, Kind::TimeOut);
    EXPECT_EQ(r.results[1].kind, Kind::Negative);
    EXPECT_EQ(UdsExchange::summary(r.results).kind, Kind::Negative);
    EXPECT_EQ(UdsExchange::summary(r.results).nrc, 0x31);
}

TEST(UdsExchange, MultiFrameReplyWithTheToolsFlowControlAndAnInterleavedFunctionalFrame)
{
    // The flow control goes 18 ms after the request without waiting for the
    // first frame; the reply's frames are reassembled by its length; a
    // functional discovery reply in between is ignored.
    FakeBus bus;
    bus.controller = [](FakeBus& b, quint8, const QByteArray& f) {
        if (f == hex("3000140000000000")) {
            b.reply(1ms, 0x4E, "1013622000414243");
            b.reply(2ms, 0x4E, "0562F18A0100AAAA");
            b.reply(3ms, 0x4E, "2144454647484950");
            b.reply(4ms, 0x4E, "2251525354555657");
        }
    };
    UdsRequest request = readRequest("222000", 450ms);
    request.replyFlowControl = UdsRequest::ReplyFlowControl { hex("3000140000000000"), 18ms, 30ms };
    const Outcomes r = runExchange(bus, request);
    ASSERT_EQ(bus.sent.size(), 2u);
    EXPECT_EQ(bus.sent[1].at, 18ms);
    EXPECT_EQ(r.first().kind, Kind::Positive);
    EXPECT_EQ(r.first().payload, hex("622000") + QByteArray("ABCDEFGHIPQRSTUV"));
}

TEST(UdsExchange, FlowControlGoesOnceMoreWhenTheFirstFrameCameAfterIt)
{
    // The controller ignores a flow control that came before its first
    // frame: the exchange sends it again after the grace, and no more.
    FakeBus bus;
    int fcs = 0;
    bus.controller = [&](FakeBus& b, quint8, const QByteArray& f) {
        if (f == hex("3000020000000000") && ++fcs == 1)
            b.reply(5ms, 0x4E, "100A621234000102");
        else if (f == hex("3000020000000000"))
            b.reply(1ms, 0x4E, "2103040506AAAAAA");
    };
    UdsRequest request = readRequest("221234", 2000ms);
    request.replyFlowControl = UdsRequest::ReplyFlowControl { hex("3000020000000000"), 20ms, 50ms };
    const Outcomes r = runExchange(bus, request);
    ASSERT_EQ(bus.sent.size(), 3u);
    EXPECT_EQ(bus.sent[1].at, 20ms);
    EXPECT_EQ(bus.sent[2].at, 75ms); // first frame at 25 ms, then the grace
    EXPECT_EQ(r.first().kind, Kind::Positive);
    EXPECT_EQ(r.first().payload, hex("62123400010203040506"));
}

TEST(UdsExchange, RefusedSendsAndOverflowEndTheTarget)
{
    {
        FakeBus bus;
        bus.refuse = AdapterResult::disconnected();
        const Outcomes r = runExchange(bus, readRequest("222200"));
        EXPECT_EQ(r.first().kind, Kind::NotSent);
        EXPECT_EQ(r.first().sendError, QStringLiteral("REFUSED"));
        EXPECT_EQ(bus.elapsed(), 0us); // nothing went out: no wait
    }
    {
        FakeBus bus;
        bus.controller = [](FakeBus& b, quint8, const QByteArray& f) {
            if (IsoTp::frameType(f) == IsoTp::FrameType::First)
                b.reply(1ms, 0x4E, "320000AAAAAAAAAA");
        };
        UdsRequest request;
        request.payload = hex("2E2000") + QByteArray(16, 'x');
        const Outcomes r = runExchange(bus, request);
        EXPECT_EQ(r.first().kind, Kind::Overflow);
        EXPECT_EQ(bus.sent.size(), 1u);
    }
}

TEST(UdsExchange, PrebuiltFramesGoAtFixedPausesWithoutWaitingForFlowControl)
{
    FakeBus bus;
    bus.controller = [](FakeBus& b, quint8, const QByteArray& f) {
        if (quint8(f.at(0)) == 0x22)
            b.reply(1ms, 0x4E, "036E1234AAAAAAAA");
    };
    UdsRequest request;
    request.frames = IsoTp::segment(hex("2E1234") + QByteArray(17, char(0xFF)));
    request.framePause = 5ms;
    request.timeout = 2000ms;
    const Outcomes r = runExchange(bus, request);
    ASSERT_EQ(bus.sent.size(), 3u);
    EXPECT_EQ(bus.sent[1].at, 5ms);
    EXPECT_EQ(bus.sent[2].at, 10ms);
    EXPECT_EQ(r.first().kind, Kind::Positive);
}

TEST(UdsExchange, NonBlockingFormPacesASegmentedRequestOnTheCallersTimers)
{
    // 18 payload bytes: a first frame and two consecutive frames, one per
    // flow control (block size 1), each at least STmin (5 ms) after the one
    // before; then the reply ends the exchange, handed over once. The same
    // for the payload and for its frames prebuilt as one segmented request.
    const QByteArray payload = hex("2702") + QByteArray(16, 'k');
    for (const bool prebuilt : { false, true }) {
        SCOPED_TRACE(prebuilt ? "prebuilt frames" : "payload");
        FakeBus bus;
        bus.controller = [](FakeBus& b, quint8, const QByteArray& f) {
            if (IsoTp::frameType(f) == IsoTp::FrameType::First)
                b.reply(1ms, 0x4E, "30010500000000");
            else if (quint8(f.at(0)) == 0x21)
                b.reply(1ms, 0x4E, "30010500000000");
            else if (quint8(f.at(0)) == 0x22)
                b.reply(2ms, 0x4E, "0267020000000000");
        };
        UdsRequest request;
        if (prebuilt) {
            request.frames = IsoTp::segment(payload);
            request.framesSegmented = true;
        } else {
            request.payload = payload;
        }
        request.matches = [](const QByteArray& p) { return p == hex("6702"); };
        const std::atomic<bool> sending { true };
        UdsExchange exchange(bus, request, { 0x4E }, sending, bus);
        std::vector<UdsResult> decided;
        exchange.begin([&](const UdsResult& r) { decided.push_back(r); }, nullptr, bus.later());
        bus.runAll();
        ASSERT_EQ(bus.sent.size(), 3u);
        EXPECT_EQ(bus.sent[0].at, 0us);
        EXPECT_EQ(bus.sent[0].frame, IsoTp::segment(payload).front());
        EXPECT_EQ(bus.sent[1].at, 5ms); // the flow control came at 1 ms; STmin from the first frame
        EXPECT_EQ(bus.sent[2].at, 10ms); // its flow control came at 6 ms
        EXPECT_EQ(quint8(bus.sent[2].frame.at(0)), 0x22);
        ASSERT_EQ(decided.size(), 1u);
        EXPECT_EQ(decided[0].kind, Kind::Positive);
        EXPECT_EQ(decided[0].frame, hex("0267020000000000"));
    }
}

TEST(UdsExchange, NonBlockingFormHandsOverTheOutcomeThatEndsIt)
{
    // A seed-like read: 67 01 and a multi-frame reply, the tool's flow
    // control 5 ms after the request (at once when the first frame comes
    // first); other replies of the service end it as Other.
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::microseconds, const char*>> frames;
        Kind kind;
        const char* frame; // the frame the outcome names
        std::size_t sent; // frames the tool sent
    };
    const Case cases[] = {
        { "multi-frame reply, flow control at the first frame",
            { { 2ms, "1012670111111111" }, { 3ms, "2122222222222222" }, { 4ms, "2233333333333300" } },
            Kind::Positive, "2233333333333300", 2 },
        { "flow control at its time, then a single-frame reply", { { 7ms, "0467012222000000" } },
            Kind::Positive, "0467012222000000", 2 },
        { "a first frame the request refuses", { { 2ms, "1012670311111111" } }, Kind::Other,
            "1012670311111111", 1 },
        { "out of sequence", { { 2ms, "1012670111111111" }, { 3ms, "2322222222222222" } }, Kind::Broken,
            "2322222222222222", 2 },
        { "a negative reply is ignored, a short tester present ends it",
            { { 2ms, "037F271200000000" }, { 3ms, "027E" } }, Kind::Malformed, "027E", 1 },
        { "a positive reply of the service in another form", { { 2ms, "0167000000000000" } }, Kind::Other,
            "0167000000000000", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus bus;
        bus.controller = [&c](FakeBus& b, quint8, const QByteArray& f) {
            if (quint8(f.at(1)) != 0x27)
                return;
            for (const auto& [at, frame] : c.frames)
                b.reply(at, 0x4E, frame);
        };
        UdsRequest request;
        request.payload = hex("2701");
        request.matches = [](const QByteArray& p) { return p.size() > 2 && quint8(p[1]) == 0x01; };
        request.alsoFinal = [](const QByteArray& p) { return quint8(p[0]) == 0x67; };
        request.malformedEnds = [](const QByteArray& f) { return f.startsWith(hex("027E")); };
        request.negativeEnds = false;
        request.brokenEnds = true;
        request.replyFlowControl = UdsRequest::ReplyFlowControl { hex("3000005555555555"), 5ms, 5ms, false };
        const std::atomic<bool> sending { true };
        UdsExchange exchange(bus, request, { 0x4E }, sending, bus);
        std::vector<UdsResult> decided;
        exchange.begin([&](const UdsResult& r) { decided.push_back(r); }, nullptr, bus.later());
        bus.runAll();
        ASSERT_EQ(decided.size(), 1u);
        EXPECT_EQ(decided[0].kind, c.kind);
        EXPECT_EQ(decided[0].frame, hex(c.frame));
        ASSERT_EQ(bus.sent.size(), c.sent);
        if (c.sent == 2) {
            EXPECT_EQ(bus.sent[1].frame, hex("3000005555555555"));
            EXPECT_EQ(bus.sent[1].at, c.frames.front().first < 5ms ? c.frames.front().first : 5ms);
        }
    }
}

// Each response pending of the non-blocking form is told to `pending`, the
// request is not sent again and the final reply still ends the exchange;
// `pending` may end the exchange, after which nothing more is handed over.
TEST(UdsExchange, NonBlockingFormTellsEachResponsePending)
{
    for (const bool endAtSecond : { false, true }) {
        SCOPED_TRACE(endAtSecond ? "ended at the second pending" : "waited out");
        FakeBus bus;
        bus.controller = [](FakeBus& b, quint8, const QByteArray&) {
            b.reply(2ms, 0x4E, "037F317800000000");
            b.reply(4ms, 0x4E, "037F317800000000");
            b.reply(6ms, 0x4E, "0571010202010000");
        };
        UdsRequest request;
        request.payload = hex("3101020201");
        const std::atomic<bool> sending { true };
        std::unique_ptr<UdsExchange> exchange;
        int pendings = 0;
        std::vector<std::chrono::microseconds> pendingAt;
        std::vector<UdsResult> decided;
        request.pending = [&] {
            ++pendings;
            pendingAt.push_back(bus.elapsed());
            if (endAtSecond && pendings == 2)
                exchange.reset();
        };
        exchange = std::make_unique<UdsExchange>(bus, request, std::vector<quint8> { 0x4E }, sending, bus);
        exchange->begin([&](const UdsResult& r) { decided.push_back(r); }, nullptr, bus.later());
        bus.runAll();
        EXPECT_EQ(pendings, 2);
        EXPECT_EQ(pendingAt, (std::vector<std::chrono::microseconds> { 2ms, 4ms }));
        ASSERT_EQ(bus.sent.size(), 1u) << "the request is not sent again";
        if (endAtSecond) {
            EXPECT_TRUE(decided.empty());
            EXPECT_FALSE(bus.listening());
        } else {
            ASSERT_EQ(decided.size(), 1u);
            EXPECT_EQ(decided[0].kind, Kind::Positive);
            EXPECT_TRUE(decided[0].pendingSeen);
            EXPECT_EQ(decided[0].frame, hex("0571010202010000"));
        }
    }
}

// The blocking form without a deadline: the wait goes past any time-out
// until the final reply, each response pending is told on the thread that
// delivers the replies, and the request is not sent again.
TEST(UdsExchange, BlockingFormWithoutADeadlineWaitsForTheReplyAndTellsEachResponsePending)
{
    FakeBus bus;
    bus.controller = [](FakeBus& b, quint8, const QByteArray&) {
        b.reply(2ms, 0x4E, "037F317800000000");
        b.reply(4ms, 0x4E, "037F317800000000");
        b.reply(600s, 0x4E, "0571010202010000");
    };
    UdsRequest request;
    request.payload = hex("3101020201");
    request.timeout = UdsRequest::NO_DEADLINE;
    std::vector<std::chrono::microseconds> pendingAt;
    request.pending = [&] { pendingAt.push_back(bus.elapsed()); };
    const Outcomes r = runExchange(bus, request);
    EXPECT_EQ(r.first().kind, Kind::Positive);
    EXPECT_TRUE(r.first().pendingSeen);
    EXPECT_EQ(bus.elapsed(), std::chrono::microseconds(600s));
    EXPECT_EQ(pendingAt, (std::vector<std::chrono::microseconds> { 2ms, 4ms }));
    EXPECT_EQ(bus.sent.size(), 1u) << "the request is not sent again";
}
