#pragma once

// A fence split between a fast side and a rare side. The fast side (a hot
// path, e.g. entering a router's call) pays only a compiler barrier; the rare
// side (e.g. removing a router) makes every thread of the process execute a
// full memory barrier, through the operating system. Together they order a
// store before a load on both sides as two sequentially consistent fences
// would.
//
// Where the system cannot make the heavy side work, both sides fall back to
// full fences, so the pairing stays correct, only slower.

#include <atomic>

// ThreadSanitizer models neither fences nor the system's barrier (GCC
// rejects fences under it): there both sides make a read-modify-write of one
// shared atomic instead. Those are totally ordered, so the later side reads
// what the earlier one wrote and every store before it, which is the
// ordering the fences give, in a form the sanitizer checks.
#if defined(__SANITIZE_THREAD__)
#define TARVIK_FENCE_AS_RMW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIK_FENCE_AS_RMW 1
#endif
#endif

namespace AsymmetricFence {

namespace detail {
// True once the process-wide barrier is known to work.
extern std::atomic<bool> heavyAvailable;
bool initialise();
#ifdef TARVIK_FENCE_AS_RMW
extern std::atomic<unsigned> sanitizerOrder;
#endif
} // namespace detail

// Fast side: between a store and a following load on the hot path.
inline void light()
{
#ifdef TARVIK_FENCE_AS_RMW
    detail::sanitizerOrder.fetch_add(1, std::memory_order_seq_cst);
#else
    if (detail::heavyAvailable.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Rare side: between a store and a following load on the slow path.
void heavy();

// Sets the fast side up; called once before the first `light()` (the fast
// side is correct, though slower, before it).
inline void prepare()
{
    static const bool done = detail::initialise();
    (void)done;
}

} // namespace AsymmetricFence
