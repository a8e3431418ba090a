#pragma once

// How many address-claim frames the tool may send in answer to the bus: a
// small burst, then one more every `refillSeconds`. Whatever other nodes
// send (a rival that claims for ever, a flood of requests for the address
// claim), the tool's claim traffic stays at a few frames per second.
// Time is read from the monotonic clock, so tests move it by hand.

#include "MonotonicClock.h"

#include <algorithm>
#include <mutex>

class ClaimAnswerBudget {
public:
    static constexpr double kBurst = 3;
    static constexpr double kRefillSeconds = 0.5;

    // True when a frame may go now; it is then counted.
    bool take()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const double now = MonotonicClock::now();
        if (m_started)
            m_tokens = std::min(kBurst, m_tokens + (now - m_last) / kRefillSeconds);
        m_last = now;
        m_started = true;
        if (m_tokens < 1)
            return false;
        m_tokens -= 1;
        return true;
    }

private:
    std::mutex m_mutex; // guards the fields below
    double m_tokens = kBurst;
    double m_last = 0;
    bool m_started = false;
};
