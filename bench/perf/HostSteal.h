#pragma once

// The time the machine's hypervisor gave none of this machine's processors
// ("steal" in /proc/stat): a figure taken while it ran measures the host
// as much as the program. Reads -1 where the kernel does not say.

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace perf {

// Stolen processor seconds of every processor since boot; -1 when unknown.
inline double stolenSeconds()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    if (!std::getline(stat, line) || line.compare(0, 4, "cpu ") != 0)
        return -1;
    std::istringstream fields(line.substr(4));
    // user nice system idle iowait irq softirq steal
    long long value = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(fields >> value))
            return -1;
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? double(value) / double(ticks) : -1;
}

// The share of all processors' time stolen between two readings of
// stolenSeconds() `wallSeconds` apart, in per cent; -1 when unknown.
inline double stolenPercent(double before, double after, double wallSeconds)
{
    const unsigned processors = std::thread::hardware_concurrency();
    if (before < 0 || after < before || wallSeconds <= 0 || processors == 0)
        return -1;
    return 100.0 * (after - before) / (wallSeconds * processors);
}

} // namespace perf
