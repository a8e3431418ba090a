#pragma once

// The one sender of everything the program sends on a schedule: the
// generator's periodic lines, the E-Fan and BTMS manual commands and the
// login's keep-alive. Each user adds an entry (a name, a period and a send
// function) and changes or removes it; one thread runs every entry's sends
// on its own grid (PeriodicSchedule) and waits on the sender's clock (the
// program's monotonic clock, or a test's own).
//
// The thread runs while there are entries: the first entry starts it, the
// removal of the last one ends and joins it. `stop` (the shutdown) tells it
// to end after the send under way, and `join` waits for that within a time.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The send times of one periodic entry. The first send fixes a grid of the
// period; every later send goes at a slot of that grid, so the period does
// not drift with the time each send takes. Two sends are never closer than
// half the period nor closer than 1 ms: after a late send the slots it
// missed are skipped, never caught up in a burst. A period of 0 sends once
// a millisecond. Pure: the caller passes the times, so any clock serves.
class PeriodicSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<Clock, Duration>;

    static constexpr Duration MIN_PERIOD = std::chrono::milliseconds(1);
    static constexpr Duration MIN_GAP = std::chrono::milliseconds(1);

    explicit PeriodicSchedule(Duration period = MIN_PERIOD);
    // A period in seconds, as a generator line stores it.
    static Duration fromSeconds(double seconds);

    Duration period() const { return m_period; }
    // The least time between two sends: half the period, at least 1 ms.
    Duration minGap() const;

    // A new period counts from the next send on: the grid starts again
    // there. The same period changes nothing.
    void setPeriod(Duration period);

    // A frame went out at `sentAt`; returns when the next one is due. The
    // first call starts the grid at `sentAt`.
    TimePoint sent(TimePoint sentAt);

private:
    Duration m_period;
    bool m_started = false;
    TimePoint m_origin {};
    qint64 m_slot = 0; // the grid slot of the next send
};

class PeriodicSender {
public:
    using Duration = PeriodicSchedule::Duration;
    using TimePoint = PeriodicSchedule::TimePoint;
    using Id = quint64;
    // One send of an entry, on the sender's thread. False: it could not go
    // now (a resource it needs is held elsewhere); it is tried again after
    // BUSY_RETRY, and the grid takes the time it finally went.
    using Send = std::function<bool()>;

    static constexpr Duration BUSY_RETRY = std::chrono::milliseconds(5);

    // The time the sender reads and waits on.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual TimePoint now() = 0;
        // Waits until `deadline` or until `woken()` holds, which is checked
        // whenever `wake` is notified; `lock` is held as by a condition
        // variable's wait. It may return sooner (a clock moved by hand
        // returns after each look at it): the sender reads the time again
        // and waits on while the deadline is still ahead.
        virtual void waitUntil(TimePoint deadline, std::condition_variable& wake,
            std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken)
            = 0;
        // The program's monotonic clock (MonotonicClock); a manual one is
        // looked at every 2 ms, so tests move time by hand.
        static std::shared_ptr<Clock> monotonic();
    };

    // A move-only handle of one entry: removes it when it goes.
    class Entry {
    public:
        Entry() = default;
        Entry(PeriodicSender& sender, Id id)
            : m_sender(&sender)
            , m_id(id)
        {
        }
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { reset(); }

        explicit operator bool() const { return m_sender != nullptr; }
        Id id() const { return m_id; }
        void setPeriod(Duration period);
        void pause();
        void resume();
        // Removes the entry (see PeriodicSender::remove).
        void reset();

    private:
        PeriodicSender* m_sender = nullptr;
        Id m_id = 0;
    };

    explicit PeriodicSender(std::shared_ptr<Clock> clock = Clock::monotonic());
    ~PeriodicSender();
    PeriodicSender(const PeriodicSender&) = delete;
    PeriodicSender& operator=(const PeriodicSender&) = delete;

    // Adds an entry whose first send goes at once. Any thread.
    Entry add(const QString& name, Duration period, Send send);
    // The period from the entry's next send on: that send stays on its slot
    // and the new grid starts there.
    void setPeriod(Id id, Duration period);
    // A paused entry keeps its place and sends nothing. Resumed, it sends at
    // once, but never sooner than a period after its last send; its grid
    // starts again at that send.
    void pause(Id id);
    void resume(Id id);
    // Once it returns, the entry's send is not running and is not called
    // again (called from that send itself, the send in progress is the
    // last). The last entry's removal ends the thread.
    void remove(Id id);

    bool contains(Id id) const;
    std::size_t entryCount() const;
    bool isThreadAlive() const;
    // True when the thread has made every send due by the clock's current
    // time and waits for the next: since entries were last added, paused,
    // resumed or removed it has read the clock at this time or later and
    // found nothing due, or it waits for a change with every entry paused.
    // False until then, e.g. just after such a change or after a test moved
    // the clock. Lets a test see that a send did not happen.
    bool isCaughtUp() const;

    // The shutdown: no send starts after this; returns at once.
    void stop();
    // Waits up to `timeout` (real time) for the thread to end; false when it
    // still runs.
    bool join(std::chrono::milliseconds timeout);
    // Sends again after a stop (entries still there carry on).
    void start();

private:
    struct Slot;
    void run();
    std::shared_ptr<Slot> earliestLocked() const;
    void startThreadLocked(std::thread& finished);
    // The entries or the state changed: the thread chooses again.
    void changedLocked();
    bool onSenderThread() const;

    const std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_lock; // everything below
    std::condition_variable m_wake; // the thread: an entry or the state changed
    std::condition_variable m_done; // the callers: a send ended, the thread ended
    std::vector<std::shared_ptr<Slot>> m_slots; // in the order they were added
    Id m_nextId = 0;
    bool m_changed = false;
    // The latest clock reading by which every send due has gone (the
    // largest time while every entry is paused); none after a change until
    // the thread has chosen again.
    std::optional<TimePoint> m_caughtUp;
    bool m_stopping = false;
    bool m_threadAlive = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};
