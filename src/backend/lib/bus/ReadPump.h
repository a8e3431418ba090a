#pragma once

// The reader thread of an adapter and the hand-over of what it reads. The
// thread runs a step over and over: the step waits in the driver (a
// blocking read, a read with a time-out, or the driver's notification),
// takes everything that is waiting without waiting again, and pushes it as
// one batch. A pushed batch goes to the sink when one is set, on the
// reader's thread, else into a bounded queue that the next sink gets first.
// The thread ends when its step says so (the adapter closed) or after the
// step in progress once a stop is asked for.
//
// In the steady state nothing is allocated per batch: the step's batch is
// reused, and the sink takes it by reference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace readpump_detail {
// The pump whose thread is inside its sink's deliver, on this thread.
inline thread_local const void* t_delivering = nullptr;
} // namespace readpump_detail

template <class Item> class ReadPump {
public:
    // Takes the batches of a pump. deliver runs on the pump's thread (or,
    // for the items queued before, on the thread that called deliverTo),
    // one batch at a time, in the order read. It returns how many items of
    // the batch it took, all of them unless it stopped the delivery from
    // within; the rest stays queued, ahead of what is read later.
    class Sink {
    public:
        virtual std::size_t deliver(std::vector<Item>& batch) = 0;

    protected:
        ~Sink() = default;
    };

    // Items beyond this many waiting are dropped (and counted).
    static constexpr std::size_t kDefaultCapacity = 65536;

    explicit ReadPump(std::size_t capacity = kDefaultCapacity)
        : m_capacity(capacity)
    {
    }
    ~ReadPump()
    {
        requestStop();
        join();
    }
    ReadPump(const ReadPump&) = delete;
    ReadPump& operator=(const ReadPump&) = delete;

    // Starts the thread unless it runs; `step` waits for the driver once,
    // pushes what it got, and returns false when the thread is to end.
    void start(std::function<bool(ReadPump&)> step)
    {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        if (m_running.load())
            return;
        if (m_thread.joinable())
            m_thread.join();
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = false;
        }
        m_running = true;
        m_thread = std::thread([this, step = std::move(step)] {
            while (!m_stop.load() && step(*this)) { }
            m_running = false;
        });
    }

    // The thread ends once its step in progress returns; its pauses end at once.
    void requestStop()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_stopCond.notify_all();
    }
    void join()
    {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }
    bool running() const { return m_running.load(); }
    bool stopRequested() const { return m_stop.load(); }

    // From the thread: hands `batch` to the sink, or queues it (what does
    // not fit is dropped). The batch is empty afterwards and keeps its storage.
    void push(std::vector<Item>& batch)
    {
        if (batch.empty())
            return;
        std::lock_guard<std::mutex> d(m_deliverMutex);
        if (m_sink.load()) {
            const std::size_t took = deliverLocked(batch);
            if (took < batch.size())
                queueLocked(batch, took);
        } else {
            queueLocked(batch, 0);
        }
        batch.clear();
    }
    // From the thread: waits `d` unless a stop comes first; false then.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return !m_stopCond.wait_for(g, d, [this] { return m_stop.load(); });
    }

    // Hands every batch read from now on to `sink`, after the items queued
    // (delivered here as one batch, before this returns); null: queues them
    // again. Once a change returns, no delivery to the old sink runs or
    // starts, except the one in progress when the sink itself makes the change.
    void deliverTo(Sink* sink)
    {
        if (readpump_detail::t_delivering == this) {
            m_sink = sink;
            return;
        }
        std::lock_guard<std::mutex> d(m_deliverMutex);
        m_sink = sink;
        if (!sink)
            return;
        std::vector<Item> queued;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            queued.swap(m_queue);
        }
        if (queued.empty())
            return;
        const std::size_t took = deliverLocked(queued);
        if (took < queued.size())
            queueLocked(queued, took);
    }
    // Takes no lock: an adapter asks it under its own locks, which a sink's
    // router may take while a batch is delivered.
    bool delivering() const { return m_sink.load() != nullptr; }

    // Forgets what is queued (what an adapter closed since left).
    void clearQueue()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_queue.clear();
    }
    std::size_t queued() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_queue.size();
    }

    // Items dropped because the queue was full.
    unsigned long long dropped() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_dropped;
    }

private:
    // Under m_deliverMutex.
    std::size_t deliverLocked(std::vector<Item>& batch)
    {
        struct Inside {
            const void* outer = readpump_detail::t_delivering;
            explicit Inside(const void* pump) { readpump_detail::t_delivering = pump; }
            ~Inside() { readpump_detail::t_delivering = outer; }
        } inside(this);
        return m_sink.load()->deliver(batch);
    }
    // Under m_deliverMutex: the items of `batch` from `from` on go to the
    // queue; items the sink left go ahead of those read since.
    void queueLocked(std::vector<Item>& batch, std::size_t from)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const std::size_t room = m_queue.size() < m_capacity ? m_capacity - m_queue.size() : 0;
        const std::size_t count = batch.size() - from;
        const std::size_t taken = count < room ? count : room;
        m_queue.insert(m_queue.end(), std::make_move_iterator(batch.begin() + std::ptrdiff_t(from)),
            std::make_move_iterator(batch.begin() + std::ptrdiff_t(from + taken)));
        m_dropped += count - taken;
    }

    const std::size_t m_capacity;
    // Held while a batch is delivered or queued, so a change of sink waits
    // for it and the order of the batches holds.
    mutable std::mutex m_deliverMutex;
    std::atomic<Sink*> m_sink { nullptr }; // changed under m_deliverMutex
    std::mutex m_lifeMutex; // start and join
    std::thread m_thread;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stop { false };

    mutable std::mutex m_mutex; // guards the fields below
    std::condition_variable m_stopCond; // the thread's pauses wait on it
    std::vector<Item> m_queue;
    unsigned long long m_dropped = 0;
};
