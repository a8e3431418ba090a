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
// that is always late moves it, and kKept sleeps on time forget it.
// A sleep counts for kForgetAfter only: a wait shorter than the estimate is
// all polled and teaches nothing, so without it a spell of late sleeps on a
// machine otherwise on time would keep a thread that paces short gaps
// polling each whole gap. Where the timer really is coarse, what is
// forgotten is learnt again from the next few sleeps, which end late: a few
// frames some ticks late every kForgetAfter.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

class LateWakes {
public:
    using Duration = std::chrono::microseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::size_t kKept = 32;
    static constexpr std::size_t kRank = 4;
    // Beyond this a sleep is taken as this late: the poll never spans more
    // than a coarse timer's two ticks.
    static constexpr Duration kMostLate { 2000 };
    static constexpr std::chrono::seconds kForgetAfter { 2 };

    // A sleep meant to end at some moment ended `late` after it, at `at`.
    void record(Duration late, TimePoint at)
    {
        m_sleeps[m_next] = Sleep { std::clamp(late, Duration::zero(), kMostLate), at };
        m_next = (m_next + 1) % kKept;
        m_count = std::min(m_count + 1, kKept);
    }

    // How long before a wait's end its sleep is to end, at `now`: `poll`,
    // plus the lateness of the recent sleeps.
    Duration pollBefore(Duration poll, TimePoint now) const
    {
        std::array<Duration, kKept> late {};
        std::size_t n = 0;
        for (std::size_t i = 0; i < m_count; ++i) {
            if (now - m_sleeps[i].at < kForgetAfter)
                late[n++] = m_sleeps[i].late;
        }
        if (n < kRank)
            return poll;
        const auto rank = late.begin() + std::ptrdiff_t(kRank - 1);
        std::nth_element(late.begin(), rank, late.begin() + std::ptrdiff_t(n), std::greater<Duration>());
        return poll + *rank;
    }

private:
    struct Sleep {
        Duration late {};
        TimePoint at {};
    };
    std::array<Sleep, kKept> m_sleeps {};
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};
