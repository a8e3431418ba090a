#pragma once

// One worker thread that runs the calibratable-parameter exchanges of a
// window in the order they were asked for, each with a copy of the targets
// taken when it starts. stop() ends the exchange under way at once, drops
// the rest and joins the thread.

#include "ParameterSession.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ParameterRunner {
public:
    using Targets = std::function<std::vector<quint8>()>;
    using Job = std::function<void(ParameterSession& session, const std::vector<quint8>& targets)>;

    ParameterRunner(CANClient& client, ParameterSession::Timing timing, Targets targets);
    ~ParameterRunner();
    ParameterRunner(const ParameterRunner&) = delete;
    ParameterRunner& operator=(const ParameterRunner&) = delete;

    void post(Job job);
    void stop();
    // No job waiting or running.
    bool idle() const;

private:
    void run();

    ParameterSession m_session;
    Targets m_targets;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};
