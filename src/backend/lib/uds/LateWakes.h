#pragma once

// How late a thread's timed sleeps end, learnt from its recent ones: a paced
// wait sleeps until this much before its end and polls the clock for the
// rest. Where the system's timer is coarse (Windows runs it at 1 ms at
// best, and a wait ends at one of its ticks) or the machine is shared, a
// sleep ends some hundreds of microseconds to 2 ms late; sleeping until a
// fixed margin of some tens of microseconds before a 1 ms separation time
// would then send every consecutive frame late by as much, and flashing
// would run at half its bound or less.
//
// The lateness taken is the kRank-th largest of the last kKept sleeps
// (about their 90th percentile): a rare late wake-up moves nothing, a timer
// that is always late moves it for good, and kKept sleeps on time forget it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

class LateWakes {
public:
    using Duration = std::chrono::microseconds;

    static constexpr std::size_t kKept = 32;
    static constexpr std::size_t kRank = 4;
    // Beyond this a sleep is taken as this late: the poll never spans more
    // than a coarse timer's two ticks.
    static constexpr Duration kMostLate { 2000 };

    // A sleep meant to end at some moment ended `late` after it.
    void record(Duration late)
    {
        m_late[m_next] = std::clamp(late, Duration::zero(), kMostLate);
        m_next = (m_next + 1) % kKept;
        m_count = std::min(m_count + 1, kKept);
    }

    // How long before a wait's end its sleep is to end: `poll`, plus the
    // lateness of the recent sleeps.
    Duration pollBefore(Duration poll) const
    {
        if (m_count < kRank)
            return poll;
        std::array<Duration, kKept> sorted = m_late;
        const auto end = sorted.begin() + std::ptrdiff_t(m_count);
        const auto rank = sorted.begin() + std::ptrdiff_t(kRank - 1);
        std::nth_element(sorted.begin(), rank, end, std::greater<Duration>());
        return poll + *rank;
    }

private:
    std::array<Duration, kKept> m_late {};
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};
