#include "ParameterRunner.h"

ParameterRunner::ParameterRunner(CANClient& client, ParameterSession::Timing timing, Targets targets)
    : m_session(client, timing)
    , m_targets(std::move(targets))
{
    m_thread = std::thread([this] { run(); });
}

ParameterRunner::~ParameterRunner()
{
    stop();
}

void ParameterRunner::post(Job job)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void ParameterRunner::stop()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    m_session.stop();
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool ParameterRunner::idle() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_jobs.empty() && !m_running;
}

void ParameterRunner::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
        }
        job(m_session, m_targets());
        std::lock_guard<std::mutex> g(m_lock);
        m_running = false;
    }
}
