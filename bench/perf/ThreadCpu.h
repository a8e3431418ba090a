#pragma once

// CPU time of this process and of each of its threads, read from
// /proc/self/task/*/schedstat (nanoseconds run; the tick counts of stat when
// schedstat is missing).
//
// Threads get a label from where they were started: this executable wraps
// pthread_create (ThreadCpu.cpp) and records, for each new thread, the
// first function outside the C, C++ and Qt runtime libraries on the
// creator's stack, e.g. "CANClient::start_rx". A thread started inside a
// library whose functions are hidden (the fake drivers) reads as the
// library and the offset of the call, followed by the program function
// that called into the library.

#include <QString>

#include <map>
#include <vector>

namespace perf {

struct ThreadSample {
    int tid = 0;
    QString label;
    QString comm; // the kernel's thread name
    double cpuSeconds = 0;
};

// Every live thread of this process.
std::vector<ThreadSample> sampleThreads();
// CPU seconds of the whole process, exited threads included.
double processCpuSeconds();
// CPU seconds of a process by id (all its threads, children excluded); -1
// when it cannot be read.
double otherProcessCpuSeconds(long pid);

// CPU per thread between two samples: one row per thread alive at the end,
// with the time since the first sample (or since its start).
struct ThreadUse {
    int tid = 0;
    QString label;
    double cpuSeconds = 0;
};
std::vector<ThreadUse> threadUse(
    const std::vector<ThreadSample>& before, const std::vector<ThreadSample>& after);

// The label recorded for thread `tid` when it was started; empty when none
// was (the main thread, threads started before the wrapper was reached).
QString threadLabel(int tid);

} // namespace perf
