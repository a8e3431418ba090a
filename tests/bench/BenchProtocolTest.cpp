// The bench's protocol pieces without a bus: J1939 transport sessions and
// ISO 15765-2 channels driven by scripts of frames and times, the UDS
// service table, the candump line format and the tarvik-bench command line.

#include "BenchOptions.h"
#include "CandumpLogger.h"
#include "IsoTpChannel.h"
#include "J1939.h"
#include "TransportProtocol.h"
#include "UdsServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

using namespace std::chrono_literals;
using bench::Bytes;
using bench::Clock;

namespace {

Bytes hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// "1CECF94E#10140003FFDAFE00" as a frame (8 digits: 29-bit).
vbus::Frame frame(const std::string& text)
{
    const auto hash = text.find('#');
    vbus::Frame f;
    f.id = uint32_t(std::stoul(text.substr(0, hash), nullptr, 16));
    f.extended = hash == 8;
    const Bytes d = hex(text.substr(hash + 1));
    f.dlc = uint8_t(d.size());
    std::copy(d.begin(), d.end(), f.data.begin());
    return f;
}

const Clock::time_point t0 = Clock::time_point {} + 1000h;

// One step of a script: at `atMs` feed a frame (or only poll when empty),
// then expect exactly these frames to have been sent.
struct Step {
    int atMs;
    std::string feed;
    std::vector<std::string> sent;
};

struct TransportScript {
    const char* name;
    uint8_t own;
    std::optional<std::pair<std::string, bool>> send; // "DST:PGN:DATA" hex, broadcast; sent at 0
    std::vector<Step> steps;
    std::vector<std::string> delivered; // hex of each delivered message
    std::optional<bench::AbortReason> reason; // the last outcome's abort reason
    bool completed = false; // the last outcome completed
    bench::Corruption corruption = bench::Corruption::None;
    uint8_t packetsPerCts = 0xFF; // our CTS windows
};

bench::TransportTiming scriptTiming()
{
    bench::TransportTiming t; // J1939-21 values: T1 750, T2/T3 1250, T4 1050
    t.bamPacketGap = 50ms;
    t.packetsPerCts = 0xFF;
    return t;
}

// 21 bytes, three packets: the new E-Fan's identification.
const std::string kText = "0235384B41303435312330322A533132333435362A";

void PrintTo(const TransportScript& s, std::ostream* os)
{
    *os << s.name;
}

class TransportScriptTest : public testing::TestWithParam<TransportScript> { };

TEST_P(TransportScriptTest, FramesDeliveriesAndOutcome)
{
    const TransportScript& s = GetParam();
    std::vector<std::string> sent, delivered;
    std::vector<bench::TransportOutcome> outcomes;
    bench::TransportTiming timing = scriptTiming();
    timing.packetsPerCts = s.packetsPerCts;
    bench::TransportProtocol tp(
        s.own, timing, [&](const vbus::Frame& f) { sent.push_back(bench::candumpFrame(f)); },
        [&](const bench::Message& m) { delivered.push_back(bench::toHex(m.data)); });
    tp.setFinishedHandler([&](const bench::TransportOutcome& o) { outcomes.push_back(o); });

    if (s.send) {
        const std::string& spec = s.send->first;
        bench::Message m;
        m.destination = uint8_t(std::stoul(spec.substr(0, 2), nullptr, 16));
        m.pgn = uint32_t(std::stoul(spec.substr(3, 4), nullptr, 16));
        m.data = hex(spec.substr(8));
        ASSERT_TRUE(tp.send(m, s.send->second, t0, s.corruption));
    }
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        const auto t = t0 + std::chrono::milliseconds(step.atMs);
        if (!step.feed.empty()) {
            EXPECT_TRUE(tp.onFrame(frame(step.feed), t));
        }
        tp.poll(t);
        EXPECT_EQ(sent, step.sent) << "step " << i << " at " << step.atMs << " ms";
        sent.clear();
    }
    EXPECT_EQ(delivered, s.delivered);
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back().completed, s.completed);
    EXPECT_EQ(outcomes.back().reason, s.reason);
    EXPECT_TRUE(tp.idle());
}

std::string dt(const std::string& idPrefix, int seq)
{
    char head[8];
    std::snprintf(head, sizeof(head), "%02X", seq);
    std::string chunk = kText.substr(std::size_t(seq - 1) * 14, 14);
    chunk.resize(14, 'F');
    return idPrefix + head + chunk;
}

INSTANTIATE_TEST_SUITE_P(Scripts, TransportScriptTest,
    testing::Values(
        // CTS windows of 2 and 1 packets are followed exactly; EoMA ends it.
        TransportScript { "sender_windows", 0x4E, { { "F9:FEDA:" + kText, false } },
            { { 0, "", { "1CECF94E#10150003FFDAFE00" } },
                { 10, "1CEC4EF9#110201FFFFDAFE00", { dt("1CEBF94E#", 1), dt("1CEBF94E#", 2) } },
                { 500, "", {} }, { 600, "1CEC4EF9#110103FFFFDAFE00", { dt("1CEBF94E#", 3) } },
                { 610, "1CEC4EF9#13150003FFDAFE00", {} }, { 5000, "", {} } },
            {}, std::nullopt, true },
        // A CTS may ask for a packet again.
        TransportScript { "sender_retransmit", 0x4E, { { "F9:FEDA:" + kText, false } },
            { { 0, "", { "1CECF94E#10150003FFDAFE00" } },
                { 10, "1CEC4EF9#110301FFFFDAFE00",
                    { dt("1CEBF94E#", 1), dt("1CEBF94E#", 2), dt("1CEBF94E#", 3) } },
                { 20, "1CEC4EF9#110102FFFFDAFE00", { dt("1CEBF94E#", 2) } },
                { 30, "1CEC4EF9#13150003FFDAFE00", {} } },
            {}, std::nullopt, true },
        // No CTS within T3: abort with reason 3.
        TransportScript { "sender_no_cts", 0x4E, { { "F9:FEDA:" + kText, false } },
            { { 0, "", { "1CECF94E#10150003FFDAFE00" } }, { 1249, "", {} },
                { 1250, "", { "1CECF94E#FF03FFFFFFDAFE00" } } },
            {}, bench::AbortReason::Timeout, false },
        // CTS(0) holds the transfer for T4, then it times out.
        TransportScript { "sender_hold", 0x4E, { { "F9:FEDA:" + kText, false } },
            { { 0, "", { "1CECF94E#10150003FFDAFE00" } }, { 100, "1CEC4EF9#1100FFFFFFDAFE00", {} },
                { 1149, "", {} }, { 1150, "", { "1CECF94E#FF03FFFFFFDAFE00" } } },
            {}, bench::AbortReason::Timeout, false },
        // The receiver's abort ends the transfer without an answer.
        TransportScript { "sender_aborted", 0x4E, { { "F9:FEDA:" + kText, false } },
            { { 0, "", { "1CECF94E#10150003FFDAFE00" } }, { 5, "1CEC4EF9#FF01FFFFFFDAFE00", {} },
                { 5000, "", {} } },
            {}, bench::AbortReason::AlreadyInSession, false },
        // BAM: announce, then one packet per gap.
        TransportScript { "sender_bam", 0x4E, { { "FF:FEDA:" + kText, true } },
            { { 0, "", { "1CECFF4E#20150003FFDAFE00" } }, { 49, "", {} }, { 50, "", { dt("1CEBFF4E#", 1) } },
                { 100, "", { dt("1CEBFF4E#", 2) } }, { 150, "", { dt("1CEBFF4E#", 3) } } },
            {}, std::nullopt, true },
        // A broken transfer on purpose: packet 2 never goes out.
        TransportScript { "sender_skip_packet", 0x4E, { { "FF:FEDA:" + kText, true } },
            { { 0, "", { "1CECFF4E#20150003FFDAFE00" } }, { 50, "", { dt("1CEBFF4E#", 1) } }, { 100, "", {} },
                { 150, "", { dt("1CEBFF4E#", 3) } } },
            {}, std::nullopt, true, bench::Corruption::SkipPacket },
        // Receiving an RTS: CTS windows of our size, then EoMA and delivery.
        TransportScript { "receiver_windows", 0x4E, std::nullopt,
            { { 0, "1CEC4EF9#10150003FF00EF00", { "1CECF94E#110201FFFF00EF00" } },
                { 10, dt("1CEB4EF9#", 1), {} }, { 20, dt("1CEB4EF9#", 2), { "1CECF94E#110103FFFF00EF00" } },
                { 30, dt("1CEB4EF9#", 3), { "1CECF94E#13150003FF00EF00" } } },
            { kText }, std::nullopt, true, bench::Corruption::None, 2 },
        // A packet out of order aborts with reason 7.
        TransportScript { "receiver_bad_sequence", 0x4E, std::nullopt,
            { { 0, "1CEC4EF9#10150003FF00EF00", { "1CECF94E#110301FFFF00EF00" } },
                { 10, dt("1CEB4EF9#", 2), { "1CECF94E#FF07FFFFFF00EF00" } } },
            {}, bench::AbortReason::BadSequence, false },
        // A sender that stops: T1 after the last packet, abort with reason 3.
        TransportScript { "receiver_timeout", 0x4E, std::nullopt,
            { { 0, "1CEC4EF9#10150003FF00EF00", { "1CECF94E#110301FFFF00EF00" } },
                { 10, dt("1CEB4EF9#", 1), {} }, { 759, "", {} },
                { 760, "", { "1CECF94E#FF03FFFFFF00EF00" } } },
            {}, bench::AbortReason::Timeout, false },
        // A BAM is collected silently.
        TransportScript { "receiver_bam", 0x4E, std::nullopt,
            { { 0, "1CECFFF9#20150003FFCAFE00", {} }, { 50, dt("1CEBFFF9#", 1), {} },
                { 100, dt("1CEBFFF9#", 2), {} }, { 150, dt("1CEBFFF9#", 3), {} } },
            { kText }, std::nullopt, true }),
    [](const testing::TestParamInfo<TransportScript>& i) { return std::string(i.param.name); });

TEST(TransportProtocol, SecondTransferToOneDestinationWaitsForTheFirst)
{
    std::vector<std::string> sent;
    bench::TransportProtocol tp(
        0x4E, scriptTiming(), [&](const vbus::Frame& f) { sent.push_back(bench::candumpFrame(f)); },
        [](const bench::Message&) {});
    bench::Message m { 6, bench::kPgnSoftwareId, 0x4E, 0xF9, hex(kText) };
    ASSERT_TRUE(tp.send(m, false, t0));
    ASSERT_TRUE(tp.send(m, false, t0));
    EXPECT_EQ(sent, std::vector<std::string> { "1CECF94E#10150003FFDAFE00" });
    sent.clear();
    tp.onFrame(frame("1CEC4EF9#110301FFFFDAFE00"), t0 + 1ms);
    EXPECT_EQ(sent.size(), 3u);
    sent.clear();
    tp.onFrame(frame("1CEC4EF9#13150003FFDAFE00"), t0 + 2ms);
    EXPECT_EQ(sent, std::vector<std::string> { "1CECF94E#10150003FFDAFE00" }); // the second one starts
    EXPECT_FALSE(tp.send(bench::Message { 6, bench::kPgnSoftwareId, 0x4E, 0xF9, Bytes(8, 0) }, false, t0))
        << "eight bytes are a single frame";
    EXPECT_FALSE(tp.send(bench::Message { 6, bench::kPgnSoftwareId, 0x4E, 0xF9, Bytes(1786, 0) }, false, t0));
}

// Transfers of 255 packets (1779 to 1785 bytes), the most a transfer can
// have, both ways between two bench nodes: each arrives whole, with 255
// data packets. The packet count must not wrap past 255.
TEST(TransportProtocol, TransfersOf255PacketsArriveWhole)
{
    struct TooMany { };
    for (bool broadcast : { false, true }) {
        for (std::size_t size : { std::size_t(1778), std::size_t(1779), std::size_t(1785) }) {
            std::deque<vbus::Frame> toB, toA;
            int dataPackets = 0;
            auto count = [&](const vbus::Frame& f) {
                if (((f.id >> 16) & 0xFF) == 0xEB)
                    ++dataPackets;
                if (dataPackets > 1000)
                    throw TooMany {};
            };
            std::vector<bench::Message> got;
            bench::TransportTiming timing = scriptTiming();
            timing.bamPacketGap = 1ms;
            bench::TransportProtocol a(
                0x4E, timing, [&](const vbus::Frame& f) { count(f), toB.push_back(f); },
                [](const bench::Message&) {});
            bench::TransportProtocol b(
                0xF9, timing, [&](const vbus::Frame& f) { toA.push_back(f); },
                [&](const bench::Message& m) { got.push_back(m); });
            Bytes data(size);
            for (std::size_t i = 0; i < size; ++i)
                data[i] = uint8_t(i * 7 + 3);
            Clock::time_point now = t0;
            try {
                ASSERT_TRUE(a.send(
                    bench::Message { 6, 0xFEDA, 0x4E, broadcast ? uint8_t(0xFF) : uint8_t(0xF9), data },
                    broadcast, now));
                for (int step = 0; step < 2000 && !(a.idle() && b.idle() && toA.empty() && toB.empty());
                     ++step) {
                    now += 1ms;
                    while (!toB.empty()) {
                        b.onFrame(toB.front(), now);
                        toB.pop_front();
                    }
                    while (!toA.empty()) {
                        a.onFrame(toA.front(), now);
                        toA.pop_front();
                    }
                    a.poll(now);
                    b.poll(now);
                }
            } catch (const TooMany&) {
                ADD_FAILURE() << "packets sent without end, " << size << " bytes";
            }
            ASSERT_EQ(got.size(), 1u) << size << (broadcast ? " BAM" : " RTS/CTS");
            EXPECT_EQ(got[0].data, data) << size;
            EXPECT_EQ(dataPackets, int((size + 6) / 7)) << size;
        }
    }
}

// ISO 15765-2: the data of each frame, as hex, both ways.
struct IsoTpStep {
    int atMs;
    std::string feed; // frame data from the peer, or empty to poll
    std::vector<std::string> sent;
    bool functional = false; // `feed` came functionally addressed
};
struct IsoTpScript {
    const char* name;
    std::string send; // payload sent at 0, or empty
    std::vector<IsoTpStep> steps;
    std::vector<std::string> delivered;
};

void PrintTo(const IsoTpScript& s, std::ostream* os)
{
    *os << s.name;
}

class IsoTpScriptTest : public testing::TestWithParam<IsoTpScript> { };

TEST_P(IsoTpScriptTest, Frames)
{
    const IsoTpScript& s = GetParam();
    std::vector<std::string> sent, delivered;
    bench::IsoTpTiming timing; // N_Bs and N_Cr 1000 ms, flow control "all at once"
    bench::IsoTpChannel ch(
        timing, [&](const Bytes& d) { sent.push_back(bench::toHex(d)); },
        [&](const Bytes& p, bool) { delivered.push_back(bench::toHex(p)); });
    if (!s.send.empty()) {
        ASSERT_TRUE(ch.send(hex(s.send), t0));
    }
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const auto t = t0 + std::chrono::milliseconds(s.steps[i].atMs);
        if (!s.steps[i].feed.empty()) {
            const Bytes d = hex(s.steps[i].feed);
            ch.onFrame(d.data(), d.size(), s.steps[i].functional, t);
        }
        ch.poll(t);
        EXPECT_EQ(sent, s.steps[i].sent) << "step " << i;
        sent.clear();
    }
    EXPECT_EQ(delivered, s.delivered);
}

// 30 bytes: a first frame and four consecutive frames.
const std::string kLong = "62F190"
                          "0102030405060708090A0B0C0D0E0F101112131415161718191A1B";
const std::string kFirst = "101E62F190010203";
const std::vector<std::string> kConsecutive
    = { "210405060708090A", "220B0C0D0E0F1011", "2312131415161718", "24191A1BAAAAAAAA" };

INSTANTIATE_TEST_SUITE_P(Scripts, IsoTpScriptTest,
    testing::Values(IsoTpScript { "single", "62F18A0100", { { 0, "", { "0562F18A0100AAAA" } } }, {} },
        // Block size 2: two consecutive frames, then wait for the next flow control.
        IsoTpScript { "blocks", kLong,
            { { 0, "", { kFirst } }, { 5, "3002005555555555", { kConsecutive[0], kConsecutive[1] } },
                { 6, "", {} }, { 10, "3000005555555555", { kConsecutive[2], kConsecutive[3] } } },
            {} },
        // Separation time 10 ms: one consecutive frame per 10 ms.
        IsoTpScript { "separation", kLong,
            { { 0, "", { kFirst } }, { 5, "30000A5555555555", { kConsecutive[0] } }, { 14, "", {} },
                { 15, "", { kConsecutive[1] } }, { 25, "", { kConsecutive[2] } },
                { 35, "", { kConsecutive[3] } } },
            {} },
        // Flow control "wait" restarts N_Bs; without flow control the send is given up.
        IsoTpScript { "no_flow_control", kLong,
            { { 0, "", { kFirst } }, { 900, "3100005555555555", {} }, { 1800, "", {} }, { 1900, "", {} },
                { 1901, "3000005555555555", {} } },
            {} },
        // A segmented request is answered with flow control and delivered whole.
        IsoTpScript { "receive_segmented", "",
            { { 0, "100A2EF190414243", { "300000AAAAAAAAAA" } }, { 5, "2144454647555555", {} } },
            { "2EF19041424344454647" } },
        // A consecutive frame out of sequence loses the message.
        IsoTpScript { "receive_bad_sequence", "",
            { { 0, "100A2EF190414243", { "300000AAAAAAAAAA" } }, { 5, "2244454647555555", {} } }, {} },
        IsoTpScript { "receive_single", "", { { 0, "0322F18A55555555", {} } }, { "22F18A" } },
        // A functional single frame between a physical first frame and its
        // consecutive frame is a reception of its own: both are delivered.
        IsoTpScript { "functional_during_reception", "",
            { { 0, "100A2EF190414243", { "300000AAAAAAAAAA" } }, { 2, "0322F18A55555555", {}, true },
                { 5, "2144454647555555", {} } },
            { "22F18A", "2EF19041424344454647" } },
        // A physical single frame there is a new request: the reception ends.
        IsoTpScript { "physical_single_ends_reception", "",
            { { 0, "100A2EF190414243", { "300000AAAAAAAAAA" } }, { 2, "0322F18A55555555", {} },
                { 5, "2144454647555555", {} } },
            { "22F18A" } }),
    [](const testing::TestParamInfo<IsoTpScript>& i) { return std::string(i.param.name); });

// The receiver counts consecutive frames sent closer together than the
// separation time its flow control asked for, by the frames' send stamps.
TEST(IsoTpChannel, CountsConsecutiveFramesCloserThanItsSeparationTime)
{
    bench::IsoTpTiming timing;
    timing.stMin = 5;
    std::vector<std::string> sent, delivered;
    bench::IsoTpChannel ch(
        timing, [&](const Bytes& d) { sent.push_back(bench::toHex(d)); },
        [&](const Bytes& p, bool) { delivered.push_back(bench::toHex(p)); });
    auto feed = [&](const std::string& frame, int sentAtUs) {
        const Bytes d = hex(frame);
        const auto at = t0 + std::chrono::microseconds(sentAtUs);
        ch.onFrame(d.data(), d.size(), false, at + 1ms, at);
    };
    feed("101B2EF190414243", 0);
    ASSERT_EQ(sent, std::vector<std::string> { "300005AAAAAAAAAA" });
    feed("2144454647484950", 1000);
    feed("2251525354555657", 6000); // 5 ms: kept
    EXPECT_EQ(ch.separationShortfall(), 0);
    feed("2358555555555555", 10999); // 4.999 ms: too soon
    EXPECT_EQ(ch.separationShortfall(), 1);
    EXPECT_EQ(delivered.size(), 1u);
}

// A reply to a functional request asked for while a segmented reply is
// being sent waits for its end instead of cutting into it.
TEST(IsoTpChannel, ASingleFrameWaitsForTheSegmentedReplyInProgress)
{
    std::vector<std::string> sent;
    bench::IsoTpChannel ch(
        bench::IsoTpTiming {}, [&](const Bytes& d) { sent.push_back(bench::toHex(d)); },
        [](const Bytes&, bool) {});
    ASSERT_TRUE(ch.send(hex(kLong), t0));
    ASSERT_TRUE(ch.send(hex("62F18A0100"), t0 + 1ms));
    EXPECT_EQ(sent, std::vector<std::string> { kFirst });
    const Bytes fc = hex("3000005555555555");
    ch.onFrame(fc.data(), fc.size(), false, t0 + 2ms);
    std::vector<std::string> expected { kFirst };
    expected.insert(expected.end(), kConsecutive.begin(), kConsecutive.end());
    expected.push_back("0562F18A0100AAAA");
    EXPECT_EQ(sent, expected);
}

TEST(UdsServer, ReadDataByIdentifierAndNegativeResponses)
{
    bench::UdsServer uds;
    uds.addDataIdentifier(0xF18A, [] { return Bytes { 0x01, 0x00 }; });
    uds.addDataIdentifier(0xF190, [] { return std::optional<Bytes>(); });
    struct Case {
        std::string request;
        bool functional;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        { "22F18A", false, "62F18A0100" },
        { "22F18A", true, "62F18A0100" },
        { "22F18AF18A", false, "62F18A0100F18A0100" },
        { "22F191", false, "7F2231" },
        { "22F190", false, "7F2231" }, // a reader with nothing to give
        { "22F191", true, std::nullopt },
        { "22F1", false, "7F2213" },
        { "22F1", true, "7F2213" },
        { "A5", false, "7FA511" },
        { "A5", true, std::nullopt },
        { "", false, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto reply = uds.handle(bench::UdsRequest { 0xFA, c.functional, hex(c.request), std::nullopt });
        EXPECT_EQ(reply ? std::optional<std::string>(bench::toHex(*reply)) : std::nullopt, c.reply)
            << c.request << (c.functional ? " functional" : " physical");
    }
}

TEST(J1939, IdentifiersNamesAndDm1)
{
    EXPECT_EQ(bench::makeId(6, 0xEA00, 0x4E, 0xF9), 0x18EA4EF9u);
    EXPECT_EQ(bench::makeId(6, 0xFEDA, 0x4E, 0x35), 0x18FEDA35u); // PDU2: no destination
    EXPECT_EQ(bench::makeId(7, 0xEC00, 0xFF, 0xBC), 0x1CECFFBCu);
    const bench::IdFields f = bench::splitId(0x18DAFA4E);
    EXPECT_EQ(f.priority, 6);
    EXPECT_EQ(f.pgn, 0xDA00u);
    EXPECT_EQ(f.destination, 0xFA);
    EXPECT_EQ(f.source, 0x4E);
    EXPECT_EQ(bench::splitId(0x18FECA98).destination, 0xFF);

    const bench::Name tool = bench::makeName(0x81, 0, 0);
    EXPECT_EQ(bench::toHex(tool.data(), 8), "0000000000810000");
    EXPECT_EQ(bench::toHex(bench::makeName(0x81, 2047, 0).data(), 8), "0000E0FF00810000");
    EXPECT_LT(bench::nameValue(bench::ControllerConfig {}.contestName),
        bench::nameValue(bench::makeName(0x81, 2047, 0x1FFFFF)));

    struct Case {
        std::vector<bench::Dtc> dtcs;
        std::string data;
    };
    for (const Case& c : std::vector<Case> {
             { {}, "000000000000FFFF" },
             { { { 521501, 1, 1 } }, "04001DF5E101FFFF" },
             { { { 521501, 1, 1 }, { 521202, 0, 3 } }, "04001DF5E101F2F3E003" },
         })
        EXPECT_EQ(bench::toHex(bench::encodeDm1(c.dtcs)), c.data);
}

TEST(CandumpFormat, FramesAndLines)
{
    vbus::Frame remote4 = vbus::Frame::make(0x321, {}, false);
    remote4.remote = true;
    remote4.dlc = 4;
    vbus::Frame remote0 = remote4;
    remote0.dlc = 0;
    vbus::Frame error;
    error.errorFrame = true;
    error.dlc = 8;
    struct Case {
        vbus::Frame frame;
        std::string text;
    };
    for (const Case& c : std::vector<Case> {
             { vbus::Frame::make(0x18EEFFF9, { 0, 0, 0, 0, 0, 0x81, 0, 0 }), "18EEFFF9#0000000000810000" },
             { vbus::Frame::make(0x0000004E, { 0xDA }), "0000004E#DA" },
             { vbus::Frame::make(0x18DAFA4E, {}), "18DAFA4E#" },
             { vbus::Frame::make(0x123, { 1, 2 }, false), "123#0102" },
             { vbus::Frame::make(0x7, {}, false), "007#" },
             { remote4, "321#R4" },
             { remote0, "321#R" },
             { error, "20000000#0000000000000000" },
         })
        EXPECT_EQ(bench::candumpFrame(c.frame), c.text);

    vbus::Frame f = vbus::Frame::make(0x18FECA4E, { 0, 0, 0, 0, 0, 0, 0xFF, 0xFF });
    f.timestampUs = 5'000'123;
    EXPECT_EQ(bench::candumpLine(f, "bench1", 1'436'509'047'000'000),
        "(1436509052.000123) bench1 18FECA4E#000000000000FFFF");
    EXPECT_EQ(bench::candumpLine(f, "b", 0), "(0000000005.000123) b 18FECA4E#000000000000FFFF");
}

TEST(BenchOptions, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::function<void(const bench::BenchOptions&)> check;
    };
    using bench::Fault;
    auto byKind
        = [](const bench::BenchOptions& o, const std::string& kind) -> const bench::ControllerConfig& {
        for (const auto& c : o.controllers)
            if (c.kind == kind)
                return c;
        static bench::ControllerConfig none;
        ADD_FAILURE() << "no " << kind;
        return none;
    };
    const std::vector<Case> cases = {
        { {}, true,
            [](const bench::BenchOptions& o) {
                ASSERT_EQ(o.controllers.size(), 11u);
                std::vector<int> addresses;
                for (const auto& c : o.controllers)
                    addresses.push_back(c.address);
                EXPECT_EQ(addresses,
                    (std::vector<int> { 0x4E, 0x9A, 0x98, 0x99, 0xBC, 0x00, 0x03, 0x27, 0x5A, 0x66, 0x80 }));
                EXPECT_TRUE(o.logPath.empty());
                EXPECT_EQ(o.controllers[0].timing.dm1Period, 1000ms);
            } },
        { { "--bus", "b1", "--controllers", "efan,btms@0x19", "--fault", "btms=silent", "--log", "x.log" },
            true,
            [&](const bench::BenchOptions& o) {
                EXPECT_EQ(o.bus, "b1");
                EXPECT_EQ(o.logPath, "x.log");
                ASSERT_EQ(o.controllers.size(), 2u);
                EXPECT_EQ(byKind(o, "btms").address, 0x19);
                EXPECT_EQ(byKind(o, "btms").fault, Fault::Silent);
                EXPECT_EQ(byKind(o, "efan").fault, Fault::None);
            } },
        { { "--controllers=efan,efan-old", "--fault=0x4E=garbage", "--fault", "efan-old@0x35=contest" }, true,
            [&](const bench::BenchOptions& o) {
                EXPECT_EQ(byKind(o, "efan").fault, Fault::Garbage);
                EXPECT_EQ(byKind(o, "efan-old").fault, Fault::ContestAddress);
            } },
        { { "--transport", "ecp=bam", "--dtc", "mcp=521501:1,521202:0:3", "--dm1-period", "0", "--duration",
              "1.5" },
            true,
            [&](const bench::BenchOptions& o) {
                EXPECT_EQ(byKind(o, "ecp").softwareIdTransport, bench::TransportMode::Bam);
                EXPECT_EQ(
                    byKind(o, "mcp").dtcs, (std::vector<bench::Dtc> { { 521501, 1, 1 }, { 521202, 0, 3 } }));
                EXPECT_EQ(byKind(o, "btms").timing.dm1Period, 0ms);
                EXPECT_EQ(o.duration, 1500ms);
            } },
        { { "--secret", "efan=0123456789abcdef", "--uds-nrc", "ecp=0x27:0x22", "--uds-lose", "btms=0x3E",
              "--uds-pending", "mcp=0x10:300", "--session-timeout", "efan=800", "--sa-lockout",
              "ecp=5:2000" },
            true,
            [&](const bench::BenchOptions& o) {
                EXPECT_EQ(byKind(o, "efan").security.secret, "0123456789abcdef");
                EXPECT_EQ(byKind(o, "efan").security.sessionTimeout, 800ms);
                EXPECT_EQ(byKind(o, "rooftop").security.secret, "TarvikBenchKey16");
                EXPECT_EQ(
                    byKind(o, "ecp").security.injectedNrc, (std::map<uint8_t, uint8_t> { { 0x27, 0x22 } }));
                EXPECT_EQ(byKind(o, "ecp").security.maxAttempts, 5);
                EXPECT_EQ(byKind(o, "ecp").security.lockoutDelay, 2000ms);
                EXPECT_EQ(byKind(o, "btms").security.lostReplies, (std::set<uint8_t> { 0x3E }));
                EXPECT_EQ(byKind(o, "mcp").security.pending.at(0x10), 300ms);
            } },
        { { "--secret", "efan=short" }, false, nullptr },
        { { "--uds-nrc", "efan=0x27" }, false, nullptr },
        { { "--uds-pending", "efan=0x10:x" }, false, nullptr },
        { { "--sa-lockout", "efan=0:100" }, false, nullptr },
        { { "--help" }, true, [](const bench::BenchOptions& o) { EXPECT_TRUE(o.help); } },
        { { "--controllers", "efan,efan" }, false, nullptr },
        { { "--controllers", "mcp,btms@0x98" }, false, nullptr },
        { { "--controllers", "fridge" }, false, nullptr },
        { { "--controllers", "efan@0x1FF" }, false, nullptr },
        { { "--fault", "ecp=loud" }, false, nullptr },
        { { "--controllers", "efan", "--fault", "btms=silent" }, false, nullptr },
        { { "--fault", "silent" }, false, nullptr },
        { { "--transport", "efan=carrier-pigeon" }, false, nullptr },
        { { "--dtc", "efan=521501" }, false, nullptr },
        { { "--dtc", "efan=521501:32" }, false, nullptr },
        { { "--bus", "a/b" }, false, nullptr },
        { { "--bus" }, false, nullptr },
        { { "--duration", "-1" }, false, nullptr },
        { { "--duration", "1e300" }, false, nullptr },
        { { "--duration", "nan" }, false, nullptr },
        { { "--duration", "inf" }, false, nullptr },
        { { "--duration", "31622401" }, false, nullptr },
        { { "--duration", "31622400" }, true,
            [](const bench::BenchOptions& o) {
                EXPECT_EQ(o.duration, std::chrono::milliseconds(31622400000LL));
            } },
        { { "--dtc-at", "efan=ult@" }, false, nullptr },
        { { "--dtc-at", "efan=@521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=-1@521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=nan@521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=inf@521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=1e300@521501:3" }, false, nullptr },
        { { "--dtc-at", "efan=2x@521501:3" }, false, nullptr },
        { { "--controllers", "efan", "--dtc-at", "efan=2.5@521501:3" }, true,
            [](const bench::BenchOptions& o) {
                ASSERT_EQ(o.controllers.size(), 1u);
                const auto& schedule = o.controllers[0].diagnostics.schedule;
                ASSERT_EQ(schedule.size(), 1u);
                EXPECT_EQ(schedule[0].first, std::chrono::milliseconds(2500));
                ASSERT_EQ(schedule[0].second.size(), 1u);
                EXPECT_EQ(schedule[0].second[0].spn, 521501u);
            } },
        { { "--controllers", "none" }, true,
            [](const bench::BenchOptions& o) { EXPECT_TRUE(o.controllers.empty()); } },
        { { "--frobnicate" }, false, nullptr },
    };
    for (const Case& c : cases) {
        bench::BenchOptions o;
        std::string error;
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(bench::parseBenchOptions(c.args, &o, &error), c.ok) << line << error;
        if (c.ok && c.check)
            c.check(o);
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << line;
        }
    }
    EXPECT_NE(bench::benchUsage().find("--controllers"), std::string::npos);
    EXPECT_NE(bench::benchUsage().find("--controllers none"), std::string::npos)
        << "the bus with no controller";
    EXPECT_NE(bench::benchUsage().find("--secret"), std::string::npos);
}

} // namespace
