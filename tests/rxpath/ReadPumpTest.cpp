// The reader queue between an adapter's own reader thread and the receive
// loop: batches, the wake, the bound, the reader's pauses and the delivery
// to a sink on the reader's own thread.

#include "ReadPump.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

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

// Records what it is handed and on which thread; may stop the delivery
// from within, or hold an item until released.
struct RecordingSink final : ReadPump<int>::Sink {
    void deliver(int&& item) override
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            items.push_back(item);
            threads.push_back(std::this_thread::get_id());
        }
        if (stopAt == item)
            pump->deliverTo(nullptr);
        if (holdAt == item) {
            held = true;
            while (!released.load())
                std::this_thread::yield();
            held = false;
        }
        delivered = int(items.size());
    }
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> g(mutex);
        return items;
    }

    ReadPump<int>* pump = nullptr;
    int stopAt = -1;
    int holdAt = -1;
    std::atomic<bool> held { false };
    std::atomic<bool> released { false };
    std::atomic<int> delivered { 0 };
    std::mutex mutex;
    std::vector<int> items;
    std::vector<std::thread::id> threads;
};

// A reader that pushes `count` numbers from `first`, then ends.
void pushNumbers(ReadPump<int>& pump, int first, int count)
{
    auto next = std::make_shared<int>(first);
    pump.start([next, end = first + count](ReadPump<int>& p) {
        if (*next >= end)
            return false;
        int n = (*next)++;
        p.push(std::move(n));
        return true;
    });
    pump.join();
}

TEST(ReadPump, ASinkGetsTheQueuedItemsFirstThenEachItemOnTheReaderThread)
{
    ReadPump<int> pump;
    RecordingSink sink;
    pushNumbers(pump, 0, 3); // queued before the delivery begins
    pump.deliverTo(&sink);
    EXPECT_TRUE(pump.delivering());
    EXPECT_EQ(sink.snapshot(), (std::vector<int> { 0, 1, 2 }))
        << "the queued items come first, before deliverTo returns";
    pushNumbers(pump, 3, 500);
    ASSERT_EQ(sink.items.size(), 503u);
    for (std::size_t i = 0; i < sink.items.size(); ++i)
        ASSERT_EQ(sink.items[i], int(i));
    EXPECT_EQ(sink.threads[0], std::this_thread::get_id());
    EXPECT_NE(sink.threads[3], std::this_thread::get_id()) << "a read is handed on by the reader thread";
    std::vector<int> none;
    EXPECT_EQ(pump.take(&none, 0), ReadPump<int>::Took::Idle) << "nothing delivered is queued as well";

    pump.deliverTo(nullptr);
    EXPECT_FALSE(pump.delivering());
    pushNumbers(pump, 503, 2);
    std::vector<int> batch;
    ASSERT_EQ(pump.take(&batch, 0), ReadPump<int>::Took::Items);
    EXPECT_EQ(batch, (std::vector<int> { 503, 504 })) << "after the stop, reads are queued again";
    EXPECT_EQ(sink.snapshot().size(), 503u);
}

TEST(ReadPump, AStopFromWithinTheSinkEndsTheDeliveryThere)
{
    ReadPump<int> pump;
    RecordingSink sink;
    sink.pump = &pump;
    sink.stopAt = 4;
    pump.deliverTo(&sink);
    pushNumbers(pump, 0, 10);
    EXPECT_EQ(sink.snapshot(), (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_FALSE(pump.delivering());
    std::vector<int> batch;
    ASSERT_EQ(pump.take(&batch, 0), ReadPump<int>::Took::Items);
    EXPECT_EQ(batch, (std::vector<int> { 5, 6, 7, 8, 9 }));

    // The same within the delivery of what was queued.
    RecordingSink again;
    again.pump = &pump;
    again.stopAt = 6;
    pushNumbers(pump, 5, 5);
    pump.deliverTo(&again);
    EXPECT_EQ(again.snapshot(), (std::vector<int> { 5, 6 }));
    EXPECT_FALSE(pump.delivering());
    pushNumbers(pump, 10, 1);
    batch.clear();
    ASSERT_EQ(pump.take(&batch, 0), ReadPump<int>::Took::Items);
    EXPECT_EQ(batch, (std::vector<int> { 7, 8, 9, 10 }))
        << "what the sink did not get stays queued, in order";
}

TEST(ReadPump, AStopReturnsOnlyOnceTheDeliveryInProgressHasEnded)
{
    ReadPump<int> pump;
    RecordingSink sink;
    sink.holdAt = 0;
    pump.deliverTo(&sink);
    pump.start([](ReadPump<int>& p) {
        p.push(0);
        return p.pause(std::chrono::milliseconds(kLongWaitMs));
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return sink.held.load(); }));
    auto stopped = std::async(std::launch::async, [&] {
        pump.deliverTo(nullptr);
        // Nothing of the sink runs once the stop has returned.
        return !sink.held.load() && sink.delivered.load() == 1;
    });
    sink.released = true;
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop did not return";
    EXPECT_TRUE(stopped.get()) << "the stop returned while the sink still held its item";
    pump.requestStop();
    pump.join();
}

} // namespace
