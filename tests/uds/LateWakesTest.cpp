// The paced waits' estimate of how late a sleep ends, and the paced wait
// itself never ending before its end.

#include "uds/LateWakes.h"
#include "uds/UdsExchange.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using us = std::chrono::microseconds;

std::vector<int> repeat(int times, int lateUs)
{
    return std::vector<int>(std::size_t(times), lateUs);
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LateWakes, PollsAheadByHowLateMostRecentSleepsEnded)
{
    const int most = int(LateWakes::kMostLate.count());
    std::vector<int> coarse; // a 1 ms timer: sleeps end 1.0 to 1.9 ms late
    for (int i = 0; i < 32; ++i)
        coarse.push_back(1000 + 100 * (i % 10));
    const struct {
        const char* name;
        std::vector<int> lateUs;
        int extraUs;
    } cases[] = {
        { "nothing learnt yet", {}, 0 },
        { "too few sleeps to tell", repeat(3, 900), 0 },
        { "sleeps on time", repeat(32, 50), 50 },
        { "a coarse timer", coarse, 1800 },
        { "three late sleeps in 32 move nothing", repeat(29, 40) + repeat(3, 1500), 40 },
        { "a fourth one does", repeat(28, 40) + repeat(4, 1500), 1500 },
        { "a late timer is forgotten after 32 sleeps on time", coarse + repeat(32, 60), 60 },
        { "no more than the most", repeat(32, 50000), most },
        { "an early end counts as on time", repeat(32, -300), 0 },
    };
    for (const auto& c : cases) {
        LateWakes late;
        for (int l : c.lateUs)
            late.record(us(l));
        EXPECT_EQ(late.pollBefore(us(100)), us(100 + c.extraUs)) << c.name;
    }
}

TEST(PacingTimer, AWaitNeverEndsBeforeItsEnd)
{
    // Whatever the sleeps learnt, the paced wait polls the clock up to the
    // end: a consecutive frame never goes before its separation time.
    UdsTimer& timer = UdsTimer::pacing();
    std::mutex m;
    std::condition_variable wake;
    std::unique_lock<std::mutex> lock(m);
    for (const us wait : { us(0), us(50), us(300), us(1000), us(2500) }) {
        for (int i = 0; i < 10; ++i) {
            const auto until = timer.now() + wait;
            timer.waitUntil(lock, wake, until, [] { return false; });
            EXPECT_GE(timer.now(), until) << wait.count() << " us";
        }
    }
}

TEST(PacingTimer, AWaitEndsWhenItsConditionHolds)
{
    UdsTimer& timer = UdsTimer::pacing();
    std::mutex m;
    std::condition_variable wake;
    std::unique_lock<std::mutex> lock(m);
    bool stopped = true;
    const auto until = timer.now() + std::chrono::hours(1);
    timer.waitUntil(lock, wake, until, [&] { return stopped; });
    EXPECT_LT(timer.now(), until);
}

} // namespace
