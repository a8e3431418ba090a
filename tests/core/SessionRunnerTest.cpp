// A tool's session runner: jobs in order on a thread of its own, typed
// results on the GUI thread while their owner exists, cancel and stop that
// drop what is queued, and the owner of the bus side stopping and joining
// its runners at shutdown.

#include "uds/SessionRunner.h"
#include "TestSupport.h"
#include "core/Backend.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A job that holds the runner until it is opened (by the test or by the
// job's interrupt).
class Gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_open = true;
        }
        m_wake.notify_all();
    }
    void pass()
    {
        m_entered = true;
        std::unique_lock<std::mutex> g(m_lock);
        m_wake.wait(g, [this] { return m_open; });
    }
    bool entered() const { return m_entered.load(); }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_open = false;
    std::atomic<bool> m_entered { false };
};

struct Ran {
    int index = 0;
    std::thread::id thread;
};

TEST(SessionRunner, JobsRunInOrderOnTheRunnersThreadAndTheirResultsReachTheGuiThreadAsTypedValues)
{
    SessionRunner runner(QStringLiteral("test runner"));
    QObject window;
    std::vector<Ran> shown;
    std::vector<bool> onGui;
    constexpr int N = 20;
    for (int i = 0; i < N; ++i)
        runner.post<Ran>(
            &window,
            [i] {
                return Ran { i, std::this_thread::get_id() };
            },
            [&](const Ran& r) {
                shown.push_back(r);
                onGui.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            });
    ASSERT_TRUE(testsupport::waitUntil([&] { return shown.size() == std::size_t(N); }));
    EXPECT_TRUE(runner.idle(&window));
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(shown[std::size_t(i)].index, i);
        EXPECT_EQ(shown[std::size_t(i)].thread, shown.front().thread);
        EXPECT_TRUE(onGui[std::size_t(i)]);
    }
    EXPECT_NE(shown.front().thread, std::this_thread::get_id());
}

TEST(SessionRunner, StopWithJobsQueuedInterruptsTheRunningOneDropsTheRestAndRunsNothingMore)
{
    SessionRunner runner(QStringLiteral("test runner"));
    Gate gate;
    std::atomic<int> later { 0 };
    runner.post(
        &runner, [&] { gate.pass(); }, [&] { gate.open(); });
    for (int i = 0; i < 5; ++i)
        runner.post(&runner, [&] { ++later; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate.entered(); }));
    EXPECT_FALSE(runner.idle());

    runner.stop();
    ASSERT_TRUE(runner.join(60s)); // the interrupt ended the job under way
    EXPECT_FALSE(runner.threadAlive());
    EXPECT_EQ(later.load(), 0);
    // Nothing is taken after the stop.
    runner.post(&runner, [&] { ++later; });
    EXPECT_TRUE(runner.idle());
    EXPECT_FALSE(runner.threadAlive());
    EXPECT_EQ(later.load(), 0);

    // Resumed, it runs jobs again on a new thread.
    runner.resume();
    std::atomic<bool> ran { false };
    runner.post(&runner, [&] { ran = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return ran.load(); }));
}

TEST(SessionRunner, AJoinIsBoundedWhileAJobIgnoresItsStop)
{
    SessionRunner runner(QStringLiteral("test runner"));
    Gate gate;
    runner.post(&runner, [&] { gate.pass(); }); // no interrupt
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate.entered(); }));
    runner.stop();
    EXPECT_FALSE(runner.join(1ms));
    EXPECT_TRUE(runner.threadAlive());
    gate.open();
    EXPECT_TRUE(runner.join(60s));
    EXPECT_FALSE(runner.threadAlive());
}

TEST(SessionRunner, CancelDropsOnlyItsOwnersJobsAndAGoneOwnerIsShownNothing)
{
    SessionRunner runner(QStringLiteral("test runner"));
    QObject a;
    QObject b;
    auto gone = std::make_unique<QObject>();
    Gate gateA;
    std::atomic<int> ranA { 0 };
    std::vector<int> shownB;
    int shownGone = 0;

    runner.post(
        &a, [&] { gateA.pass(); }, [&] { gateA.open(); });
    for (int i = 0; i < 3; ++i)
        runner.post(&a, [&] { ++ranA; });
    runner.post<int>(
        gone.get(), [] { return 7; }, [&](const int&) { ++shownGone; });
    for (int i = 0; i < 3; ++i)
        runner.post<int>(
            &b, [i] { return i; }, [&](const int& v) { shownB.push_back(v); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return gateA.entered(); }));

    // The owner's running job is interrupted and waited for; its queued ones go.
    EXPECT_TRUE(runner.cancel(&a, 60s));
    EXPECT_TRUE(runner.idle(&a));
    gone.reset(); // before its result reaches the GUI thread
    ASSERT_TRUE(testsupport::waitUntil([&] { return shownB.size() == 3u; }));
    EXPECT_EQ(shownB, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(ranA.load(), 0);
    EXPECT_EQ(shownGone, 0); // its result came before B's, to no one
}

TEST(SessionRunner, TheBusSidesOwnerStopsItsRunnersBeforeItsPartsAndJoinsThem)
{
    Backend owner;
    Gate gate;
    std::atomic<bool> interrupted { false };
    std::atomic<int> later { 0 };
    std::vector<SessionRunner*> runners = { &owner.parameterRunner(), &owner.histogramRunner(),
        &owner.loginRunner(), &owner.ecuResetRunner(), &owner.flashingRunner() };
    runners[0]->post(
        &owner, [&] { gate.pass(); },
        [&] {
            interrupted = true;
            gate.open();
        });
    runners[0]->post(&owner, [&] { ++later; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate.entered(); }));
    bool interruptedBeforePart = false;
    owner.addPart({ QStringLiteral("handler"), {}, [&] { interruptedBeforePart = interrupted.load(); }, {} });

    owner.stopThreads();
    EXPECT_TRUE(interruptedBeforePart);
    EXPECT_TRUE(owner.joinThreads(60s));
    for (SessionRunner* r : runners) {
        EXPECT_FALSE(r->threadAlive()) << r->name().toStdString();
        r->post(&owner, [&] { ++later; });
        EXPECT_TRUE(r->idle()) << r->name().toStdString();
    }
    EXPECT_EQ(later.load(), 0);
}

} // namespace
