// The simulated controllers on a private virtual bus, with the test playing
// the tool: software identification in each form, the UDS 0xF18A read, the
// periodic DM1, every scripted fault, the candump log of a session, and the
// tarvik-bench program.

#include "CandumpLogger.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "adapters/RP1210Support.h"
#include "bus/MessageRouter.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;
using bench::Bytes;
using bench::Fault;
using bench::TransportMode;

namespace {

using Match = std::function<bool(const vbus::Frame&)>;

// The tool's side of the bus in a test.
class Tool {
public:
    Tool(const std::string& root, const std::string& bus)
    {
        std::string error;
        member = vbus::Member::joinAt(root, bus, &error);
        EXPECT_TRUE(member) << error;
    }
    void send(uint32_t id, const Bytes& data)
    {
        vbus::Frame f;
        f.id = id;
        f.dlc = uint8_t(data.size());
        std::copy(data.begin(), data.end(), f.data.begin());
        ASSERT_TRUE(member->send(f));
    }
    // The next frame that matches within `timeout`; others are skipped.
    std::optional<vbus::Frame> next(const Match& match, std::chrono::milliseconds timeout = 60000ms)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto f = member->receive(left);
            if (f && match(*f))
                return f;
        }
    }
    // Every matching frame within `span`.
    std::vector<vbus::Frame> collect(const Match& match, std::chrono::milliseconds span)
    {
        std::vector<vbus::Frame> got;
        const auto end = std::chrono::steady_clock::now() + span;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return got;
            if (auto f = member->receive(left); f && match(*f))
                got.push_back(*f);
        }
    }
    void drain()
    {
        while (member->receive(0ms)) { }
    }

    std::unique_ptr<vbus::Member> member;
};

Match from(uint8_t source)
{
    return [=](const vbus::Frame& f) { return (f.id & 0xFF) == source; };
}
Match withId(uint32_t id)
{
    return [=](const vbus::Frame& f) { return f.id == id; };
}
Match withIdMask(uint32_t id, uint32_t mask)
{
    return [=](const vbus::Frame& f) { return (f.id & mask) == id; };
}

std::string data(const vbus::Frame& f)
{
    return bench::toHex(f.data.data(), f.dlc);
}
std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

const Bytes kSoftwareIdRequest = { 0xDA, 0xFE, 0x00 };
const Bytes kSupplierRead = { 0x03, 0x22, 0xF1, 0x8A, 0x55, 0x55, 0x55, 0x55 };
constexpr uint32_t kFunctionalUds = 0x18DBFFFA;

uint32_t requestId(uint8_t destination)
{
    return bench::makeId(6, bench::kPgnRequest, destination, 0xF9);
}

// Short pacing and time-outs: nothing in these tests waits real seconds.
bench::ControllerConfig testConfig(const std::string& kind)
{
    bench::ControllerConfig c = *bench::defaultConfig(kind);
    c.timing.dm1Period = 0ms;
    c.timing.transport.bamPacketGap = 2ms;
    c.timing.transport.T3 = 150ms;
    c.timing.transport.T4 = 150ms;
    return c;
}

class ControllerTest : public testing::Test {
protected:
    std::string root() const { return dir.path().toStdString(); }
    // A private bus per test, short enough for socket paths.
    std::string bus() const
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        return "ctl-" + std::string(info->name()).substr(0, 12) + "-" + std::to_string(::getpid());
    }
    bench::SimulatedController& run(bench::ControllerConfig config)
    {
        auto c = bench::makeController(std::move(config));
        std::string error;
        EXPECT_TRUE(c->start(bus(), &error, root())) << error;
        running.push_back(std::move(c));
        return *running.back();
    }
    void TearDown() override
    {
        for (auto& c : running)
            c->stop();
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<bench::SimulatedController>> running;
};

enum class Form { Single, Bam, RtsCts };

// Receives a software identification from `address` in the expected form.
// An RTS/CTS transfer is invited two packets per CTS and acknowledged.
Bytes receiveSoftwareId(Tool& tool, uint8_t address, Form form)
{
    Bytes out;
    if (form == Form::Single) {
        auto f = tool.next(withId(0x18FEDA00u | address));
        EXPECT_TRUE(f) << "no single frame";
        if (!f)
            return out;
        EXPECT_EQ(f->dlc, 8);
        out.assign(f->data.begin(), f->data.begin() + f->dlc);
        while (!out.empty() && out.back() == 0xFF) // padding
            out.pop_back();
        return out;
    }
    const uint32_t cm = (form == Form::Bam ? 0x1CECFF00u : 0x1CECF900u) | address;
    const uint32_t dtId = (form == Form::Bam ? 0x1CEBFF00u : 0x1CEBF900u) | address;
    auto announce = tool.next(withId(cm));
    EXPECT_TRUE(announce) << "no " << (form == Form::Bam ? "BAM" : "RTS");
    if (!announce)
        return out;
    const auto& a = announce->data;
    EXPECT_EQ(a[0], form == Form::Bam ? 0x20 : 0x10);
    EXPECT_EQ(bench::readPgn(&a[5]), bench::kPgnSoftwareId);
    const unsigned size = unsigned(a[1] | a[2] << 8), packets = a[3];
    EXPECT_EQ(packets, (size + 6) / 7);
    const uint32_t ctsId = 0x1CEC00F9u | (uint32_t(address) << 8);
    unsigned nextPacket = 1;
    while (nextPacket <= packets) {
        unsigned window = packets;
        if (form == Form::RtsCts) {
            window = std::min(2u, packets - nextPacket + 1);
            tool.send(ctsId, { 0x11, uint8_t(window), uint8_t(nextPacket), 0xFF, 0xFF, 0xDA, 0xFE, 0x00 });
        }
        for (unsigned i = 0; i < window; ++i, ++nextPacket) {
            auto dt = tool.next(withId(dtId));
            EXPECT_TRUE(dt) << "packet " << nextPacket << " missing";
            if (!dt)
                return out;
            EXPECT_EQ(dt->data[0], nextPacket);
            out.insert(out.end(), dt->data.begin() + 1, dt->data.begin() + dt->dlc);
        }
        if (form == Form::RtsCts && nextPacket <= packets) {
            EXPECT_TRUE(tool.collect(withId(dtId), 20ms).empty()) << "packets beyond the CTS window";
        }
    }
    if (form == Form::RtsCts)
        tool.send(
            ctsId, { 0x13, uint8_t(size), uint8_t(size >> 8), uint8_t(packets), 0xFF, 0xDA, 0xFE, 0x00 });
    out.resize(std::min<std::size_t>(out.size(), size));
    return out;
}

struct SoftwareIdCase {
    const char* kind;
    uint8_t address;
    bool globalRequest;
    TransportMode mode;
    Form form;
    std::string expected;
};

TEST_F(ControllerTest, SoftwareIdentificationInEachForm)
{
    const std::vector<SoftwareIdCase> cases = {
        { "efan", 0x4E, false, TransportMode::Auto, Form::RtsCts,
            "\x02"
            "58KA0451#02*S123456*" },
        { "efan", 0x4E, true, TransportMode::Auto, Form::Bam,
            "\x02"
            "58KA0451#02*S123456*" },
        { "efan-old", 0x35, false, TransportMode::Auto, Form::Single,
            "\x01"
            "73412B*" },
        { "ecp", 0x9A, false, TransportMode::Auto, Form::RtsCts,
            "\x02"
            "61234D*V2.10*" },
        { "ecp", 0x9A, false, TransportMode::Bam, Form::Bam,
            "\x02"
            "61234D*V2.10*" },
        { "mcp", 0x98, false, TransportMode::Auto, Form::Single,
            "\x01"
            "52345C*" },
        { "rooftop", 0x99, false, TransportMode::Auto, Form::Single,
            "\x01"
            "44556E*" },
        { "btms", 0xBC, false, TransportMode::Auto, Form::RtsCts,
            "\x02"
            "58RM0284#01*S654321*" },
        { "btms", 0xBC, true, TransportMode::RtsCts, Form::RtsCts,
            "\x02"
            "58RM0284#01*S654321*" },
    };
    Tool tool(root(), bus());
    std::map<std::string, bench::SimulatedController*> started;
    for (const char* kind : { "efan", "efan-old", "ecp", "mcp", "rooftop", "btms" })
        started[kind] = &run(testConfig(kind));
    for (const SoftwareIdCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.globalRequest ? " global" : " directed") + " "
            + bench::transportModeName(c.mode));
        bench::SimulatedController& controller = *started.at(c.kind);
        ASSERT_EQ(controller.address(), c.address);
        controller.setSoftwareId(c.expected, c.mode); // the default text, with the mode of the case
        if (c.globalRequest) {
            // Everyone answers a global request; the others' answers are skipped.
            for (auto& [kind, other] : started)
                if (other != &controller)
                    other->setFault(Fault::Silent);
        }
        tool.drain();
        tool.send(requestId(c.globalRequest ? 0xFF : c.address), kSoftwareIdRequest);
        EXPECT_EQ(text(receiveSoftwareId(tool, c.address, c.form)), c.expected);
        for (auto& [kind, other] : started)
            other->setFault(Fault::None);
        EXPECT_TRUE(tool.collect(withIdMask(0x00ECF900u | c.address, 0x00FFFFFF), 50ms).empty())
            << "no abort or second transfer after the acknowledgement";
    }
}

TEST_F(ControllerTest, DefaultTextsAreTheDefaultConfiguration)
{
    // The case table above passes each controller's own default text.
    EXPECT_EQ(bench::defaultConfig("efan")->softwareId,
        "\x02"
        "58KA0451#02*S123456*");
    EXPECT_EQ(bench::defaultConfig("efan-old")->softwareId,
        "\x01"
        "73412B*");
    EXPECT_EQ(bench::defaultConfig("ecp")->softwareId,
        "\x02"
        "61234D*V2.10*");
    EXPECT_EQ(bench::defaultConfig("mcp")->softwareId,
        "\x01"
        "52345C*");
    EXPECT_EQ(bench::defaultConfig("rooftop")->softwareId,
        "\x01"
        "44556E*");
    EXPECT_EQ(bench::defaultConfig("btms")->softwareId,
        "\x02"
        "58RM0305#01*S654321*");
    EXPECT_FALSE(bench::defaultConfig("fridge"));
}

TEST_F(ControllerTest, UdsReads)
{
    // The controllers' reply is exactly what the tool's router sets apart.
    EXPECT_EQ(data(vbus::Frame::make(0,
                  { 0x05, 0x62, 0xF1, 0x8A, uint8_t(bench::kSystemSupplierId >> 8),
                      uint8_t(bench::kSystemSupplierId), 0xAA, 0xAA })),
        ADDRESS_FINDING_RESPONSE().toHex().toUpper().toStdString());

    Tool tool(root(), bus());
    for (const char* kind : { "efan", "efan-old", "ecp", "mcp", "rooftop", "btms" })
        run(testConfig(kind));
    const Match udsReply = withIdMask(0x18DAFA00, 0xFFFFFF00);

    // The functional read: one reply from each controller.
    tool.send(kFunctionalUds, kSupplierRead);
    std::set<std::pair<uint32_t, std::string>> replies;
    for (const auto& f : tool.collect(udsReply, 300ms))
        replies.insert({ f.id, data(f) });
    std::set<std::pair<uint32_t, std::string>> expected;
    for (uint32_t a : { 0x4E, 0x35, 0x9A, 0x98, 0x99, 0xBC })
        expected.insert({ 0x18DAFA00u | a, "0562F18A0100AAAA" });
    EXPECT_EQ(replies, expected);

    struct Case {
        uint32_t id;
        Bytes request;
        std::optional<std::string> reply; // from 0x4E
    };
    const std::vector<Case> cases = {
        { 0x18DA4EFA, kSupplierRead, "0562F18A0100AAAA" },
        { 0x18DA4EFA, { 0x03, 0x22, 0xF1, 0x90, 0x55, 0x55, 0x55, 0x55 }, "037F2231AAAAAAAA" },
        { 0x18DA4EFA, { 0x01, 0xA5, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }, "037FA511AAAAAAAA" },
        { kFunctionalUds, { 0x03, 0x22, 0xF1, 0x90, 0x55, 0x55, 0x55, 0x55 }, std::nullopt },
        { 0x18DA35FA, { 0x01, 0xA5, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }, std::nullopt }, // another's
    };
    for (const Case& c : cases) {
        tool.drain();
        tool.send(c.id, c.request);
        const auto got = tool.collect(withId(0x18DAFA4E), 100ms);
        if (c.reply) {
            ASSERT_EQ(got.size(), 1u) << bench::toHex(c.request);
            EXPECT_EQ(data(got[0]), *c.reply);
        } else {
            EXPECT_TRUE(got.empty()) << bench::toHex(c.request);
        }
    }
}

TEST_F(ControllerTest, PeriodicDm1)
{
    struct Case {
        const char* kind;
        std::vector<bench::Dtc> dtcs;
        std::string data; // single frame, or the BAM's whole data
    };
    const std::vector<Case> cases = {
        { "efan", {}, "000000000000FFFF" },
        { "ecp", { { 521501, 1, 1 } }, "04001DF5E101FFFF" },
        { "btms", { { 521501, 1, 1 }, { 521202, 0, 3 } }, "04001DF5E101F2F3E003" },
    };
    Tool tool(root(), bus());
    for (const Case& c : cases) {
        auto config = testConfig(c.kind);
        config.timing.dm1Period = 25ms;
        config.dtcs = c.dtcs;
        run(config);
    }
    std::map<uint8_t, std::vector<uint64_t>> stamps;
    std::map<uint8_t, Bytes> bam;
    std::map<uint8_t, std::set<std::string>> seen;
    for (const vbus::Frame& f : tool.collect([](const vbus::Frame&) { return true; }, 400ms)) {
        const uint8_t sa = uint8_t(f.id);
        if ((f.id & 0xFFFFFF00) == 0x18FECA00) {
            stamps[sa].push_back(f.timestampUs);
            seen[sa].insert(data(f));
        } else if ((f.id & 0xFFFFFF00) == 0x1CECFF00 && f.data[0] == 0x20) {
            EXPECT_EQ(bench::readPgn(&f.data[5]), bench::kPgnDm1);
            stamps[sa].push_back(f.timestampUs);
            bam[sa].clear();
        } else if ((f.id & 0xFFFFFF00) == 0x1CEBFF00) {
            bam[sa].insert(bam[sa].end(), f.data.begin() + 1, f.data.begin() + 8);
            if (bam[sa].size() >= 10) {
                bam[sa].resize(10);
                seen[sa].insert(bench::toHex(bam[sa]));
            }
        }
    }
    for (const Case& c : cases) {
        const uint8_t a = bench::defaultConfig(c.kind)->address;
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(seen[a], std::set<std::string> { c.data });
        const auto& t = stamps[a];
        ASSERT_GE(t.size(), 8u) << "a DM1 every 25 ms for 400 ms";
        const double meanGapMs = double(t.back() - t.front()) / double(t.size() - 1) / 1000.0;
        EXPECT_NEAR(meanGapMs, 25.0, 8.0);
    }
}

TEST_F(ControllerTest, SilentFallsQuietAndComesBack)
{
    Tool tool(root(), bus());
    auto config = testConfig("efan-old");
    config.timing.dm1Period = 20ms;
    bench::SimulatedController& c = run(config);
    EXPECT_TRUE(tool.next(withId(0x18FECA35), 500ms)) << "a DM1 before the fault";

    c.setFault(Fault::Silent);
    EXPECT_EQ(c.fault(), Fault::Silent);
    tool.collect(from(0x35), 30ms); // what was on its way
    tool.send(requestId(0x35), kSoftwareIdRequest);
    tool.send(kFunctionalUds, kSupplierRead);
    tool.send(requestId(0x35), { 0x00, 0xEE, 0x00 });
    EXPECT_TRUE(tool.collect(from(0x35), 200ms).empty()) << "nothing at all while silent";

    c.setFault(Fault::None);
    tool.send(requestId(0x35), kSoftwareIdRequest);
    EXPECT_TRUE(tool.next(withId(0x18FEDA35), 500ms));
    EXPECT_TRUE(tool.next(withId(0x18FECA35), 500ms));
}

TEST_F(ControllerTest, SilentDropsATransferInProgress)
{
    Tool tool(root(), bus());
    bench::SimulatedController& c = run(testConfig("efan"));
    tool.send(requestId(0x4E), kSoftwareIdRequest);
    ASSERT_TRUE(tool.next(withId(0x1CECF94E)));
    c.setFault(Fault::Silent);
    tool.collect(from(0x4E), 30ms);
    tool.send(0x1CEC4EF9, { 0x11, 0x03, 0x01, 0xFF, 0xFF, 0xDA, 0xFE, 0x00 });
    EXPECT_TRUE(tool.collect(from(0x4E), 300ms).empty()) << "no packets, and no abort after T3";
}

struct GarbageCase {
    const char* name;
    const char* kind;
    TransportMode mode;
    std::function<void(Tool&)> ask;
    std::function<void(Tool&)> check;
};

TEST_F(ControllerTest, GarbageAnswers)
{
    const std::vector<GarbageCase> cases = {
        { "short single frame", "efan-old", TransportMode::Auto,
            [](Tool& t) { t.send(requestId(0x35), kSoftwareIdRequest); },
            [](Tool& t) {
                auto f = t.next(withId(0x18FEDA35));
                ASSERT_TRUE(f);
                EXPECT_EQ(data(*f), "013733");
            } },
        { "UDS frame shorter than its length", "efan-old", TransportMode::Auto,
            [](Tool& t) { t.send(kFunctionalUds, kSupplierRead); },
            [](Tool& t) {
                auto f = t.next(withId(0x18DAFA35));
                ASSERT_TRUE(f);
                EXPECT_EQ(data(*f), "0562F1");
            } },
        { "BAM without packet 2", "btms", TransportMode::Bam,
            [](Tool& t) { t.send(requestId(0xBC), kSoftwareIdRequest); },
            [](Tool& t) {
                ASSERT_TRUE(t.next(withId(0x1CECFFBC)));
                std::vector<int> sequence;
                for (const auto& f : t.collect(withId(0x1CEBFFBC), 100ms))
                    sequence.push_back(f.data[0]);
                EXPECT_EQ(sequence, (std::vector<int> { 1, 3 }));
            } },
        { "RTS/CTS without packet 2, then the time-out", "efan", TransportMode::Auto,
            [](Tool& t) { t.send(requestId(0x4E), kSoftwareIdRequest); },
            [](Tool& t) {
                ASSERT_TRUE(t.next(withId(0x1CECF94E)));
                t.send(0x1CEC4EF9, { 0x11, 0x03, 0x01, 0xFF, 0xFF, 0xDA, 0xFE, 0x00 });
                std::vector<int> sequence;
                for (const auto& f : t.collect(withId(0x1CEBF94E), 60ms))
                    sequence.push_back(f.data[0]);
                EXPECT_EQ(sequence, (std::vector<int> { 1, 3 }));
                auto abort = t.next(withId(0x1CECF94E), 60000ms); // no EoMA comes: T3 runs out
                ASSERT_TRUE(abort);
                EXPECT_EQ(data(*abort), "FF03FFFFFFDAFE00");
            } },
        { "short DM1", "ecp", TransportMode::Auto,
            [](Tool& t) {
                t.send(requestId(0x9A), { 0xCA, 0xFE, 0x00 });
            },
            [](Tool& t) {
                auto f = t.next(withId(0x18FECA9A));
                ASSERT_TRUE(f);
                EXPECT_EQ(data(*f), "000000");
            } },
    };
    Tool tool(root(), bus());
    std::map<std::string, bench::SimulatedController*> started;
    for (const char* kind : { "efan", "efan-old", "ecp", "btms" }) {
        auto config = testConfig(kind);
        config.fault = Fault::Garbage;
        started[kind] = &run(config);
    }
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = *started.at(c.kind);
        controller.setSoftwareId(bench::defaultConfig(c.kind)->softwareId, c.mode);
        tool.drain();
        c.ask(tool);
        c.check(tool);
    }
    // The same controllers answer properly once the fault is cleared.
    started.at("efan-old")->setFault(Fault::None);
    tool.drain();
    tool.send(requestId(0x35), kSoftwareIdRequest);
    auto f = tool.next(withId(0x18FEDA35));
    ASSERT_TRUE(f);
    EXPECT_EQ(data(*f), "013733343132422A");
}

TEST_F(ControllerTest, ContestsTheToolsAddress)
{
    const std::string contest = "18EEFFF9#0100000000800000";
    const QByteArray toolName = getNetworkManagementName();
    const Bytes toolNameBytes(toolName.begin(), toolName.end());
    auto claimOf = [](const vbus::Frame& f) { return bench::candumpFrame(f); };

    Tool tool(root(), bus());
    auto config = testConfig("efan-old");
    config.fault = Fault::ContestAddress;
    bench::SimulatedController& c = run(config);
    auto first = tool.next(withId(0x18EEFFF9));
    ASSERT_TRUE(first) << "a claim when the fault starts";
    EXPECT_EQ(claimOf(*first), contest);
    EXPECT_LT(bench::nameValue(config.contestName), bench::nameValue([&] {
        bench::Name n {};
        std::copy(toolNameBytes.begin(), toolNameBytes.end(), n.begin());
        return n;
    }()))
        << "the contest NAME wins against the tool's";

    struct Case {
        const char* name;
        uint32_t id;
        Bytes data;
        bool reclaim;
    };
    const std::vector<Case> cases = {
        { "the tool claims again", 0x18EEFFF9, toolNameBytes, true },
        { "a request for the claim to 0xF9", 0x18EAF900, { 0x00, 0xEE, 0x00 }, true },
        { "a request for the claim to everyone", 0x18EAFF00, { 0x00, 0xEE, 0x00 }, true },
        { "a claim with a NAME lower than ours", 0x18EEFFF9, Bytes(8, 0x00), false },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        tool.drain();
        tool.send(k.id, k.data);
        const auto claims = tool.collect(withId(0x18EEFFF9), 100ms);
        if (k.reclaim) {
            ASSERT_EQ(claims.size(), 1u);
            EXPECT_EQ(claimOf(claims[0]), contest);
        } else {
            EXPECT_TRUE(claims.empty());
        }
    }
    // Still itself at its own address.
    tool.send(requestId(0x35), kSoftwareIdRequest);
    EXPECT_TRUE(tool.next(withId(0x18FEDA35)));

    // Started again at run time, the fault claims at once.
    c.setFault(Fault::None);
    c.setFault(Fault::ContestAddress);
    auto again = tool.next(withId(0x18EEFFF9), 60000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(claimOf(*again), contest);
}

TEST_F(ControllerTest, AnswersRequestsOfItsClaimAndNacksTheUnknown)
{
    Tool tool(root(), bus());
    run(testConfig("mcp"));
    tool.send(requestId(0x98), { 0x00, 0xEE, 0x00 });
    auto claim = tool.next(withId(0x18EEFF98));
    ASSERT_TRUE(claim);
    EXPECT_EQ(data(*claim), bench::toHex(bench::defaultConfig("mcp")->name.data(), 8));
    tool.send(requestId(0x98), { 0x34, 0x12, 0x00 });
    auto nack = tool.next(withId(0x18E8FF98));
    ASSERT_TRUE(nack);
    EXPECT_EQ(data(*nack), "01FFFFFFF9341200");
    tool.send(requestId(0xFF), { 0x34, 0x12, 0x00 });
    EXPECT_TRUE(tool.collect(withId(0x18E8FF98), 100ms).empty()) << "a global request is not NACKed";
}

// The frames of a candump log, without time and bus; checks the format of
// each line and that the times never go back.
bool isHex(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) && !std::islower(c); });
}

std::vector<std::string> logFrames(const std::string& path, const std::string& bus)
{
    std::ifstream in(path);
    std::vector<std::string> frames;
    std::string text;
    double last = 0;
    while (std::getline(in, text)) {
        // "(" 10 digits "." 6 digits ") " bus " " ID "#" DATA
        const auto close = text.find(") ");
        const auto blank = text.find(' ', close + 2);
        const auto hash = text.find('#');
        const bool framed = text.size() > 19 && text[0] == '(' && close == 18 && text[11] == '.'
            && blank != std::string::npos && hash != std::string::npos && hash > blank;
        EXPECT_TRUE(framed) << text;
        if (!framed)
            continue;
        const std::string seconds = text.substr(1, 10), micros = text.substr(12, 6);
        const std::string id = text.substr(blank + 1, hash - blank - 1), payload = text.substr(hash + 1);
        EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), ::isdigit)
            && std::all_of(micros.begin(), micros.end(), ::isdigit))
            << text;
        EXPECT_EQ(text.substr(close + 2, blank - close - 2), bus);
        EXPECT_TRUE((id.size() == 8 || id.size() == 3) && isHex(id)) << text;
        EXPECT_TRUE(payload.size() % 2 == 0 && payload.size() <= 16 && isHex(payload)) << text;
        const double t = std::stod(seconds + "." + micros);
        EXPECT_GE(t, last) << text;
        last = t;
        frames.push_back(text.substr(blank + 1));
    }
    return frames;
}

TEST_F(ControllerTest, CandumpLogOfASession)
{
    const std::string path = root() + "/session.log";
    std::string error;
    auto logger = bench::CandumpLogger::open(bus(), path, &error, root());
    ASSERT_TRUE(logger) << error;
    // The tool's CTS and EoMA come when this busy machine lets them: the
    // controller's sender time-outs must not run out and add an abort.
    auto config = testConfig("efan");
    config.timing.transport.T3 = 60s;
    config.timing.transport.T4 = 60s;
    run(config);
    Tool tool(root(), bus());

    // A session as the tool runs it: claim, functional read, request, RTS/CTS.
    const QByteArray toolName = getNetworkManagementName();
    tool.send(0x18EEFFF9, Bytes(toolName.begin(), toolName.end()));
    tool.send(kFunctionalUds, kSupplierRead);
    ASSERT_TRUE(tool.next(withId(0x18DAFA4E)));
    tool.send(requestId(0x4E), kSoftwareIdRequest);
    ASSERT_TRUE(tool.next(withId(0x1CECF94E)));
    tool.send(0x1CEC4EF9, { 0x11, 0x03, 0x01, 0xFF, 0xFF, 0xDA, 0xFE, 0x00 });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tool.next(withId(0x1CEBF94E)));
    tool.send(0x1CEC4EF9, { 0x13, 0x15, 0x00, 0x03, 0xFF, 0xDA, 0xFE, 0x00 });
    tool.collect(from(0x4E), 30ms);
    running.clear();
    logger->stop();

    const std::vector<std::string> expected = {
        "18EEFFF9#" + toolName.toHex().toUpper().toStdString(),
        "18DBFFFA#0322F18A55555555",
        "18DAFA4E#0562F18A0100AAAA",
        "18EA4EF9#DAFE00",
        "1CECF94E#10150003FFDAFE00",
        "1CEC4EF9#110301FFFFDAFE00",
        "1CEBF94E#0102" + bench::toHex(bytes("58KA04")),
        "1CEBF94E#02" + bench::toHex(bytes("51#02*S")),
        "1CEBF94E#03" + bench::toHex(bytes("123456*")),
        "1CEC4EF9#13150003FFDAFE00",
    };
    const auto frames = logFrames(path, bus());
    EXPECT_EQ(logger->lines(), frames.size());
    // The controller's own periodic broadcasts (proprietary PGNs 0xFFxx from
    // 0x4E) keep their schedule: on a busy machine the session outlasts
    // their first period and some land in the log. They are not the session's.
    std::vector<std::string> session;
    for (const std::string& f : frames)
        if (f.size() < 8 || f.compare(2, 2, "FF") != 0 || f.compare(6, 2, "4E") != 0)
            session.push_back(f);
    EXPECT_EQ(session, expected) << ::testing::PrintToString(frames);

    // python-can reads the same lines back (an independent reader of the format).
    QProcess py;
    py.start("/usr/bin/python3",
        { "-c",
            "import can,sys\n"
            "ms=list(can.CanutilsLogReader(sys.argv[1]))\n"
            "print(len(ms), hex(ms[0].arbitration_id), ms[0].is_extended_id, ms[2].data.hex().upper())",
            QString::fromStdString(path) });
    ASSERT_TRUE(py.waitForFinished(20000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    EXPECT_EQ(py.readAllStandardOutput().trimmed().toStdString(),
        std::to_string(frames.size()) + " 0x18eefff9 True 0562F18A0100AAAA");
}

TEST_F(ControllerTest, BenchStartsEveryKindAndRefusesAnAddressTwice)
{
    bench::ControllerBench b;
    for (const std::string& kind : bench::controllerKinds())
        ASSERT_TRUE(b.add(bench::makeController(testConfig(kind))));
    std::string error;
    EXPECT_FALSE(b.add(bench::makeController(testConfig("efan")), &error));
    EXPECT_NE(error.find("0x4E"), std::string::npos) << error;
    ASSERT_TRUE(b.start(bus(), &error, root())) << error;
    EXPECT_EQ(b.find("efan")->address(), 0x4E);
    EXPECT_EQ(b.find("0x98")->kind(), "mcp");
    EXPECT_EQ(b.find("btms@0xBC")->kind(), "btms");
    EXPECT_EQ(b.find("fridge"), nullptr);

    // One discovery round as the tool sends it: each answers at its address.
    Tool tool(root(), bus());
    for (uint8_t a : { 0x4E, 0x35, 0x9E, 0xBC, 0x98, 0x9A, 0x99, 0x01, 0x19 })
        tool.send(requestId(a), kSoftwareIdRequest);
    const std::set<uint8_t> answering { 0x4E, 0x35, 0xBC, 0x98, 0x9A, 0x99 };
    const Match answer = [](const vbus::Frame& f) {
        return (f.id & 0xFFFF0000) == 0x1CEC0000 || (f.id & 0xFFFFFF00) == 0x18FEDA00;
    };
    // Every answer, however long a loaded machine takes; then a while more
    // for one from an address that must stay silent.
    std::set<uint8_t> answered;
    while (!std::includes(answered.begin(), answered.end(), answering.begin(), answering.end())) {
        const auto f = tool.next(answer);
        if (!f)
            break;
        answered.insert(uint8_t(f->id));
    }
    for (const auto& f : tool.collect(answer, 300ms))
        answered.insert(uint8_t(f.id));
    EXPECT_EQ(answered, answering);
    b.stop();
    for (const auto& c : b.controllers())
        EXPECT_FALSE(c->isRunning());
}

TEST_F(ControllerTest, Program)
{
    QProcess help;
    help.start(TARVIK_BENCH_PROGRAM, { "--help" });
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("--controllers LIST"));

    QProcess bad;
    bad.start(TARVIK_BENCH_PROGRAM, { "--fault", "nobody=silent" });
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_EQ(bad.exitCode(), 2);

    const QString log = dir.filePath("bench.log");
    QProcess p;
    p.setReadChannel(QProcess::StandardError);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARVIK_VBUS_DIR", dir.path());
    p.setProcessEnvironment(env);
    p.start(TARVIK_BENCH_PROGRAM,
        { "--bus", QString::fromStdString(bus()), "--controllers", "efan-old,mcp@0x98", "--fault",
            "mcp=silent", "--dm1-period", "0", "--log", log });
    ASSERT_TRUE(p.waitForStarted(10000));
    QByteArray said;
    while (!said.contains("\n") && p.waitForReadyRead(10000))
        said += p.readAllStandardError();
    EXPECT_TRUE(said.contains("running efan-old@0x35, mcp@0x98 (silent)")) << said.toStdString();

    Tool tool(dir.path().toStdString(), bus());
    tool.send(kFunctionalUds, kSupplierRead);
    const auto replies = tool.collect(withIdMask(0x18DAFA00, 0xFFFFFF00), 300ms);
    ASSERT_EQ(replies.size(), 1u) << "the silent MCP does not answer";
    EXPECT_EQ(bench::candumpFrame(replies[0]), "18DAFA35#0562F18A0100AAAA");

    p.terminate(); // SIGTERM
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardError().contains("stopped by signal"));
    // Besides the E-Fan's periodic status (0xB100, 0xB200, 0xB300, 0xB400).
    std::vector<std::string> frames;
    for (const std::string& f : logFrames(log.toStdString(), bus()))
        if (f.rfind("18B", 0) != 0)
            frames.push_back(f);
    EXPECT_EQ(
        frames, (std::vector<std::string> { "18DBFFFA#0322F18A55555555", "18DAFA35#0562F18A0100AAAA" }));
}

} // namespace
