#pragma once

// A fake bus on a fake clock for UDS exchanges: the port and the timer an
// exchange runs on. Scripted frames reach the listener in time order; the
// exchange's waits jump the clock to the next scripted frame, and the
// non-blocking form's work and frames run in time order in runAll(), so
// every schedule is checked in fake time and nothing waits for real time.

#include "uds/UdsExchange.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace testsupport {

inline QByteArray hexBytes(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

class FakeUdsBus : public UdsPort, public UdsTimer {
public:
    struct Sent {
        std::chrono::microseconds at;
        quint8 target;
        QByteArray frame;
    };
    // Called for every frame the exchange sends; may script replies.
    std::function<void(FakeUdsBus&, quint8 target, const QByteArray& frame)> controller;
    std::vector<Sent> sent;
    AdapterResult refuse = AdapterResult::success(); // the result of every send when not Ok

    // A frame from `source`, `after` from now.
    void reply(std::chrono::microseconds after, quint8 source, const char* frame)
    {
        m_frames.emplace(m_now + after, std::make_pair(source, hexBytes(frame)));
    }
    std::chrono::microseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(m_now - kStart);
    }
    bool listening() const { return bool(m_listener); }
    std::size_t queued() const { return m_frames.size(); }

    AdapterResult send(quint8 target, const QByteArray& frame) override
    {
        sent.push_back({ elapsed(), target, frame });
        if (!refuse.ok())
            return refuse;
        if (controller)
            controller(*this, target, frame);
        return AdapterResult::success();
    }
    QString text(const AdapterResult& result) const override
    {
        return result.ok() ? QStringLiteral("NO_ERRORS") : QStringLiteral("REFUSED");
    }
    std::unique_ptr<Listening> listen(const std::vector<quint8>& targets, Listener listener) override
    {
        m_targets = targets;
        m_listener = std::move(listener);
        return std::make_unique<Gone>(*this);
    }
    Clock::time_point now() const override { return m_now; }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        while (!done()) {
            if (m_frames.empty() || m_frames.begin()->first > until) {
                m_now = std::max(m_now, until);
                return;
            }
            const auto next = m_frames.begin();
            m_now = std::max(m_now, next->first);
            const auto [source, frame] = next->second;
            m_frames.erase(next);
            // The route's address filter, then the receive thread's call.
            if (m_listener && std::find(m_targets.begin(), m_targets.end(), source) != m_targets.end()) {
                lock.unlock();
                m_listener(source, frame);
                lock.lock();
            }
        }
    }

    // The non-blocking form's loop: work handed to `later` and scripted
    // frames run in time order on the calling thread until neither is left.
    UdsLater later()
    {
        return [this](std::chrono::microseconds d, std::function<void()> w) {
            m_work.emplace(m_now + d, std::move(w));
        };
    }
    void runAll()
    {
        while (!m_frames.empty() || !m_work.empty()) {
            if (!m_work.empty() && (m_frames.empty() || m_work.begin()->first <= m_frames.begin()->first)) {
                const auto it = m_work.begin();
                m_now = std::max(m_now, it->first);
                const auto work = std::move(it->second);
                m_work.erase(it);
                work();
                continue;
            }
            const auto next = m_frames.begin();
            m_now = std::max(m_now, next->first);
            const auto [source, frame] = next->second;
            m_frames.erase(next);
            if (m_listener && std::find(m_targets.begin(), m_targets.end(), source) != m_targets.end())
                m_listener(source, frame);
        }
    }

private:
    std::multimap<Clock::time_point, std::function<void()>> m_work;
    struct Gone : Listening {
        explicit Gone(FakeUdsBus& bus)
            : bus(bus)
        {
        }
        ~Gone() override { bus.m_listener = nullptr; }
        FakeUdsBus& bus;
    };
    static inline const Clock::time_point kStart = Clock::time_point {} + std::chrono::hours(1);
    Clock::time_point m_now = kStart;
    std::multimap<Clock::time_point, std::pair<quint8, QByteArray>> m_frames;
    std::vector<quint8> m_targets;
    Listener m_listener;
};

} // namespace testsupport
