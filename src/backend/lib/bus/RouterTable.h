#pragma once

// The router lists of one CAN client: plain routers, standing UDS routers
// and UDS routers of one pending request. Copy-on-write: a change builds a
// new list and swaps it in; a dispatch walks the current list without a
// lock, announcing the walk in its thread's `RouterCallStack`, and a list
// replaced is freed only once no thread announces a walk of its lists. Each
// router sits in a `RouterSlot`, so a removal can wait for the calls of it
// under way.

#include "bus/MessageRouter.h"
#include "bus/RouterHandle.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class RouterTable {
public:
    template <typename R> struct Entry : RouterSlot {
        explicit Entry(std::shared_ptr<const R> r)
            : router(std::move(r))
        {
        }
        const std::shared_ptr<const R> router;
    };
    template <typename R> using List = std::vector<std::shared_ptr<const Entry<R>>>;
    template <typename R> using Snapshot = std::shared_ptr<const List<R>>;

    template <typename R> struct Guarded {
        mutable std::mutex lock; // serialises changes
        Snapshot<R> list = std::make_shared<const List<R>>();
        std::atomic<const List<R>*> current { list.get() };
        // Lists replaced while a walk was announced, under `lock`.
        std::vector<Snapshot<R>> retired;

        Snapshot<R> snapshot() const
        {
            std::lock_guard<std::mutex> g(lock);
            return list;
        }

        // Swaps `next` in (with `lock` held). Returns the lists no walk can
        // still be reading, for the caller to free after unlocking: freeing
        // them destroys routers, whose destructors may do anything.
        [[nodiscard]] std::vector<Snapshot<R>> replace(Snapshot<R> next)
        {
            retired.push_back(std::move(list));
            list = std::move(next);
            current.store(list.get(), std::memory_order_release);
            // A walk announced before the swap is seen here; one announced
            // after it reads the new list.
            AsymmetricFence::heavy();
            if (RouterCallStack::announcedAnywhere(this))
                return {};
            return std::exchange(retired, {});
        }

        // One walk of the current list. `stack` is the calling thread's.
        class Walk {
        public:
            Walk(const Guarded& g, RouterCallStack& stack)
                : stack(stack)
                , announced(stack.announce(&g))
            {
                if (announced) {
                    items = g.current.load(std::memory_order_acquire);
                } else {
                    // Nested too deep to announce: hold the list instead.
                    held = g.snapshot();
                    items = held.get();
                }
            }
            ~Walk()
            {
                if (announced)
                    stack.withdraw();
            }
            Walk(const Walk&) = delete;
            Walk& operator=(const Walk&) = delete;
            typename List<R>::const_iterator begin() const { return items->begin(); }
            typename List<R>::const_iterator end() const { return items->end(); }

        private:
            RouterCallStack& stack;
            const bool announced;
            const List<R>* items = nullptr;
            Snapshot<R> held;
        };
    };

    Guarded<MessageRouter> plain;
    Guarded<UDSMessageRouter> standing;
    Guarded<UDSMessageRouter> regular;

    template <typename R>
    static std::shared_ptr<const Entry<R>> append(Guarded<R>& g, std::shared_ptr<const R> router)
    {
        auto entry = std::make_shared<const Entry<R>>(std::move(router));
        std::vector<Snapshot<R>> freed;
        {
            std::lock_guard<std::mutex> lock(g.lock);
            auto next = std::make_shared<List<R>>(*g.list);
            next->push_back(entry);
            freed = g.replace(std::move(next));
        }
        return entry;
    }

    // Takes the slot out of whichever list holds it (no wait).
    void unlist(const RouterSlot* slot);

    // Takes the UDS routers with this identifier out of one list, marks them
    // removed and returns them (no wait).
    static std::vector<std::shared_ptr<const Entry<UDSMessageRouter>>> unlistWithId(
        Guarded<UDSMessageRouter>& g, const RouterId& id);

    std::size_t count() const;

private:
    template <typename R> static bool unlistFrom(Guarded<R>& g, const RouterSlot* slot);
};
