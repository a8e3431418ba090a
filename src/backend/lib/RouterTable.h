#pragma once

// The router lists of one CAN client: plain routers, standing UDS routers
// and UDS routers of one pending request. Copy-on-write: a dispatch takes the
// current list under its lock and walks it outside, so no lock is held while
// callbacks run; a change builds a new list. Each router sits in a
// `RouterSlot`, so a removal can wait for the calls of it under way.

#include "MessageRouter.h"
#include "RouterHandle.h"

#include <cstddef>
#include <memory>
#include <mutex>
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
        mutable std::mutex lock;
        Snapshot<R> list = std::make_shared<const List<R>>();
        Snapshot<R> snapshot() const
        {
            std::lock_guard<std::mutex> g(lock);
            return list;
        }
    };

    Guarded<MessageRouter> plain;
    Guarded<UDSMessageRouter> standing;
    Guarded<UDSMessageRouter> regular;

    template <typename R>
    static std::shared_ptr<const Entry<R>> append(Guarded<R>& g, std::shared_ptr<const R> router)
    {
        auto entry = std::make_shared<const Entry<R>>(std::move(router));
        std::lock_guard<std::mutex> lock(g.lock);
        auto next = std::make_shared<List<R>>(*g.list);
        next->push_back(entry);
        g.list = std::move(next);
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
