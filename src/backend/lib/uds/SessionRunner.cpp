#include "uds/SessionRunner.h"

#include "Log.h"

#include <exception>

SessionRunner::SessionRunner(QString name)
    : m_name(std::move(name))
{
}

SessionRunner::~SessionRunner()
{
    // The shutdown has joined the thread within its bound already; a job
    // still running uses this object, so it is waited for.
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void SessionRunner::post(const void* owner, Work work, Interrupt interrupt)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping)
        return;
    m_jobs.push_back(Job { owner, std::move(work), std::move(interrupt) });
    if (m_threadEnded) {
        // The thread of an earlier run has ended (its last act was under
        // this lock), so the join returns at once.
        if (m_thread.joinable())
            m_thread.join();
        m_threadEnded = false;
        m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
}

void SessionRunner::pause(const void* owner, std::chrono::microseconds duration)
{
    post(owner, [duration] { std::this_thread::sleep_for(duration); });
}

void SessionRunner::relay(std::function<void()> call)
{
    QMetaObject::invokeMethod(&m_relay, std::move(call), Qt::QueuedConnection);
}

bool SessionRunner::cancel(const void* owner, std::chrono::milliseconds timeout)
{
    Interrupt interrupt;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if (it->owner == owner)
                it = m_jobs.erase(it);
            else
                ++it;
        }
        if (!m_running || m_runningOwner != owner)
            return true;
        interrupt = m_runningInterrupt;
    }
    if (interrupt)
        interrupt();
    std::unique_lock<std::mutex> g(m_lock);
    if (m_thread.get_id() == std::this_thread::get_id())
        return false; // a job cannot wait for itself
    return m_done.wait_for(g, timeout, [&] { return !m_running || m_runningOwner != owner; });
}

bool SessionRunner::idle(const void* owner) const
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running && m_runningOwner == owner)
        return false;
    for (const Job& j : m_jobs)
        if (j.owner == owner)
            return false;
    return true;
}

bool SessionRunner::idle() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_jobs.empty() && !m_running;
}

void SessionRunner::stop()
{
    Interrupt interrupt;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        m_jobs.clear();
        if (m_running)
            interrupt = m_runningInterrupt;
    }
    m_wake.notify_all();
    if (interrupt)
        interrupt();
}

bool SessionRunner::join(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(m_lock);
    if (m_thread.get_id() == std::this_thread::get_id())
        return false;
    if (!m_done.wait_for(g, timeout, [this] { return m_threadEnded; }))
        return false;
    if (m_thread.joinable())
        m_thread.join(); // it has ended: its last act was under this lock
    return true;
}

void SessionRunner::resume()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_stopping = false;
}

bool SessionRunner::threadAlive() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return !m_threadEnded;
}

void SessionRunner::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) {
                m_threadEnded = true;
                m_done.notify_all();
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
            m_runningOwner = job.owner;
            m_runningInterrupt = job.interrupt;
        }
        try {
            job.work();
        } catch (const std::exception& e) {
            Log::error(m_name + QStringLiteral(": ") + QString::fromLocal8Bit(e.what()));
        }
        // The job's captures (the sessions it used) go before it counts as
        // ended.
        job = Job {};
        Interrupt kept;
        {
            std::lock_guard<std::mutex> g(m_lock);
            kept = std::move(m_runningInterrupt);
            m_runningInterrupt = {};
        }
        kept = {};
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_running = false;
            m_runningOwner = nullptr;
        }
        m_done.notify_all();
    }
}
