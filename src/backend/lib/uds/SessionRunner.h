#pragma once

// One tool's bus work on a thread of its own: a queue of jobs run one after
// another, in the order they were posted. Each job belongs to an owner (the
// window that posted it) and may carry an interrupt that makes it end at
// once (a session's stop). A job's results reach the GUI thread queued, as
// typed values, and are shown only while their owner still exists.
//
// The thread starts with the first job. `cancel(owner)` drops an owner's
// queued jobs and waits a bounded time for its running one (a window that
// closes); `stop()` drops every queued job, interrupts the running one and
// takes no job more until `resume()`; `join()` waits a bounded time for the
// thread to end. The bus side's owner (Backend) holds one runner per tool
// and stops and joins them at shutdown.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class SessionRunner {
public:
    using Work = std::function<void()>;
    using Interrupt = std::function<void()>;

    // `name`: for the log ("Unclosed thread: <name>"). Built on the GUI
    // thread: results are handed to it.
    explicit SessionRunner(QString name);
    ~SessionRunner();
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    const QString& name() const { return m_name; }

    // Queues `work` for `owner` (a key only, never dereferenced). Dropped
    // when the runner is stopped. Any thread.
    void post(const void* owner, Work work, Interrupt interrupt = {});

    // Queues `work` (returning a value of type R) for `owner`; `done` gets
    // the value on the GUI thread, only while `owner` exists.
    template <class R>
    void post(
        QObject* owner, std::function<R()> work, std::function<void(const R&)> done, Interrupt interrupt = {})
    {
        QPointer<QObject> guard(owner);
        post(
            static_cast<const void*>(owner),
            [this, guard, work = std::move(work), done = std::move(done)] {
                deliver<R>(guard, work(), done);
            },
            std::move(interrupt));
    }

    // Queues a pause for `owner`: the next job starts `duration` after the
    // one before it ended.
    void pause(const void* owner, std::chrono::microseconds duration);

    // Hands `value` to `show` on the GUI thread; `show` runs there only
    // while `owner` exists. Any thread (a job reports as it goes).
    template <class T>
    void deliver(const QPointer<QObject>& owner, T value, std::function<void(const T&)> show)
    {
        relay([owner, value = std::move(value), show = std::move(show)] {
            if (owner)
                show(value);
        });
    }

    // Drops `owner`'s queued jobs, interrupts its running job and waits up to
    // `timeout` for it to end; false when it still runs. Not from a job.
    bool cancel(const void* owner, std::chrono::milliseconds timeout);
    // No job of `owner` queued or running.
    bool idle(const void* owner) const;
    // No job queued or running.
    bool idle() const;

    // Drops every queued job, interrupts the running one; no job runs
    // after it until resume(). Returns at once.
    void stop();
    // Waits up to `timeout` for the thread to end (after stop()); false
    // when it still runs.
    bool join(std::chrono::milliseconds timeout);
    // Takes jobs again after a stop.
    void resume();
    // The thread runs.
    bool threadAlive() const;

private:
    struct Job {
        const void* owner = nullptr;
        Work work;
        Interrupt interrupt;
    };
    void run();
    void relay(std::function<void()> call);

    const QString m_name;
    QObject m_relay; // on the GUI thread: queued results run in its context

    mutable std::mutex m_lock;
    std::condition_variable m_wake; // a job queued, or stop
    std::condition_variable m_done; // a job ended, or the thread did
    std::deque<Job> m_jobs;
    const void* m_runningOwner = nullptr;
    Interrupt m_runningInterrupt;
    bool m_running = false;
    bool m_stopping = false;
    bool m_threadEnded = true;
    std::thread m_thread;
};
