// A thread that asks for prompt wake-ups gets the short slice and keeps its
// nice value; the threads it starts later get the default slice again.

#include "ThreadLatency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int ownNice()
{
    return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
}

} // namespace

TEST(ThreadLatency, ShortSliceForTheCallerOnlyAndTheNiceValueKept)
{
#if !defined(__linux__)
    GTEST_SKIP() << "Linux only";
#else
    std::uint64_t defaultSlice = 0, slice = 0, childSlice = 0;
    bool requested = false;
    int niceBefore = 0, niceAfter = 0;
    // In a thread of its own, so the test program's threads stay as they are.
    std::thread t([&] {
        // A nice value the request must keep (raising it needs no privilege).
        setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), ownNice() + 2);
        niceBefore = ownNice();
        defaultSlice = ThreadLatency::requestedSliceNs();
        requested = ThreadLatency::requestPromptWakeups();
        slice = ThreadLatency::requestedSliceNs();
        niceAfter = ownNice();
        std::thread child([&] { childSlice = ThreadLatency::requestedSliceNs(); });
        child.join();
    });
    t.join();
    ASSERT_TRUE(requested);
    EXPECT_EQ(niceAfter, niceBefore);
    // Kernels before 6.12 report no slice of the fair scheduler.
    if (defaultSlice == 0)
        GTEST_SKIP() << "this kernel has no custom slices";
    EXPECT_EQ(slice, ThreadLatency::kShortSliceNs);
    EXPECT_NE(childSlice, ThreadLatency::kShortSliceNs);
    EXPECT_EQ(childSlice, defaultSlice);
#endif
}
