#pragma once

// A listening node on the virtual bus for the end-to-end tests: it decodes
// every frame it sees the way the E-Fan dashboard does and keeps, per
// decoded signal, the latest values, so a test can check that a gauge
// shows a value the bench really sent.

#include "VBus.h"
#include "efan/EFanDecoder.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace efantest {

class BusListener {
public:
    BusListener()
        : member(vbus::Member::join(vbus::busNameFromEnvironment()))
    {
        thread = std::thread([this] { run(); });
    }
    ~BusListener()
    {
        running = false;
        thread.join();
    }

    // The latest values (first argument) of one signal, newest last.
    std::vector<double> recent(efan::Signal s) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(s);
        return it == values.end() ? std::vector<double>()
                                  : std::vector<double>(it->second.begin(), it->second.end());
    }
    // Frames with this identifier seen since the start.
    int count(quint32 id) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ids.find(id);
        return it == ids.end() ? 0 : it->second;
    }

private:
    void run()
    {
        using namespace std::chrono;
        while (running) {
            auto f = member->receive(20ms);
            if (!f)
                continue;
            const quint32 pgn = (f->id >> 8) & 0x3FFFF;
            const quint8 sa = quint8(f->id & 0xFF);
            const efan::Decoded d
                = efan::decode(pgn, sa, QByteArray(reinterpret_cast<const char*>(f->data.data()), f->dlc));
            std::lock_guard<std::mutex> lock(mutex);
            ++ids[f->id & 0x1FFFFFFF];
            for (int i = 0; i < d.count; ++i) {
                std::deque<double>& q = values[d.events[size_t(i)].signal];
                q.push_back(d.events[size_t(i)].a);
                if (q.size() > 60)
                    q.pop_front();
            }
        }
    }

    std::unique_ptr<vbus::Member> member;
    std::atomic<bool> running { true };
    mutable std::mutex mutex;
    std::map<efan::Signal, std::deque<double>> values;
    std::map<quint32, int> ids;
    std::thread thread;
};

} // namespace efantest
