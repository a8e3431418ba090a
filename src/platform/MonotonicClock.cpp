#include "MonotonicClock.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace MonotonicClock {

namespace {
// The manual time in nanoseconds, so that moving it is one atomic addition.
std::atomic<qint64> manualNs{0};
std::atomic<bool> manual{false};

qint64 toNs(double seconds) { return qint64(std::llround(seconds * 1e9)); }
} // namespace

double now()
{
    if (manual.load(std::memory_order_acquire))
        return double(manualNs.load(std::memory_order_acquire)) / 1e9;
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void setManual(double seconds)
{
    manualNs.store(toNs(seconds), std::memory_order_release);
    manual.store(true, std::memory_order_release);
}

void advance(double seconds)
{
    manualNs.fetch_add(toNs(seconds), std::memory_order_acq_rel);
}

void useSystem()
{
    manual.store(false, std::memory_order_release);
}

bool isManual()
{
    return manual.load(std::memory_order_acquire);
}

} // namespace MonotonicClock
