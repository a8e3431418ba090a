// The reader queue between an adapter's own reader thread and the receive
// loop: batches, the wake, the bound and the reader's pauses.

#include "ReadPump.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

namespace {

// Far beyond any test's deadline: a take that returns has been woken.
constexpr int kLongWaitMs = 600000;

TEST(ReadPump, EverythingQueuedIsTakenInOneGoInOrder)
{
    ReadPump<int> pump;
    std::atomic<int> next { 0 };
    pump.start([&](ReadPump<int>& p) {
        if (next.load() < 1000) {
            int n = next++;
            p.push(std::move(n));
            return true;
        }
        return false; // the reader ends after 1000 items
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return !pump.running(); }));
    std::vector<int> batch;
    ASSERT_EQ(pump.take(&batch, kLongWaitMs), ReadPump<int>::Took::Items);
    ASSERT_EQ(batch.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(batch[std::size_t(i)], i);
    std::vector<int> none;
    EXPECT_EQ(pump.take(&none, 0), ReadPump<int>::Took::Idle);
    EXPECT_TRUE(none.empty());
}

TEST(ReadPump, WakeEndsAWaitAndHoldsUntilCleared)
{
    ReadPump<int> pump;
    pump.start([](ReadPump<int>& p) { return p.pause(std::chrono::milliseconds(kLongWaitMs)); });
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<int> batch;
        return pump.take(&batch, kLongWaitMs);
    });
    pump.wake();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the wake did not end the wait";
    EXPECT_EQ(waiting.get(), ReadPump<int>::Took::Woken);
    std::vector<int> batch;
    EXPECT_EQ(pump.take(&batch, kLongWaitMs), ReadPump<int>::Took::Woken) << "a wake holds until cleared";
    pump.clearWake();
    EXPECT_EQ(pump.take(&batch, 0), ReadPump<int>::Took::Idle);

    // The reader's pause ends with the stop.
    pump.requestStop();
    auto joined = std::async(std::launch::async, [&] { pump.join(); });
    EXPECT_EQ(joined.wait_for(20s), std::future_status::ready) << "the stop did not end the reader's pause";
}

TEST(ReadPump, AFullQueueDropsAndCounts)
{
    ReadPump<int> pump(3);
    int pushed = 0;
    pump.start([&](ReadPump<int>& p) {
        int n = pushed++;
        p.push(std::move(n));
        return pushed < 5;
    });
    pump.join();
    std::vector<int> batch;
    ASSERT_EQ(pump.take(&batch, 0), ReadPump<int>::Took::Items);
    EXPECT_EQ(batch, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(pump.dropped(), 2u);
}

TEST(ReadPump, WithoutAReaderAPokeEndsTheWait)
{
    ReadPump<int> pump;
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<int> batch;
        return pump.take(&batch, kLongWaitMs);
    });
    // The poke may come before the wait begins: it holds for one take.
    pump.poke();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the poke did not end the wait";
    EXPECT_EQ(waiting.get(), ReadPump<int>::Took::Idle);
}

} // namespace
