#pragma once

// Callbacks kept by id, called in the order they were added, under one
// lock: once remove() returns, the callback is not running and is not
// called again. A callback must not add to or remove from its own set.

#include <functional>
#include <map>
#include <mutex>
#include <utility>

template <typename... Args> class ListenerSet {
public:
    using Listener = std::function<void(Args...)>;

    // The id to remove it by; ids start at 1.
    int add(Listener listener)
    {
        std::lock_guard<std::mutex> g(m_lock);
        const int id = m_next++;
        m_all.emplace(id, std::move(listener));
        return id;
    }
    void remove(int id)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_all.erase(id);
    }
    // Calls `each(listener)` for every listener in turn, with the lock held.
    template <typename Each> void forEach(Each&& each)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& entry : m_all)
            each(entry.second);
    }

private:
    std::mutex m_lock;
    std::map<int, Listener> m_all;
    int m_next = 1;
};
