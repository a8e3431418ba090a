#include "uds/ExchangeLine.h"

UdsResult ExchangeLine::run(UdsExchange& exchange)
{
    const std::vector<UdsResult> all = results(exchange);
    return all.empty() && stopped() ? stoppedResult() : UdsExchange::summary(all);
}

std::vector<UdsResult> ExchangeLine::results(UdsExchange& exchange)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = &exchange;
    }
    // A stop from here on either finds the exchange or has switched it off
    // before run() looks: then every target's outcome is Stopped.
    std::vector<UdsResult> all = exchange.run();
    std::lock_guard<std::mutex> g(m_lock);
    m_current = nullptr;
    return all;
}

bool ExchangeLine::waitUntil(Clock::time_point until)
{
    std::unique_lock<std::mutex> g(m_lock);
    m_wake.wait_until(g, until, [this] { return stopped(); });
    return !stopped();
}

bool ExchangeLine::pause(std::chrono::microseconds duration)
{
    return waitUntil(Clock::now() + duration);
}

void ExchangeLine::stop()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_sending.store(false);
    if (m_current)
        m_current->wake();
    m_wake.notify_all();
}

UdsResult ExchangeLine::stoppedResult()
{
    UdsResult r;
    r.kind = UdsResult::Kind::Stopped;
    return r;
}
