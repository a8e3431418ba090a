// The real period of a periodic generator line on the program's periodic
// sender (its thread, the monotonic clock, the grid of PeriodicSchedule; no
// bus: the figure is the sender's and the machine's), alone or beside other
// entries of other periods. Counters: the mean period and the shortest and
// longest gap between two sends of the measured entry, in milliseconds. It
// measures; it asserts nothing.

#include "core/PeriodicSender.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

void BM_PeriodicLine(benchmark::State& state)
{
    using namespace std::chrono;
    using Duration = PeriodicSender::Duration;
    const auto period = duration_cast<Duration>(microseconds(state.range(0)));
    const auto sends = std::size_t(state.range(1));
    const int others = int(state.range(2));
    for (auto _ : state) {
        PeriodicSender sender;
        std::mutex lock;
        std::condition_variable done;
        std::vector<steady_clock::time_point> times;
        times.reserve(sends);
        // Entries beside the measured one, 1 ms to 7 ms apart, each sending nothing.
        std::vector<PeriodicSender::Entry> beside;
        for (int i = 0; i < others; ++i)
            beside.push_back(
                sender.add(QStringLiteral("beside"), milliseconds(1 + 2 * i), [] { return true; }));
        PeriodicSender::Entry line = sender.add(QStringLiteral("measured"), period, [&] {
            std::lock_guard<std::mutex> g(lock);
            if (times.size() < sends)
                times.push_back(steady_clock::now());
            done.notify_all();
            return true;
        });
        {
            std::unique_lock<std::mutex> g(lock);
            done.wait(g, [&] { return times.size() >= sends; });
        }
        line.reset();
        beside.clear();
        Duration shortest = Duration::max(), longest {};
        for (std::size_t i = 1; i < times.size(); ++i) {
            shortest = std::min(shortest, Duration(times[i] - times[i - 1]));
            longest = std::max(longest, Duration(times[i] - times[i - 1]));
        }
        const auto ms = [](Duration d) { return duration<double, std::milli>(d).count(); };
        state.counters["mean_ms"] = ms(times.back() - times.front()) / double(sends - 1);
        state.counters["min_gap_ms"] = ms(shortest);
        state.counters["max_gap_ms"] = ms(longest);
    }
}

// Period in microseconds (0: once a millisecond), sends per run, entries beside it.
BENCHMARK(BM_PeriodicLine)
    ->Args({ 0, 200, 0 })
    ->Args({ 10000, 100, 0 })
    ->Args({ 10000, 100, 3 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
