#include "efan/TimeoutLevels.h"

#include <atomic>
#include <map>
#include <mutex>

namespace efan {

namespace views {
namespace {
std::atomic<quint64> g_shows { 0 };

struct Listeners {
    std::mutex lock; // held while the listeners are called
    std::map<int, std::function<void()>> byId;
    int nextId = 0;
};

Listeners& listeners()
{
    static Listeners l;
    return l;
}
} // namespace

void shown()
{
    g_shows.fetch_add(1, std::memory_order_relaxed);
    Listeners& l = listeners();
    std::lock_guard<std::mutex> g(l.lock);
    for (const auto& entry : l.byId)
        entry.second();
}

int listen(std::function<void()> listener)
{
    Listeners& l = listeners();
    std::lock_guard<std::mutex> g(l.lock);
    const int id = ++l.nextId;
    l.byId.emplace(id, std::move(listener));
    return id;
}

void unlisten(int id)
{
    Listeners& l = listeners();
    std::lock_guard<std::mutex> g(l.lock);
    l.byId.erase(id);
}

quint64 shows()
{
    return g_shows.load(std::memory_order_relaxed);
}
} // namespace views

std::vector<TimeoutEvent> TimeoutLevels::select(const std::vector<TimeoutEvent>& events)
{
    const quint64 shows = views::shows();
    const bool restate = shows != m_shows;
    m_shows = shows;
    return select(events, restate);
}

std::vector<TimeoutEvent> TimeoutLevels::select(const std::vector<TimeoutEvent>& events, bool restate)
{
    std::array<Last, kSignals> now {};
    std::vector<TimeoutEvent> out;
    out.reserve(events.size());
    for (const TimeoutEvent& e : events) {
        const Last& before = m_last[size_t(e.signal)];
        if (restate || !before.present || before.value != e.value)
            out.push_back(e);
        now[size_t(e.signal)] = { true, e.value };
    }
    m_last = now;
    return out;
}

} // namespace efan
