#include "uds/ParameterRunner.h"

#include "Log.h"

namespace {
// The exchange under way ends at once on its session's stop; this bounds
// the wait should a send hang in the adapter.
constexpr std::chrono::milliseconds kStopWait { 3000 };
} // namespace

ParameterRunner::ParameterRunner(SessionRunner& runner, CANClient& client, ParameterSession::Timing timing,
    Targets targets, QObject* owner)
    : m_runner(runner)
    , m_session(std::make_shared<ParameterSession>(client, timing))
    , m_targets(std::move(targets))
    , m_owner(owner)
{
}

ParameterRunner::~ParameterRunner()
{
    stop();
}

void ParameterRunner::pause(std::chrono::microseconds duration)
{
    m_runner.pause(m_owner, duration);
}

void ParameterRunner::stop()
{
    // Once: the owner's address is only a key, which a later window may reuse.
    if (m_stopped)
        return;
    m_stopped = true;
    m_session->stop();
    if (!m_runner.cancel(m_owner, kStopWait))
        Log::warning(QStringLiteral("Unclosed thread: ") + m_runner.name()
            + QStringLiteral(". Alive: True. Daemon: False"));
}

bool ParameterRunner::idle() const
{
    return m_runner.idle(m_owner);
}
