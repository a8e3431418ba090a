#include "efan/TimeoutLevels.h"

#include "ListenerSet.h"

#include <atomic>

namespace efan {

namespace views {
namespace {
std::atomic<quint64> g_shows { 0 };

ListenerSet<>& listeners()
{
    static ListenerSet<> l;
    return l;
}
} // namespace

void shown()
{
    g_shows.fetch_add(1, std::memory_order_relaxed);
    listeners().forEach([](const ListenerSet<>::Listener& listener) { listener(); });
}

int listen(std::function<void()> listener)
{
    return listeners().add(std::move(listener));
}

void unlisten(int id)
{
    listeners().remove(id);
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
