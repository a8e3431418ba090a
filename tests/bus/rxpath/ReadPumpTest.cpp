// The reader pump between an adapter's own reader thread and the receiving
// client: batches in order, the bound, the reader's pauses, and the
// delivery to a sink on the reader's own thread, its stop and the queue
// that holds the reads until the next sink.

#include "bus/ReadPump.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Far beyond any test's deadline: a wait that ends has been ended early.
constexpr int kLongWaitMs = 600000;

// Records what it is handed, in which batches and on which thread; may
// stop the delivery from within, or hold an item until released.
struct RecordingSink final : ReadPump<int>::Sink {
    std::size_t deliver(std::vector<int>& batch) override
    {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const int item = batch[i];
            {
                std::lock_guard<std::mutex> g(mutex);
                items.push_back(item);
                threads.push_back(std::this_thread::get_id());
            }
            if (holdAt == item) {
                held = true;
                while (!released.load())
                    std::this_thread::yield();
                held = false;
            }
            delivered = int(snapshot().size());
            if (stopAt == item) {
                pump->deliverTo(nullptr);
                return i + 1;
            }
        }
        ++batches;
        return batch.size();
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
    std::atomic<int> batches { 0 };
    std::mutex mutex;
    std::vector<int> items;
    std::vector<std::thread::id> threads;
};

// A reader that pushes `count` numbers from `first`, one batch each, then ends.
void pushNumbers(ReadPump<int>& pump, int first, int count)
{
    auto next = std::make_shared<int>(first);
    pump.start([next, end = first + count](ReadPump<int>& p) {
        if (*next >= end)
            return false;
        std::vector<int> batch { (*next)++ };
        p.push(batch);
        return true;
    });
    pump.join();
}

// What is queued, taken by a sink of its own.
std::vector<int> queuedOf(ReadPump<int>& pump)
{
    RecordingSink rest;
    pump.deliverTo(&rest);
    pump.deliverTo(nullptr);
    return rest.snapshot();
}

TEST(ReadPump, EverythingQueuedIsDeliveredInOneBatchInOrder)
{
    ReadPump<int> pump;
    pushNumbers(pump, 0, 1000);
    EXPECT_EQ(pump.queued(), 1000u);
    RecordingSink sink;
    pump.deliverTo(&sink);
    EXPECT_EQ(sink.batches.load(), 1) << "what was queued comes as one batch";
    const std::vector<int> items = sink.snapshot();
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(items[std::size_t(i)], i);
    EXPECT_EQ(pump.queued(), 0u);
    pump.deliverTo(nullptr);
}

TEST(ReadPump, ABatchPushedIsHandedOnWholeAndItsStorageKept)
{
    ReadPump<int> pump;
    RecordingSink sink;
    pump.deliverTo(&sink);
    std::vector<int> kept;
    pump.start([&](ReadPump<int>& p) {
        std::vector<int> batch;
        batch.reserve(8);
        batch = { 1, 2, 3 };
        const int* storage = batch.data();
        p.push(batch);
        if (batch.empty() && batch.capacity() >= 8 && batch.data() == storage)
            kept.push_back(1);
        return false;
    });
    pump.join();
    EXPECT_EQ(sink.snapshot(), (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(sink.batches.load(), 1);
    EXPECT_EQ(kept.size(), 1u) << "the pushed batch is emptied and keeps its storage";
    pump.deliverTo(nullptr);
}

TEST(ReadPump, AStopNeverWaitsForTheReadersWaitWhichTheThreadsStopEnds)
{
    ReadPump<int> pump;
    RecordingSink sink;
    pump.deliverTo(&sink);
    std::atomic<bool> waiting { false };
    pump.start([&](ReadPump<int>& p) {
        waiting = true;
        return p.pause(std::chrono::milliseconds(kLongWaitMs));
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return waiting.load(); }));
    auto stopped = std::async(std::launch::async, [&] { pump.deliverTo(nullptr); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the reader";
    EXPECT_FALSE(pump.delivering());

    // The reader's pause ends with the thread's stop.
    pump.requestStop();
    auto joined = std::async(std::launch::async, [&] { pump.join(); });
    EXPECT_EQ(joined.wait_for(20s), std::future_status::ready) << "the stop did not end the reader's pause";
}

TEST(ReadPump, AFullQueueDropsAndCounts)
{
    ReadPump<int> pump(3);
    pushNumbers(pump, 0, 5);
    EXPECT_EQ(queuedOf(pump), (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(pump.dropped(), 2u);
    // A batch larger than the room left keeps what fits.
    pump.start([](ReadPump<int>& p) {
        std::vector<int> batch { 10, 11, 12, 13 };
        p.push(batch);
        return false;
    });
    pump.join();
    EXPECT_EQ(queuedOf(pump), (std::vector<int> { 10, 11, 12 }));
    EXPECT_EQ(pump.dropped(), 3u);
}

TEST(ReadPump, ASinkGetsTheQueuedItemsFirstThenEachBatchOnTheReaderThread)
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
    EXPECT_EQ(pump.queued(), 0u) << "nothing delivered is queued as well";

    pump.deliverTo(nullptr);
    EXPECT_FALSE(pump.delivering());
    pushNumbers(pump, 503, 2);
    EXPECT_EQ(queuedOf(pump), (std::vector<int> { 503, 504 })) << "after the stop, reads are queued again";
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
    EXPECT_EQ(queuedOf(pump), (std::vector<int> { 5, 6, 7, 8, 9 }));

    // The same within the delivery of what was queued.
    RecordingSink again;
    again.pump = &pump;
    again.stopAt = 6;
    pushNumbers(pump, 5, 5);
    pump.deliverTo(&again);
    EXPECT_EQ(again.snapshot(), (std::vector<int> { 5, 6 }));
    EXPECT_FALSE(pump.delivering());
    pushNumbers(pump, 10, 1);
    EXPECT_EQ(queuedOf(pump), (std::vector<int> { 7, 8, 9, 10 }))
        << "what the sink did not get stays queued, in order";
}

TEST(ReadPump, AStopReturnsOnlyOnceTheDeliveryInProgressHasEnded)
{
    ReadPump<int> pump;
    RecordingSink sink;
    sink.holdAt = 0;
    pump.deliverTo(&sink);
    pump.start([](ReadPump<int>& p) {
        std::vector<int> batch { 0 };
        p.push(batch);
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
