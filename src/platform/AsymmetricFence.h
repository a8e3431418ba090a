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

namespace AsymmetricFence {

namespace detail {
// True once the process-wide barrier is known to work.
extern std::atomic<bool> heavyAvailable;
bool initialise();
} // namespace detail

// Fast side: between a store and a following load on the hot path.
inline void light()
{
    if (detail::heavyAvailable.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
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
