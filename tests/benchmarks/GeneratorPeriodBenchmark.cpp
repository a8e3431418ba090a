// The real period of a periodic generator line's schedule on the steady
// clock, with the same condition-variable wait the line's thread uses (no
// bus: the figure is the schedule's and the machine's). Counters: the mean
// period and the shortest and longest gap between two sends, in
// milliseconds. It measures; it asserts nothing.

#include "GeneratorRecord.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

void BM_PeriodicLine(benchmark::State& state)
{
    using namespace std::chrono;
    const auto period = microseconds(state.range(0));
    std::mutex lock;
    std::condition_variable wake;
    for (auto _ : state) {
        PeriodicSchedule schedule(duration_cast<PeriodicSchedule::Duration>(period));
        const int sends = int(state.range(1));
        PeriodicSchedule::TimePoint first {}, last {};
        PeriodicSchedule::Duration shortest = PeriodicSchedule::Duration::max(), longest {};
        for (int i = 0; i < sends; ++i) {
            const auto now = time_point_cast<PeriodicSchedule::Duration>(PeriodicSchedule::Clock::now());
            if (i == 0)
                first = now;
            else {
                shortest = std::min(shortest, now - last);
                longest = std::max(longest, now - last);
            }
            last = now;
            const auto next = schedule.sent(now);
            std::unique_lock<std::mutex> g(lock);
            wake.wait_until(g, next, [] { return false; });
        }
        const auto ms = [](PeriodicSchedule::Duration d) { return duration<double, std::milli>(d).count(); };
        state.counters["mean_ms"] = ms(last - first) / double(sends - 1);
        state.counters["min_gap_ms"] = ms(shortest);
        state.counters["max_gap_ms"] = ms(longest);
    }
}

// Period in microseconds (0: once a millisecond), sends per run.
BENCHMARK(BM_PeriodicLine)
    ->Args({ 0, 200 })
    ->Args({ 10000, 100 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
