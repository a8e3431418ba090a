#pragma once

// A registered router and the handle that removes it.
//
// Every router a CAN client holds sits in a `RouterSlot`. A call of a router
// is announced in the calling thread's `RouterCallStack`; removing a slot
// marks it removed, so no dispatch starts a call of it again, and then waits
// until no other thread announces a call of it. A call running on the
// removing thread itself (a router removed from inside its own callback) is
// not waited for: that would never end.
//
// Entering a call costs a store and a load on the caller's own cache line;
// the removal, which is rare, pays for the ordering between the two sides
// (see AsymmetricFence).

#include "AsymmetricFence.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class RouterSlot;

// What one thread is using, innermost last: the router slots it calls and
// the router lists it walks. Only its thread writes it; removals and list
// changes on other threads read the announcements.
struct RouterCallStack {
    static constexpr int kAnnounced = 16;
    std::atomic<const void*> announced[kAnnounced] {};
    int depth = 0;
    // Calls nested deeper than the announced ones (not expected in practice),
    // counted in their slots instead.
    std::vector<const RouterSlot*> deeper;

    // This thread's stack, made on its first call.
    static RouterCallStack& current()
    {
        RouterCallStack* s = mine;
        return s ? *s : enrol();
    }
    // Every thread's stack (the removal's view).
    static std::vector<std::shared_ptr<const RouterCallStack>> all();
    // Whether any thread but the caller's announces `what`.
    static bool announcedElsewhere(const void* what);
    // Whether any thread, the caller's included, announces `what`.
    static bool announcedAnywhere(const void* what);

    // Announces `what` until `withdraw()`; false, announcing nothing, when
    // nested too deep.
    bool announce(const void* what)
    {
        if (depth >= kAnnounced)
            return false;
        announced[depth].store(what, std::memory_order_relaxed);
        AsymmetricFence::light();
        ++depth;
        return true;
    }
    void withdraw()
    {
        --depth;
        // Release: what was done under the announcement is visible to the
        // thread that sees it withdrawn.
        announced[depth].store(nullptr, std::memory_order_release);
    }

    static inline thread_local RouterCallStack* mine = nullptr;

private:
    static RouterCallStack& enrol();
};

class RouterSlot {
public:
    RouterSlot() = default;
    RouterSlot(const RouterSlot&) = delete;
    RouterSlot& operator=(const RouterSlot&) = delete;

    // Held around one call of the slot's router. `entered()` is false once
    // the slot is removed; the router must not be called then.
    class Call {
    public:
        // `stack` is the calling thread's (`RouterCallStack::current()`),
        // taken once for a whole dispatch.
        Call(const RouterSlot& slot, RouterCallStack& stack)
            : slot(slot)
            , stack(stack)
        {
            if (stack.depth >= RouterCallStack::kAnnounced) {
                in = slot.enterDeeper(stack);
                return;
            }
            // The announcement comes before the check; the removal sets its
            // flag before it reads the announcements: either this call sees
            // the flag or the removal sees this call.
            std::atomic<const void*>& cell = stack.announced[stack.depth];
            cell.store(&slot, std::memory_order_relaxed);
            AsymmetricFence::light();
            if (slot.removed.load(std::memory_order_relaxed)) {
                cell.store(nullptr, std::memory_order_relaxed);
                return;
            }
            ++stack.depth;
            in = true;
        }
        ~Call()
        {
            if (!in)
                return;
            if (stack.depth > RouterCallStack::kAnnounced) {
                slot.leaveDeeper(stack);
                return;
            }
            stack.withdraw();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool entered() const { return in; }

    private:
        const RouterSlot& slot;
        RouterCallStack& stack;
        bool in = false;
    };

    // Marks the slot removed and waits for its calls on other threads.
    // Safe from any thread, also from inside a call of this slot.
    void remove() const;
    bool isRemoved() const { return removed.load(); }

private:
    bool enterDeeper(RouterCallStack& stack) const;
    void leaveDeeper(RouterCallStack& stack) const;
    void leaveDeeperCount() const;

    mutable std::atomic<bool> removed { false };
    // Calls beyond the announced depth, counted here.
    mutable std::atomic<int> deeperCalls { 0 };
    mutable std::mutex waitLock;
    mutable std::condition_variable waitDone;
};

class RouterTable;

// Owns one registration: `reset()` or destruction removes the router (see
// `RouterSlot::remove`). Move-only; an empty handle removes nothing. A
// handle may outlive its client; its reset then has nothing left to do.
class [[nodiscard]] RouterHandle {
public:
    RouterHandle() = default;
    RouterHandle(std::weak_ptr<RouterTable> table, std::shared_ptr<const RouterSlot> slot);
    ~RouterHandle() { reset(); }
    RouterHandle(RouterHandle&& other) noexcept = default;
    RouterHandle& operator=(RouterHandle&& other) noexcept;
    RouterHandle(const RouterHandle&) = delete;
    RouterHandle& operator=(const RouterHandle&) = delete;

    void reset();
    bool registered() const { return slot != nullptr; }
    explicit operator bool() const { return registered(); }

private:
    std::weak_ptr<RouterTable> table;
    std::shared_ptr<const RouterSlot> slot;
};
