#include "TestSupport.h"
#include "bus/CANClientHelper.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

J1939Message msg(quint32 pgn, quint8 sa, const char* hex = "0102030405060708")
{
    // A PDU1 group names its destination in its low byte.
    const quint8 da = J1939Message::isPdu1(pgn) ? quint8(pgn & 0xFF) : 0xFF;
    return J1939Message(pgn, 6, sa, da, QByteArray::fromHex(hex));
}

// Records, in order, what one dispatch reached.
struct Trace {
    Trace()
    {
        auto& rp = GlobalSignals().RP1210;
        conns << QObject::connect(&rp, &RP1210SignalsContainer::DM1Message, &context,
            [this](const DiagnosticMessage&) { seen.push_back("DM1Message"); });
        conns << QObject::connect(&rp, &RP1210SignalsContainer::DMMessages, &context,
            [this](const J1939Message&) { seen.push_back("DMMessages"); });
        conns << QObject::connect(&rp, &RP1210SignalsContainer::SendDataToCANCapture, &context,
            [this](
                const J1939Message&, const QString& dir) { seen.push_back("capture " + dir.toStdString()); });
    }
    ~Trace() { GlobalVariables().can_capturing = false; }

    std::shared_ptr<MessageRouter> plain(const std::string& name)
    {
        return std::make_shared<MessageRouter>([this, name](const J1939Message&) { seen.push_back(name); });
    }
    std::shared_ptr<UDSMessageRouter> uds(
        const std::string& name, RouterId id = qint64(1), std::vector<quint8> from = { 0x4E })
    {
        return std::make_shared<UDSMessageRouter>([this, name](const J1939Message&) { seen.push_back(name); },
            std::vector<quint32> { 0xDAFA }, from, id);
    }

    QObject context;
    QList<QMetaObject::Connection> conns;
    std::vector<std::string> seen;
};

using Seen = std::vector<std::string>;

TEST(Routing, DispatchOrderByGroupAndSource)
{
    struct Case {
        const char* name;
        J1939Message message;
        bool capturing;
        Seen expected;
    } cases[] = {
        { "DM1 from a fault-box controller", msg(0xFECA, 0x4E, "0400 1DF5E101 FFFF"), true,
            { "DM1Message", "DMMessages", "plain A", "plain B", "capture rx" } },
        { "DM1 from 0x19", msg(0xFECA, 0x19, "0400 1DF5E101 FFFF"), true,
            { "DMMessages", "plain A", "plain B", "capture rx" } },
        { "undecodable DM1 goes on", msg(0xFECA, 0x4E, "04"), false, { "DMMessages", "plain A", "plain B" } },
        { "DM2", msg(0xFECB, 0x35, "0000000000000000"), false, { "DMMessages", "plain A", "plain B" } },
        { "ack to the global address", msg(0xE8FF, 0x35), false, { "DMMessages", "plain A", "plain B" } },
        { "ack to one node", J1939Message(0xE800, 6, 0x35, 0x4E, QByteArray(8, 0)), false,
            { "plain A", "plain B" } },
        { "UDS reply from a controller", msg(0xDAFA, 0x4E, "0662F18A01000000"), false,
            { "standing", "regular" } },
        { "UDS group from the tool", msg(0xDAFA, 0xF9), false, { "plain A", "plain B" } },
        { "UDS group from the UDS address", msg(0xDAFA, 0xFA), false, { "plain A", "plain B" } },
        { "capture off", msg(0xF004, 0x00), false, { "plain A", "plain B" } },
    };
    for (const Case& c : cases) {
        Trace t;
        CANClientHelper helper;
        helper.addRouter(t.plain("plain A"));
        helper.addRegularRouter(t.uds("regular"));
        helper.addConstantRouter(t.uds("standing"));
        helper.addRouter(t.plain("plain B"));
        GlobalVariables().can_capturing = c.capturing;
        helper.callRouter(c.message);
        EXPECT_EQ(t.seen, c.expected) << c.name;
    }
}

TEST(Routing, RegularRoutersSkipKeepAliveDiscoveryAndEmptyReplies)
{
    const QByteArray replies[] = { TEST_PRESENT_RESPONSE(), ADDRESS_FINDING_RESPONSE(), QByteArray() };
    for (const QByteArray& data : replies) {
        Trace t;
        CANClientHelper helper;
        helper.addRegularRouter(t.uds("regular"));
        helper.addConstantRouter(t.uds("standing"));
        helper.callRouter(J1939Message(0xDA00, 6, 0x4E, 0xFA, data));
        EXPECT_EQ(t.seen, Seen({ "standing" })) << data.toHex().toStdString();
    }
}

TEST(Routing, RouterFiltersBySourceAndGroup)
{
    Trace t;
    CANClientHelper helper;
    helper.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) { t.seen.push_back("fan"); },
        std::vector<quint32> { 0xFEDA, 0xFEEB }, std::vector<quint8> { 0x4E, 0x35 }));
    helper.callRouter(msg(0xFEDA, 0x4E));
    helper.callRouter(msg(0xFEDA, 0x9E)); // other source
    helper.callRouter(msg(0xFEEC, 0x35)); // other group
    helper.callRouter(msg(0xFEEB, 0x35));
    EXPECT_EQ(t.seen, Seen({ "fan", "fan" }));
}

TEST(Routing, RemoveByIdTakesStandingRoutersFirst)
{
    Trace t;
    CANClientHelper helper;
    helper.addConstantRouter(t.uds("standing", qint64(7)));
    helper.addRegularRouter(t.uds("regular", qint64(7)));
    helper.addRegularRouter(t.uds("discovery", QStringLiteral("RequestUDSAddresses")));
    EXPECT_EQ(helper.removeRouterByID(qint64(7)), 1);
    helper.callRouter(msg(0xDAFA, 0x4E));
    EXPECT_EQ(t.seen, Seen({ "regular", "discovery" }));
    t.seen.clear();
    EXPECT_EQ(helper.removeRouterByID(qint64(7)), 1);
    EXPECT_EQ(helper.removeRouterByID(QStringLiteral("7")), 0); // a text is not the number
    helper.callRouter(msg(0xDAFA, 0x4E));
    EXPECT_EQ(t.seen, Seen({ "discovery" }));
}

TEST(Routing, RouterRemovedInsideItsOwnCallbackIsNeverCalledAgain)
{
    CANClientHelper helper;
    int calls = 0;
    helper.addRegularRouter(std::make_shared<UDSMessageRouter>(
        [&](const J1939Message&) {
            ++calls;
            helper.removeRouterByID(qint64(42));
        },
        std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }, qint64(42)));
    for (int i = 0; i < 3; ++i)
        helper.callRouter(msg(0xDAFA, 0x4E));
    EXPECT_EQ(calls, 1);
}

TEST(Routing, RoutersChangeFromManyThreadsWhileFramesFlow)
{
    CANClientHelper helper;
    std::atomic<bool> run { true };
    std::atomic<long> delivered { 0 };
    std::thread rx([&] {
        const J1939Message reply = msg(0xDAFA, 0x4E);
        const J1939Message plain = msg(0xF004, 0x00);
        while (run) {
            helper.callRouter(reply);
            helper.callRouter(plain);
        }
    });
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t) {
        owners.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const qint64 id = t * 1000 + i;
                helper.addRegularRouter(
                    std::make_shared<UDSMessageRouter>([&](const J1939Message&) { delivered++; },
                        std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }, id));
                if (i % 50 == 0)
                    helper.addRouter(
                        std::make_shared<MessageRouter>([&](const J1939Message&) { delivered++; }));
                EXPECT_EQ(helper.removeRouterByID(id), 1);
            }
        });
    }
    for (auto& o : owners)
        o.join();
    run = false;
    rx.join();
    // Every regular router was removed again; only plain routers remain.
    std::atomic<int> udsCalls { 0 };
    helper.addConstantRouter(std::make_shared<UDSMessageRouter>([&](const J1939Message&) { udsCalls++; },
        std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }));
    helper.callRouter(msg(0xDAFA, 0x4E));
    EXPECT_EQ(udsCalls.load(), 1);
}

TEST(Routing, MessageRateReportsOncePerPeriodAndStops)
{
    // The reports as they are made, on the loop's thread.
    std::atomic<int> made { 0 };
    QObject context;
    QObject::connect(
        &GlobalSignals(), &GlobalSignalsContainer::StatusBarMessagePerSec, &context,
        [&](const QVariant&) { ++made; }, Qt::DirectConnection);
    CANClientHelper helper;
    helper.setMessageTimerInterval(std::chrono::milliseconds(50));
    testsupport::GuiSpy spy(&GlobalSignals(), &GlobalSignalsContainer::StatusBarMessagePerSec);
    for (int i = 0; i < 17; ++i)
        helper.countFrame();
    helper.startMessageTimer();
    helper.startMessageTimer(); // a second start adds no second loop
    ASSERT_TRUE(testsupport::waitUntil([&] { return spy.count() >= 1; }));
    EXPECT_EQ(spy.at(0).at(0).toInt(), 17);
    for (int i = 0; i < 5; ++i)
        helper.countFrame();
    ASSERT_TRUE(testsupport::waitUntil([&] { return spy.count() >= 2; }));
    EXPECT_EQ(spy.at(1).at(0).toInt(), 5);

    helper.stopMessageTimer();
    helper.startMessageTimer(); // restart at once: still one loop
    helper.stopMessageTimer();
    EXPECT_EQ(helper.pendingFrameCount(), 0);
    const int reports = spy.count();
    // No report can follow once no loop runs and every report made has arrived.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !helper.rateLoopRunning() && spy.count() == made; }));
    EXPECT_LE(spy.count(), reports + 1); // at most the restarted loop's first report
}

} // namespace
