#pragma once

// A window's calibratable-parameter exchanges on the parameters' session
// runner (Backend::parameterRunner): one after another, in the order they
// were asked for, each with a copy of the targets taken when it starts, on
// the window's own session. Outcomes reach the window on the GUI thread as
// typed values while it exists. stop() ends the exchange under way at once,
// drops the rest and waits (bounded) for the one under way to end.

#include "uds/ParameterSession.h"
#include "uds/SessionRunner.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class ParameterRunner {
public:
    using Targets = std::function<std::vector<quint8>()>;
    template <class R>
    using Work = std::function<R(ParameterSession& session, const std::vector<quint8>& targets)>;

    // `targets` is called on the runner's thread: it must not use the window.
    ParameterRunner(SessionRunner& runner, CANClient& client, ParameterSession::Timing timing,
        Targets targets, QObject* owner);
    ~ParameterRunner();
    ParameterRunner(const ParameterRunner&) = delete;
    ParameterRunner& operator=(const ParameterRunner&) = delete;

    // Queues `work`; `shown` gets its value on the GUI thread.
    template <class R> void post(Work<R> work, std::function<void(const R&)> shown)
    {
        const std::shared_ptr<ParameterSession> session = m_session;
        const Targets targets = m_targets;
        m_runner.post<R>(m_owner, std::function<R()>([session, targets, work = std::move(work)] {
            return work(*session, targets());
        }),
            std::move(shown), [session] { session->stop(); });
    }
    // A pause between the exchanges queued before and after it.
    void pause(std::chrono::microseconds duration);
    void stop();
    // No exchange of the window waiting or running.
    bool idle() const;
    SessionRunner& runner() const { return m_runner; }
    QObject* owner() const { return m_owner; }

private:
    SessionRunner& m_runner;
    const std::shared_ptr<ParameterSession> m_session;
    const Targets m_targets;
    QObject* const m_owner;
    bool m_stopped = false;
};
