#include "RouterHandle.h"

#include "RouterTable.h"

#include <algorithm>

namespace {

// The calls of routers running on this thread, innermost first, so a
// removal from inside a callback knows which calls are its own.
thread_local const void* innermostCall = nullptr;

} // namespace

RouterSlot::Call::Call(const RouterSlot& s)
    : slot(s)
{
    // The increment comes before the check, and removal sets its flag before
    // it reads the count (both sequentially consistent): either this call
    // sees the flag or the removal sees this call.
    slot.active.fetch_add(1);
    if (slot.removed.load()) {
        slot.leave();
        return;
    }
    in = true;
    outer = static_cast<const Call*>(innermostCall);
    innermostCall = this;
}

RouterSlot::Call::~Call()
{
    if (!in)
        return;
    innermostCall = outer;
    slot.leave();
}

void RouterSlot::leave() const
{
    active.fetch_sub(1);
    if (removed.load()) {
        // Taking the lock orders this wake-up after the remover's check.
        {
            std::lock_guard<std::mutex> g(waitLock);
        }
        waitDone.notify_all();
    }
}

void RouterSlot::remove() const
{
    int own = 0;
    for (auto c = static_cast<const Call*>(innermostCall); c; c = c->outer)
        own += (&c->slot == this) ? 1 : 0;
    std::unique_lock<std::mutex> lock(waitLock);
    removed.store(true);
    waitDone.wait(lock, [&] { return active.load() <= own; });
}

RouterHandle::RouterHandle(std::weak_ptr<RouterTable> t, std::shared_ptr<const RouterSlot> s)
    : table(std::move(t))
    , slot(std::move(s))
{
}

RouterHandle& RouterHandle::operator=(RouterHandle&& other) noexcept
{
    if (this != &other) {
        reset();
        table = std::move(other.table);
        slot = std::move(other.slot);
    }
    return *this;
}

void RouterHandle::reset()
{
    if (!slot)
        return;
    if (const std::shared_ptr<RouterTable> t = table.lock())
        t->unlist(slot.get());
    slot->remove();
    slot.reset();
    table.reset();
}

template <typename R> bool RouterTable::unlistFrom(Guarded<R>& g, const RouterSlot* slot)
{
    std::lock_guard<std::mutex> lock(g.lock);
    const List<R>& current = *g.list;
    const auto found = std::find_if(current.begin(), current.end(),
        [&](const auto& e) { return static_cast<const RouterSlot*>(e.get()) == slot; });
    if (found == current.end())
        return false;
    auto next = std::make_shared<List<R>>();
    next->reserve(current.size() - 1);
    for (auto it = current.begin(); it != current.end(); ++it)
        if (it != found)
            next->push_back(*it);
    g.list = std::move(next);
    return true;
}

void RouterTable::unlist(const RouterSlot* slot)
{
    if (!unlistFrom(plain, slot) && !unlistFrom(standing, slot))
        unlistFrom(regular, slot);
}

std::vector<std::shared_ptr<const RouterTable::Entry<UDSMessageRouter>>> RouterTable::unlistWithId(
    Guarded<UDSMessageRouter>& g, const RouterId& id)
{
    std::vector<std::shared_ptr<const Entry<UDSMessageRouter>>> taken;
    std::lock_guard<std::mutex> lock(g.lock);
    auto next = std::make_shared<List<UDSMessageRouter>>();
    for (const auto& e : *g.list) {
        if (e->router->functionId() && *e->router->functionId() == id) {
            e->router->markRemoved();
            taken.push_back(e);
        } else {
            next->push_back(e);
        }
    }
    if (!taken.empty())
        g.list = std::move(next);
    return taken;
}

std::size_t RouterTable::count() const
{
    return plain.snapshot()->size() + standing.snapshot()->size() + regular.snapshot()->size();
}
