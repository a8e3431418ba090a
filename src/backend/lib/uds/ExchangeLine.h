#pragma once

// The bus line of one tool's jobs on a session runner: the exchanges and
// the pauses between them run on the runner's thread, and stop() (any
// thread, the job's interrupt) ends the one under way at once and every
// later one at its start.
//
//   auto line = std::make_shared<ExchangeLine>();
//   runner.post<UdsResult>(owner, [line, ...] {
//       if (!line->pause(UdsTimers::Parameters::WRITE_SLEEP))
//           return ExchangeLine::stoppedResult();
//       UdsLinkPort port(client);
//       UdsExchange exchange(port, request, targets, line->sending());
//       return line->run(exchange);
//   }, shown, [line] { line->stop(); });

#include "uds/UdsExchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class ExchangeLine {
public:
    using Clock = UdsTimer::Clock;

    // The switch the line's exchanges are built with.
    const std::atomic<bool>& sending() const { return m_sending; }

    // Runs `exchange` (built with sending()) to its end: the outcome a tool
    // shows for it (UdsExchange::summary); Stopped once the line is stopped.
    UdsResult run(UdsExchange& exchange);
    // The same, one outcome per target (all Stopped once stopped).
    std::vector<UdsResult> results(UdsExchange& exchange);
    // Waits until `until`, or for `duration`; false when the line was
    // stopped first.
    bool waitUntil(Clock::time_point until);
    bool pause(std::chrono::microseconds duration);

    void stop();
    bool stopped() const { return !m_sending.load(); }

    static UdsResult stoppedResult();

private:
    std::atomic<bool> m_sending { true };
    std::mutex m_lock; // m_current; the pauses wait on it
    std::condition_variable m_wake;
    UdsExchange* m_current = nullptr;
};
