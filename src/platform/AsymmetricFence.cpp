#include "AsymmetricFence.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace AsymmetricFence {

namespace detail {

std::atomic<bool> heavyAvailable { false };
#ifdef TARVIK_FENCE_AS_RMW
std::atomic<unsigned> sanitizerOrder { 0 };
#endif

bool initialise()
{
#if defined(_WIN32)
    heavyAvailable.store(true);
#elif defined(__linux__) && defined(SYS_membarrier)
    // The expedited private barrier interrupts only this process's threads
    // that are running; it must be registered for before its first use.
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)
        && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
        heavyAvailable.store(true);
#endif
    return true;
}

} // namespace detail

void heavy()
{
#ifdef TARVIK_FENCE_AS_RMW
    detail::sanitizerOrder.fetch_add(1, std::memory_order_seq_cst);
#else
    prepare();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!detail::heavyAvailable.load())
        return;
#if defined(_WIN32)
    FlushProcessWriteBuffers();
#elif defined(__linux__) && defined(SYS_membarrier)
    // Once registered, the command fails only on a bad argument.
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
#endif
}

} // namespace AsymmetricFence
