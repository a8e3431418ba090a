#include "bus/RouterHandle.h"

#include "bus/RouterTable.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The stacks of every thread that has called a router. Never destroyed:
// threads may end after static destruction has begun.
struct StackRegistry {
    std::mutex lock;
    std::vector<std::shared_ptr<RouterCallStack>> stacks;
};

StackRegistry& registry()
{
    static StackRegistry* r = new StackRegistry;
    return *r;
}

// Takes the thread's stack out of the registry when the thread ends; a
// removal still reading it keeps it alive.
struct Enrolment {
    std::shared_ptr<RouterCallStack> stack = std::make_shared<RouterCallStack>();
    ~Enrolment()
    {
        RouterCallStack::mine = nullptr;
        StackRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.stacks.erase(std::remove(r.stacks.begin(), r.stacks.end(), stack), r.stacks.end());
    }
};

} // namespace

RouterCallStack& RouterCallStack::enrol()
{
    AsymmetricFence::prepare();
    thread_local Enrolment enrolment;
    {
        StackRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.stacks.push_back(enrolment.stack);
    }
    mine = enrolment.stack.get();
    return *mine;
}

std::vector<std::shared_ptr<const RouterCallStack>> RouterCallStack::all()
{
    StackRegistry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return { r.stacks.begin(), r.stacks.end() };
}

namespace {

bool announcedBy(const RouterCallStack& s, const void* what)
{
    for (const auto& cell : s.announced)
        if (cell.load(std::memory_order_acquire) == what)
            return true;
    return false;
}

} // namespace

bool RouterCallStack::announcedElsewhere(const void* what)
{
    for (const auto& s : all())
        if (s.get() != mine && announcedBy(*s, what))
            return true;
    return false;
}

bool RouterCallStack::announcedAnywhere(const void* what)
{
    for (const auto& s : all())
        if (announcedBy(*s, what))
            return true;
    return false;
}

bool RouterSlot::enterDeeper(RouterCallStack& stack) const
{
    // As the announced calls, with the order given by the read-modify-write
    // and the sequentially consistent check.
    deeperCalls.fetch_add(1);
    if (removed.load()) {
        leaveDeeperCount();
        return false;
    }
    stack.deeper.push_back(this);
    ++stack.depth;
    return true;
}

void RouterSlot::leaveDeeper(RouterCallStack& stack) const
{
    stack.deeper.pop_back();
    --stack.depth;
    leaveDeeperCount();
}

void RouterSlot::leaveDeeperCount() const
{
    deeperCalls.fetch_sub(1);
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
    removed.store(true);
    AsymmetricFence::heavy();
    // A call announced elsewhere is a callback running now; removals are
    // rare and calls short, so the wait polls, backing off.
    for (int round = 0; RouterCallStack::announcedElsewhere(this); ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 50 : 1000));
    }
    const RouterCallStack* own = RouterCallStack::mine;
    const int ownDeeper = own ? int(std::count(own->deeper.begin(), own->deeper.end(), this)) : 0;
    std::unique_lock<std::mutex> lock(waitLock);
    waitDone.wait(lock, [&] { return deeperCalls.load() <= ownDeeper; });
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
    std::vector<Snapshot<R>> freed;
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
    freed = g.replace(std::move(next));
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
    std::vector<Snapshot<UDSMessageRouter>> freed;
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
        freed = g.replace(std::move(next));
    return taken;
}

std::size_t RouterTable::count() const
{
    return plain.snapshot()->size() + standing.snapshot()->size() + regular.snapshot()->size();
}
