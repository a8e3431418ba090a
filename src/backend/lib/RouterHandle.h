#pragma once

// A registered router and the handle that removes it.
//
// Every router a CAN client holds sits in a `RouterSlot`, which counts the
// calls of it under way. Removing a slot marks it removed, so no dispatch
// starts a call of it again, and then waits until the calls running on other
// threads have returned. A call running on the removing thread itself (a
// router removed from inside its own callback) is not waited for: that
// would never end.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class RouterSlot {
public:
    RouterSlot() = default;
    RouterSlot(const RouterSlot&) = delete;
    RouterSlot& operator=(const RouterSlot&) = delete;

    // Held around one call of the slot's router. `entered()` is false once
    // the slot is removed; the router must not be called then.
    class Call {
    public:
        explicit Call(const RouterSlot& slot);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool entered() const { return in; }

    private:
        friend class RouterSlot;
        const RouterSlot& slot;
        const Call* outer = nullptr;
        bool in = false;
    };

    // Marks the slot removed and waits for its calls on other threads.
    // Safe from any thread, also from inside a call of this slot.
    void remove() const;
    bool isRemoved() const { return removed.load(); }

private:
    void leave() const;

    mutable std::atomic<int> active { 0 };
    mutable std::atomic<bool> removed { false };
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
