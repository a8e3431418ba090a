#pragma once

// Asks the scheduler to run the calling thread soon after it wakes, for the
// threads a frame passes on its way from the bus to the screen (the reader
// threads, the receive loop, the GUI thread). They sleep most of the time
// and work briefly per wake; on a host whose cores are all busy, a woken
// thread with the default slice can wait tens of milliseconds behind the
// running ones.
//
// On Linux the thread asks for the shortest slice the fair scheduler
// gives (its `sched_runtime`, kernel 6.12 and later): a task with a short
// slice has an early deadline and preempts one with a longer slice when it
// wakes. Its share of the processor is unchanged (the nice value and the
// policy stay), and threads it starts later get the default slice (reset
// on fork, as a negative nice value is). Older kernels ignore the request;
// elsewhere it does nothing. Plain C++ (no Qt), header only, so the fake
// drivers and the virtual bus use it too.

#include <cstdint>

#if defined(__linux__)
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ThreadLatency {

// The slice asked for: the fair scheduler's shortest.
constexpr std::uint64_t kShortSliceNs = 100000;

#if defined(__linux__)
namespace detail {
// The kernel's struct sched_attr, first version (48 bytes).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};
constexpr int kSchedOther = 0;
constexpr int kSchedBatch = 3;
constexpr std::uint64_t kResetOnFork = 0x01;
} // namespace detail
#endif

// True when the request was made (the kernel may still ignore it); false
// when the thread runs under another policy (real-time, idle) or the call
// failed. The thread keeps its policy and nice value either way.
inline bool requestPromptWakeups()
{
#if defined(__linux__) && defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    detail::SchedAttr attr;
    std::memset(&attr, 0, sizeof attr);
    if (::syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) != 0)
        return false;
    if (attr.sched_policy != detail::kSchedOther && attr.sched_policy != detail::kSchedBatch)
        return false;
    attr.size = sizeof attr;
    // Threads this one starts later get the default slice again.
    attr.sched_flags = detail::kResetOnFork;
    attr.sched_runtime = kShortSliceNs;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
#else
    return false;
#endif
}

// The slice the calling thread asked for, 0 when none (Linux only; for tests).
inline std::uint64_t requestedSliceNs()
{
#if defined(__linux__) && defined(SYS_sched_getattr)
    detail::SchedAttr attr;
    std::memset(&attr, 0, sizeof attr);
    if (::syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) != 0)
        return 0;
    return attr.sched_runtime;
#else
    return 0;
#endif
}

} // namespace ThreadLatency
