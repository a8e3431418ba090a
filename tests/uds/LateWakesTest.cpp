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
using ms = std::chrono::milliseconds;

// A sleep that ended `lateUs` late, `atMs` after the test's start.
struct Sleep {
    int lateUs;
    int atMs;
};

std::vector<Sleep> repeat(int times, int lateUs, int atMs = 0)
{
    return std::vector<Sleep>(std::size_t(times), Sleep { lateUs, atMs });
}

std::vector<Sleep> operator+(std::vector<Sleep> a, const std::vector<Sleep>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LateWakes, PollsAheadByHowLateMostRecentSleepsEnded)
{
    const int most = int(LateWakes::kMostLate.count());
    const int forget = int(ms(LateWakes::kForgetAfter).count());
    std::vector<Sleep> coarse; // a 1 ms timer: sleeps end 1.0 to 1.9 ms late
    for (int i = 0; i < 32; ++i)
        coarse.push_back({ 1000 + 100 * (i % 10), 0 });
    const struct {
        const char* name;
        std::vector<Sleep> sleeps;
        int nowMs;
        int extraUs;
    } cases[] = {
        { "nothing learnt yet", {}, 0, 0 },
        { "too few sleeps to tell", repeat(3, 900), 0, 0 },
        { "sleeps on time", repeat(32, 50), 0, 50 },
        { "a coarse timer", coarse, 0, 1800 },
        { "three late sleeps in 32 move nothing", repeat(29, 40) + repeat(3, 1500), 0, 40 },
        { "a fourth one does", repeat(28, 40) + repeat(4, 1500), 0, 1500 },
        { "a late timer is forgotten after 32 sleeps on time", coarse + repeat(32, 60), 0, 60 },
        { "no more than the most", repeat(32, 50000), 0, most },
        { "an early end counts as on time", repeat(32, -300), 0, 0 },
        // With no sleep since (every wait polled whole), a late spell ends.
        { "late sleeps still count just before they are forgotten", coarse, forget - 1, 1800 },
        { "late sleeps with none since are forgotten", coarse, forget, 0 },
        { "of late sleeps and later ones on time, only the later count",
            repeat(28, 1500) + repeat(4, 40, forget / 2), forget, 40 },
        { "while both count, the late ones rule", repeat(28, 1500) + repeat(4, 40, forget / 2), forget - 1,
            1500 },
    };
    const LateWakes::TimePoint start {};
    for (const auto& c : cases) {
        LateWakes late;
        for (const Sleep& s : c.sleeps)
            late.record(us(s.lateUs), start + ms(s.atMs));
        EXPECT_EQ(late.pollBefore(us(100), start + ms(c.nowMs)).count(), 100 + c.extraUs) << c.name;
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
