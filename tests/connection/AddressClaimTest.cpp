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

#include <gtest/gtest.h>

#include <thread>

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

// Pauses of a loop move the shared test clock; the short real pause gives
// the other nodes' frames time to arrive, as on a real bus.
void movingClock(ConnectionHandler& handler)
{
    handler.setPause([](double s) {
        MonotonicClock::advance(s);
        std::this_thread::sleep_for(s >= 1.0 ? 20ms : 300us);
    });
}

class ClaimTest : public ::testing::TestWithParam<A> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.isValid());
        ASSERT_TRUE(Log::openFile(log.filePath(QStringLiteral("tarvik.log"))));
        useAdapter(client, GetParam());
        movingClock(handler);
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
        handler.start();
        handler.startConnect();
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

    // Claims with the tool's NAME that reach the observer: waits for
    // `expected` of them, then a little longer for any surplus.
    int claimsSeen(int expected)
    {
        int n = 0;
        auto drain = [&] {
            while (auto f = observer.member->receive(1ms))
                n += isOwnClaim(*f) ? 1 : 0;
        };
        testsupport::waitUntil(
            [&] {
                drain();
                return n >= expected;
            },
            60000);
        const auto grace = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < grace)
            drain();
        return n;
    }

    QString logText()
    {
        return QString::fromUtf8(testsupport::readFile(log.filePath(QStringLiteral("tarvik.log"))));
    }

    QTemporaryDir log;
    MonotonicClock::ScopedManual clock { 5000.0 };
    CANClient client;
    ConnectionHandler handler { client };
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
    movingClock(secondHandler);

    const double t0 = MonotonicClock::now();
    handler.start();
    secondHandler.start();
    handler.startConnect();
    secondHandler.startConnect();
    int claims = 0;
    int before5s = -1;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            while (auto f = observer.member->receive(1ms))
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
    while (auto f = observer.member->receive(5ms))
        claims += isClaim(*f) ? 1 : 0;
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
    const int answers = claimsSeen(int(ClaimAnswerBudget::kBurst));
    EXPECT_EQ(answers, int(ClaimAnswerBudget::kBurst)) << "the clock stands still: only the burst";
    EXPECT_FALSE(client.addressClaimLost());

    // Time refills the budget at its rate, and no faster.
    MonotonicClock::advance(ClaimAnswerBudget::kRefillSeconds);
    for (int i = 0; i < 20; ++i)
        rival.send(0x18EEFFF9, QByteArray(8, char(0xFF)));
    EXPECT_EQ(claimsSeen(1), 1);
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
    EXPECT_EQ(claimsSeen(1), 1);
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
