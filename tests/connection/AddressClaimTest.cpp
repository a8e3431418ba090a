// The tool's own address claim on the raw adapters (Kvaser and Vector),
// against other claimants: two copies of the tool with the same NAME, a
// rival that claims for ever, short and remote "claims". The connection
// loops run on a clock the test moves; counts are of frames on the bus.

#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "Log.h"
#include "MonotonicClock.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "bus/ClaimAnswerBudget.h"
#include "connection/ConnectionHandler.h"
#include "efan/FunctionHelpers.h"

#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace buspeer;
using namespace std::chrono_literals;
using A = CANClient::Adapter;

namespace {

bool isClaim(const vbus::Frame& f)
{
    return ((f.id & 0x1FFFFFFF) >> 8 & 0xFFFF) == 0xEEFF;
}

// A claim frame with the tool's NAME (from 0xF9, or "cannot claim" from 0xFE).
bool isOwnClaim(const vbus::Frame& f)
{
    return isClaim(f) && payloadOf(f) == getNetworkManagementName();
}

void useAdapter(CANClient& client, A adapter)
{
    if (adapter == A::Kvaser) {
        ASSERT_TRUE(AdapterFactory::kvaserOf(client));
        client.change_client_variable(QStringLiteral("Kvaser"));
        AdapterFactory::kvaserOf(client)->update_variables(0, canlib::kBitrate500K);
    } else {
        client.change_client_variable(QStringLiteral("Vector"));
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("Fake"), 0, 500000);
    }
}

// The pauses of the tools' loops in a test, on the shared test clock. A
// short pause moves the clock at once. The pause between two poll rounds
// the loops take together: the last one to reach it moves the clock and
// sends a marker frame, and each loop goes on once its tool has taken the
// marker in. The marker stands for the traffic 1.5 s of a live bus bring,
// and shows that the tool has taken in all that was sent before it (the bus
// keeps one order): no loop's silence check counts time that another loop's
// rounds passed while its tool was still connecting or behind, however
// fast or slow each thread runs. A loop that has not started yet is waited
// for; one that has stopped, or has left, is not; every wait is bounded.
class SharedPause {
    struct Tool {
        ConnectionHandler* handler;
        std::atomic<bool> paused { false }; // its loop has come to a pause
        bool waiting = false; // in the pause between poll rounds
        quint32 marker = 0; // the last marker its tool has taken in
    };

public:
    // A loop's place in the pause, for as long as the object lives.
    class Place {
    public:
        Place(SharedPause& pause, std::shared_ptr<Tool> tool)
            : m_pause(pause)
            , m_tool(std::move(tool))
        {
        }
        ~Place() { m_pause.leave(m_tool); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        SharedPause& m_pause;
        std::shared_ptr<Tool> m_tool;
    };

    // The marker: its data is the number of the pause that sent it.
    static constexpr quint32 MARKER_PGN = 0xFF9A;
    static constexpr quint8 MARKER_SA = 0x33;

    std::unique_ptr<Place> join(ConnectionHandler& handler, CANClient& client)
    {
        auto tool = std::make_shared<Tool>();
        tool->handler = &handler;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_tools.push_back(tool);
        }
        client.addRouter(std::make_shared<MessageRouter>(
            [this, tool](const J1939Message& m) {
                if (m.data().size() < 4)
                    return;
                const auto* d = reinterpret_cast<const uchar*>(m.data().constData());
                {
                    std::lock_guard<std::mutex> g(m_mutex);
                    tool->marker = std::max(tool->marker, quint32(qFromLittleEndian<quint32>(d)));
                }
                m_changed.notify_all();
            },
            std::vector<quint32> { MARKER_PGN }, std::vector<quint8> { MARKER_SA }));
        std::weak_ptr<Tool> self = tool;
        handler.setPause([this, self](double s) {
            if (const auto t = self.lock())
                pause(*t, s);
            else
                MonotonicClock::advance(s);
        });
        return std::make_unique<Place>(*this, tool);
    }

private:
    void leave(const std::shared_ptr<Tool>& tool)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_tools.erase(std::remove(m_tools.begin(), m_tools.end(), tool), m_tools.end());
        }
        m_changed.notify_all();
    }

    void pause(Tool& self, double s)
    {
        self.paused = true;
        if (s != ConnectionHandler::TIME_BETWEEN_FEDA_LOOPS.count()) {
            MonotonicClock::advance(s);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::unique_lock<std::mutex> g(m_mutex);
        self.waiting = true;
        const quint32 number = m_pauses + 1;
        // A stop does not wake these waits: it is looked at every 20 ms.
        while (m_pauses < number) {
            const bool last = std::all_of(m_tools.begin(), m_tools.end(), [&](const auto& t) {
                return t.get() == &self || t->waiting || (t->paused && !t->handler->isRunning());
            });
            if (last) {
                MonotonicClock::advance(s);
                m_pauses = number;
                for (const auto& t : m_tools)
                    t->waiting = false;
                vbus::Frame marker
                    = frame((quint32(0x18) << 24) | (MARKER_PGN << 8) | MARKER_SA, QByteArray(4, '\0'));
                qToLittleEndian(number, marker.data.data());
                m_sender->send(marker);
                m_changed.notify_all();
                break;
            }
            if (!self.handler->isRunning() || std::chrono::steady_clock::now() > deadline) {
                self.waiting = false;
                if (self.handler->isRunning())
                    ADD_FAILURE() << "another loop did not come to the pause between poll rounds";
                return;
            }
            m_changed.wait_for(g, 20ms);
        }
        while (self.marker < number && self.handler->isRunning()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the pause's marker did not reach the tool";
                return;
            }
            m_changed.wait_for(g, 20ms);
        }
    }

    std::mutex m_mutex; // guards the fields below
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Tool>> m_tools;
    quint32 m_pauses = 0; // the pauses between poll rounds taken
    const std::unique_ptr<vbus::Member> m_sender = vbus::Member::join(vbus::busNameFromEnvironment());
};

class ClaimTest : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.isValid());
        ASSERT_TRUE(Log::openFile(log.filePath(QStringLiteral("tarvik.log"))));
        useAdapter(client, GetParam());
        ASSERT_TRUE(controllers.add(bench::makeController("efan"))); // keeps the bus alive
        std::string error;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    }
    void TearDown() override
    {
        handler.shutdown();
        controllers.stop();
        client.stop_rx();
        client.disconnect();
        Log::closeFile();
    }

    // Connects and waits until the tool holds its address and polls.
    void claimAndPoll()
    {
        // Asked to connect before its loop runs, the loop begins with the
        // connect: it never idles in Start, where each pause moves the clock.
        handler.startConnect();
        handler.start();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return handler.state() >= ConnectionHandler::RequestAddresses; }, 60000));
        // The loop stops after its step: the clock stands still from here on,
        // while the receive thread still answers the bus.
        handler.stop();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !handler.isThreadAlive(); }, 60000));
        // The tool's own claim may still be on its way through the driver:
        // it is taken off the bus before anything is counted.
        bool claimed = false;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                while (auto f = observer.member->receive(1ms))
                    claimed = claimed || isOwnClaim(*f);
                return claimed;
            },
            60000));
        while (observer.member->receive(1ms)) { }
    }

    // Claims with the tool's NAME that reach the observer in answer to what
    // was sent so far. The tool answers a claim or a request while it takes
    // the frame in, and the adapter puts the answer on the bus before the
    // call returns: once the tool has taken in a marker sent now, every
    // answer is on the bus, and a second marker sent then comes after them.
    // -1 when a marker does not come through.
    int claimsSeen()
    {
        if (!frameSentNowArrived(client))
            return -1;
        const QByteArray after(8, '\x6B');
        rival.send(MARKER_ID, after);
        const auto frames = observer.framesUntil(MARKER_ID, after);
        if (!frames)
            return -1;
        return int(std::count_if(
            frames->begin(), frames->end(), [](const vbus::Frame& f) { return isOwnClaim(f); }));
    }

    QString logText()
    {
        return QString::fromUtf8(testsupport::readFile(log.filePath(QStringLiteral("tarvik.log"))));
    }

    QTemporaryDir log;
    MonotonicClock::ScopedManual clock { 5000.0 };
    SharedPause pauses; // outlives the loops that use it
    CANClient client;
    ConnectionHandler handler { client };
    const std::unique_ptr<SharedPause::Place> place = pauses.join(handler, client);
    bench::ControllerBench controllers;
    Peer observer;
    Peer rival;
};

// Two copies of the tool on one bus claim 0xF9 with the same NAME: neither
// contests the other's claim, so the claims stay a handful over 5 s.
TEST_P(ClaimTest, TwoToolsWithTheSameNameSendFewClaims)
{
    CANClient second;
    useAdapter(second, GetParam());
    ConnectionHandler secondHandler { second };
    const auto secondPlace = pauses.join(secondHandler, second);

    const double t0 = MonotonicClock::now();
    // Both asked to connect before their loops run: the 5 s pass while they
    // are connected, not while one idles in Start.
    handler.startConnect();
    secondHandler.startConnect();
    handler.start();
    secondHandler.start();
    int claims = 0;
    int before5s = -1;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // What has come so far: the two polls keep the bus busy, so a
            // drain that waits for a quiet millisecond might never end.
            while (auto f = observer.member->receive(0ms))
                claims += isClaim(*f) ? 1 : 0;
            if (before5s < 0 && MonotonicClock::now() - t0 >= 5.0)
                before5s = claims;
            // The count is taken once both loops poll and 5 s have passed.
            return before5s >= 0 && handler.state() >= ConnectionHandler::RequestAddresses
                && secondHandler.state() >= ConnectionHandler::RequestAddresses;
        },
        30000))
        << claims << " claims";
    secondHandler.shutdown();
    handler.shutdown();
    // The claims still on their way to the observer, and each tool's
    // handling of the other's claim: all that was sent before a marker sent
    // now has come through once the marker has (the bus keeps one order).
    rival.send(MARKER_ID, QByteArray(8, '\x5A'));
    const auto rest = observer.framesUntil(MARKER_ID);
    ASSERT_TRUE(rest);
    for (const vbus::Frame& f : *rest)
        claims += isClaim(f) ? 1 : 0;
    ASSERT_TRUE(frameSentNowArrived(client));
    ASSERT_TRUE(frameSentNowArrived(second));
    second.stop_rx();
    second.disconnect();

    EXPECT_GE(claims, 2) << "each tool claims once";
    EXPECT_LT(claims, 10);
    EXPECT_FALSE(client.addressClaimLost());
    EXPECT_FALSE(second.addressClaimLost());
    EXPECT_TRUE(logText().contains(QStringLiteral("also claimed by another node with the tool's own NAME")));
}

// A rival with a higher NAME that claims the address over and over gets a
// few answers, never one per claim.
TEST_P(ClaimTest, AnswersToARivalAreRateLimited)
{
    claimAndPoll();
    for (int i = 0; i < 200; ++i)
        rival.send(0x18EEFFF9, QByteArray(8, char(0xFF))); // the highest NAME loses every contest
    rival.send(0x18EEFFF9, QByteArray(8, char(0xFF)));
    const int answers = claimsSeen();
    EXPECT_EQ(answers, int(ClaimAnswerBudget::kBurst)) << "the clock stands still: only the burst";
    EXPECT_FALSE(client.addressClaimLost());

    // Time refills the budget at its rate, and no faster.
    MonotonicClock::advance(ClaimAnswerBudget::kRefillSeconds);
    for (int i = 0; i < 20; ++i)
        rival.send(0x18EEFFF9, QByteArray(8, char(0xFF)));
    EXPECT_EQ(claimsSeen(), 1);
}

// Claims that are none: shorter than the eight NAME bytes, or a remote
// request. Neither takes the address, even with NAME bytes of 0.
TEST_P(ClaimTest, ShortAndRemoteClaimsAreNoClaims)
{
    claimAndPoll();
    rival.send(0x18EEFFF9, QByteArray(7, '\0'));
    rival.send(0x18EEFFF9, QByteArray());
    vbus::Frame remote = frame(0x18EEFFF9, QByteArray(8, '\0'));
    remote.remote = true;
    rival.member->send(remote);
    // A real contest after them, which the tool wins and answers: the three
    // before it have been handled by then.
    rival.send(0x18EEFFF9, QByteArray(8, char(0xFF)));
    EXPECT_EQ(claimsSeen(), 1);
    EXPECT_FALSE(client.addressClaimLost());
}

INSTANTIATE_TEST_SUITE_P(RawAdapters, ClaimTest, ::testing::Values(A::Kvaser, A::Vector),
    [](const ::testing::TestParamInfo<A>& i) { return i.param == A::Kvaser ? "Kvaser" : "Vector"; });

TEST(ClaimAnswerBudget, BurstThenRefillRate)
{
    MonotonicClock::ScopedManual clock { 100.0 };
    ClaimAnswerBudget budget;
    int granted = 0;
    for (int i = 0; i < 50; ++i)
        granted += budget.take() ? 1 : 0;
    EXPECT_EQ(granted, int(ClaimAnswerBudget::kBurst));
    // Over 5 s of claims every millisecond: the burst and one per refill.
    granted = 0;
    for (int i = 0; i < 5250; ++i) {
        MonotonicClock::advance(0.001);
        granted += budget.take() ? 1 : 0;
    }
    EXPECT_EQ(granted, int(5.25 / ClaimAnswerBudget::kRefillSeconds));
}

} // namespace
