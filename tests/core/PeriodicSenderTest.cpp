// The periodic sender on a clock its own thread moves: every send on its
// entry's grid, a stalled entry skipping its missed slots, entries of
// different periods interleaved, a new period from the next slot, pause and
// resume, removal and the stop at shutdown; and the owner's order.

#include "core/PeriodicSender.h"
#include "TestSupport.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

using TimePoint = PeriodicSender::TimePoint;
using Duration = PeriodicSender::Duration;

// A clock the sender's thread moves: a wait ends at once at its deadline
// while waits are allowed; then the next wait lasts until the test allows
// more (or the sender wakes it). Sends may move it too (a slow send).
class StepClock : public PeriodicSender::Clock {
public:
    explicit StepClock(int waits)
        : m_allowed(waits)
    {
    }
    TimePoint now() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_now;
    }
    void waitUntil(TimePoint deadline, std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
        const std::function<bool()>& woken) override
    {
        for (;;) {
            if (woken())
                return;
            if (m_allowed.load() > 0)
                break;
            wake.wait_for(lock, 1ms);
        }
        --m_allowed;
        std::lock_guard<std::mutex> g(m_lock);
        m_now = std::max(m_now, deadline);
    }
    void allow(int waits) { m_allowed += waits; }
    void pass(Duration d)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_now += d;
    }
    // Milliseconds since the start.
    static long long ms(TimePoint t) { return (t - kStart) / 1ms; }

    static constexpr TimePoint kStart = TimePoint {} + 1h;

private:
    std::mutex m_lock;
    TimePoint m_now = kStart;
    std::atomic<int> m_allowed;
};

// What each entry sent and when (ms on the step clock).
struct Log {
    std::mutex lock;
    std::vector<std::pair<char, long long>> sends;
    PeriodicSender::Send entry(char name, StepClock& clock, std::function<void(int)> during = {})
    {
        return [this, name, &clock, during, n = 0]() mutable {
            {
                std::lock_guard<std::mutex> g(lock);
                sends.emplace_back(name, StepClock::ms(clock.now()));
            }
            if (during)
                during(n);
            ++n;
            return true;
        };
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return sends.size();
    }
    bool reaches(std::size_t n)
    {
        return testsupport::waitUntil([&] { return size() >= n; }, 30000);
    }
    std::vector<long long> times(char name)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<long long> out;
        for (const auto& [n, t] : sends)
            if (n == name)
                out.push_back(t);
        return out;
    }
};

using Times = std::vector<long long>;

// Each send on its slot. A send that takes 35 ms (3.5 periods) makes the
// next slot's send late; the two slots after it are skipped and the sends
// are back on the grid, with no burst to catch up.
TEST(PeriodicSender, SendsOnTheGridAndAStalledEntrySkipsItsMissedSlots)
{
    auto clock = std::make_shared<StepClock>(7);
    PeriodicSender sender(clock);
    Log log;
    auto line = sender.add(QStringLiteral("line"), 10ms, log.entry('a', *clock, [&](int n) {
        if (n == 3)
            clock->pass(35ms);
    }));
    ASSERT_TRUE(log.reaches(8));
    EXPECT_EQ(log.times('a'), (Times { 0, 10, 20, 30, 65, 70, 80, 90 }));
}

// Entries of 10, 25 and 40 ms, each on its own grid, in time order; sends
// due together go in the order the entries were added.
TEST(PeriodicSender, EntriesOfDifferentPeriodsInterleave)
{
    auto clock = std::make_shared<StepClock>(0);
    PeriodicSender sender(clock);
    Log log;
    auto a = sender.add(QStringLiteral("a"), 10ms, log.entry('a', *clock));
    auto b = sender.add(QStringLiteral("b"), 25ms, log.entry('b', *clock));
    auto c = sender.add(QStringLiteral("c"), 40ms, log.entry('c', *clock));
    ASSERT_TRUE(log.reaches(3));
    clock->allow(7);
    ASSERT_TRUE(log.reaches(12));
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.sends,
        (std::vector<std::pair<char, long long>> { { 'a', 0 }, { 'b', 0 }, { 'c', 0 }, { 'a', 10 },
            { 'a', 20 }, { 'b', 25 }, { 'a', 30 }, { 'a', 40 }, { 'c', 40 }, { 'a', 50 }, { 'b', 50 },
            { 'a', 60 } }));
}

// A new period set between sends: the next send stays on its slot, the new
// grid starts there. Paused, an entry sends nothing; resumed, it sends at
// once but not sooner than a period after its last send.
TEST(PeriodicSender, ANewPeriodTakesEffectOnTheNextSlotAndAPauseKeepsTheSpacing)
{
    auto clock = std::make_shared<StepClock>(3);
    PeriodicSender sender(clock);
    Log log;
    auto line = sender.add(QStringLiteral("line"), 10ms, log.entry('a', *clock));
    ASSERT_TRUE(log.reaches(4));
    line.setPeriod(25ms);
    clock->allow(2);
    ASSERT_TRUE(log.reaches(6));
    EXPECT_EQ(log.times('a'), (Times { 0, 10, 20, 30, 40, 65 }));

    line.pause();
    clock->pass(5ms); // 70: the slot at 90 would be next
    line.resume();
    clock->allow(2);
    ASSERT_TRUE(log.reaches(8));
    EXPECT_EQ(log.times('a'), (Times { 0, 10, 20, 30, 40, 65, 90, 115 }));
}

// A send that cannot go now (its resource held elsewhere) is tried again
// shortly and the grid takes the time it went.
TEST(PeriodicSender, ABusySendIsTriedAgainShortly)
{
    auto clock = std::make_shared<StepClock>(4);
    PeriodicSender sender(clock);
    Log log;
    int tries = 0;
    auto keepAlive = sender.add(QStringLiteral("keep-alive"), 100ms, [&] {
        ++tries;
        if (tries == 2 || tries == 3)
            return false;
        return log.entry('k', *clock)();
    });
    ASSERT_TRUE(log.reaches(3));
    EXPECT_EQ(log.times('k'), (Times { 0, 110, 200 }));
}

// Once removed an entry sends no more; the others go on. The last removal
// ends the thread.
TEST(PeriodicSender, RemovalStopsItsSendsAndTheLastEndsTheThread)
{
    auto clock = std::make_shared<StepClock>(0);
    PeriodicSender sender(clock);
    Log log;
    auto a = sender.add(QStringLiteral("a"), 10ms, log.entry('a', *clock));
    auto b = sender.add(QStringLiteral("b"), 10ms, log.entry('b', *clock));
    ASSERT_TRUE(log.reaches(2));
    EXPECT_TRUE(sender.isThreadAlive());
    b.reset();
    EXPECT_FALSE(sender.contains(b.id()));
    clock->allow(5);
    ASSERT_TRUE(log.reaches(7));
    EXPECT_EQ(log.times('b'), (Times { 0 }));
    EXPECT_EQ(log.times('a'), (Times { 0, 10, 20, 30, 40, 50 }));
    a.reset();
    EXPECT_EQ(sender.entryCount(), 0u);
    EXPECT_FALSE(sender.isThreadAlive());
}

// The shutdown: stop returns at once, the send under way finishes, the
// join waits for it within its time, and no send starts after the stop.
TEST(PeriodicSender, StopEndsTheThreadAfterTheSendUnderWayWithinTheJoinsTime)
{
    auto clock = std::make_shared<StepClock>(100);
    PeriodicSender sender(clock);
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<int> sends { 0 };
    std::atomic<bool> inSend { false };
    auto line = sender.add(QStringLiteral("line"), 10ms, [&] {
        inSend = true;
        std::lock_guard<std::mutex> wait(gate);
        ++sends;
        return true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return inSend.load(); }));
    sender.stop();
    EXPECT_FALSE(sender.join(10ms)) << "the send under way holds it";
    held.unlock();
    EXPECT_TRUE(sender.join(10s));
    EXPECT_FALSE(sender.isThreadAlive());
    EXPECT_EQ(sends.load(), 1);
    line.reset();
    EXPECT_EQ(sends.load(), 1);
}

// The owner's shutdown stops its periodic sender and joins it; nothing is
// sent after it.
TEST(PeriodicSender, TheOwnersShutdownStopsAndJoinsIt)
{
    Backend owner;
    std::atomic<int> sends { 0 };
    PeriodicSender::Entry entry;
    owner.addPart({ QStringLiteral("handler"),
        [&] {
            entry = owner.periodic().add(QStringLiteral("commands"), 1ms, [&] {
                ++sends;
                return true;
            });
        },
        {}, {} });
    owner.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sends.load() > 0; }));
    owner.stopThreads();
    EXPECT_TRUE(owner.joinThreads(2000ms));
    EXPECT_FALSE(owner.periodic().isThreadAlive());
    const int after = sends.load();
    EXPECT_TRUE(owner.periodic().contains(entry.id()));
    entry.reset();
    EXPECT_EQ(sends.load(), after);
}

} // namespace
