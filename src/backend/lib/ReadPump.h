#pragma once

// A reader thread of its own for an adapter whose driver offers a read that
// blocks but no way to end that wait early (RP1210, CANlib). The thread
// waits in the driver and queues what it reads; the receive loop waits on
// the queue, which a stop wakes at once, and takes everything queued in one
// go. The thread ends after the driver read in progress returns: when the
// adapter closes (a driver ends a blocked read when its client goes) or
// after the driver's own wait.
//
// In the steady state nothing is allocated per item: the queue and the
// receive loop's batch swap their storage.
//
// A client may instead have the thread hand each item to a sink as it is
// read (deliverTo): that saves the receive loop's wake-up per item, which
// is most of what a quiet bus costs.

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
    // Takes the items of a pump that delivers them. deliver runs on the
    // pump's thread (or, for the items queued before, on the thread that
    // called deliverTo), one item at a time, in the order read.
    class Sink {
    public:
        virtual void deliver(Item&& item) = 0;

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

    // Starts the thread unless it runs; `step` makes one driver read and
    // pushes what it got, and returns false when the thread is to end.
    void start(std::function<bool(ReadPump&)> step)
    {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        if (m_running.load())
            return;
        if (m_thread.joinable())
            m_thread.join();
        m_stop = false;
        m_running = true;
        m_thread = std::thread([this, step = std::move(step)] {
            while (!m_stop.load() && step(*this)) { }
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_running = false;
            }
            m_ready.notify_all();
        });
    }

    // The thread ends once its read in progress returns.
    void requestStop()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_ready.notify_all();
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

    // From the thread: hands one item to the sink, or queues it (dropped
    // when the queue is full).
    void push(Item&& item)
    {
        {
            std::lock_guard<std::mutex> d(m_deliverMutex);
            if (m_sink) {
                deliverLocked(std::move(item));
                return;
            }
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_queue.size() >= m_capacity) {
                ++m_dropped;
                return;
            }
            m_queue.push_back(std::move(item));
            // The reader sleeps only on an empty queue: only the first item
            // of a batch wakes it.
            if (m_queue.size() > 1)
                return;
        }
        m_ready.notify_all();
    }
    // From the thread: waits `d` unless a stop comes first; false then.
    bool pause(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return !m_stopCond.wait_for(g, d, [this] { return m_stop.load(); });
    }

    enum class Took { Items, Woken, Idle };
    // From the receive loop: waits at most `waitMs` for items and moves all
    // of them into `out` (which should be empty). Woken after wake() until
    // clearWake(); Idle when the wait ended, the thread ended or a poke came
    // with nothing queued.
    Took take(std::vector<Item>* out, int waitMs)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        // Without a thread the wait is a pause that a wake or poke ends.
        const bool wasRunning = m_running.load();
        m_ready.wait_for(g, std::chrono::milliseconds(waitMs > 0 ? waitMs : 0),
            [&] { return !m_queue.empty() || m_woken || m_poked || (wasRunning && !m_running.load()); });
        m_poked = false;
        if (m_woken)
            return Took::Woken;
        if (m_queue.empty())
            return Took::Idle;
        out->swap(m_queue);
        return Took::Items;
    }
    // Makes a take waiting return at once, and every take until clearWake.
    void wake()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_woken = true;
        }
        m_ready.notify_all();
    }
    void clearWake()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_woken = false;
    }
    // Makes a take waiting return once (something changed, such as a connect).
    void poke()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_poked = true;
        }
        m_ready.notify_all();
    }

    // Hands every item read from now on to `sink`, after the items queued
    // (delivered here, before this returns); null: queues them again. Once
    // a change returns, no delivery to the old sink runs or starts, except
    // the one in progress when the sink itself makes the change.
    void deliverTo(Sink* sink)
    {
        if (readpump_detail::t_delivering == this) {
            m_sink = sink;
            return;
        }
        std::lock_guard<std::mutex> d(m_deliverMutex);
        m_sink = sink;
        if (!m_sink)
            return;
        std::vector<Item> queued;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            queued.swap(m_queue);
        }
        std::size_t i = 0;
        while (i < queued.size() && m_sink)
            deliverLocked(std::move(queued[i++]));
        if (i < queued.size()) {
            // The sink stopped the delivery: what it did not get stays
            // queued, ahead of what was read since.
            std::lock_guard<std::mutex> g(m_mutex);
            m_queue.insert(m_queue.begin(), std::make_move_iterator(queued.begin() + std::ptrdiff_t(i)),
                std::make_move_iterator(queued.end()));
        }
    }
    bool delivering() const
    {
        if (readpump_detail::t_delivering == this)
            return m_sink != nullptr;
        std::lock_guard<std::mutex> d(m_deliverMutex);
        return m_sink != nullptr;
    }

    // Forgets what is queued (what an adapter closed since left).
    void clearQueue()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_queue.clear();
    }

    // Items dropped because the queue was full.
    unsigned long long dropped() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_dropped;
    }

private:
    // Under m_deliverMutex.
    void deliverLocked(Item&& item)
    {
        struct Inside {
            const void* outer = readpump_detail::t_delivering;
            explicit Inside(const void* pump) { readpump_detail::t_delivering = pump; }
            ~Inside() { readpump_detail::t_delivering = outer; }
        } inside(this);
        m_sink->deliver(std::move(item));
    }

    const std::size_t m_capacity;
    // Held while an item is delivered, so a change of sink waits for it.
    mutable std::mutex m_deliverMutex;
    Sink* m_sink = nullptr;
    std::mutex m_lifeMutex; // start and join
    std::thread m_thread;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stop { false };

    mutable std::mutex m_mutex; // guards the fields below
    std::condition_variable m_ready; // the receive loop waits on it
    std::condition_variable m_stopCond; // the thread's pauses wait on it
    std::vector<Item> m_queue;
    bool m_woken = false;
    bool m_poked = false;
    unsigned long long m_dropped = 0;
};
