#include "core/PeriodicSender.h"

#include "Log.h"
#include "MonotonicClock.h"

#include <algorithm>
#include <cmath>
#include <exception>

// --- PeriodicSchedule ------------------------------------------------------------

PeriodicSchedule::PeriodicSchedule(Duration period)
    : m_period(std::max(period, MIN_PERIOD))
{
}

PeriodicSchedule::Duration PeriodicSchedule::fromSeconds(double seconds)
{
    if (!(seconds > 0))
        return MIN_PERIOD;
    // Periods are stored to the millisecond; a day is plenty.
    const double capped = std::min(seconds, 86400.0);
    return std::max(MIN_PERIOD, std::chrono::round<Duration>(std::chrono::duration<double>(capped)));
}

PeriodicSchedule::Duration PeriodicSchedule::minGap() const
{
    return std::max(m_period / 2, MIN_GAP);
}

void PeriodicSchedule::setPeriod(Duration period)
{
    period = std::max(period, MIN_PERIOD);
    if (period == m_period)
        return;
    m_period = period;
    m_started = false;
}

PeriodicSchedule::TimePoint PeriodicSchedule::sent(TimePoint sentAt)
{
    if (!m_started) {
        m_started = true;
        m_origin = sentAt;
        m_slot = 1;
        return m_origin + m_period;
    }
    // The first slot after the current one that lies at least the least
    // gap after this send.
    const Duration earliest = sentAt + minGap() - m_origin;
    const qint64 p = m_period.count();
    const qint64 needed = earliest.count() <= 0 ? 0 : (earliest.count() + p - 1) / p;
    m_slot = std::max(m_slot + 1, needed);
    return m_origin + m_period * m_slot;
}

// --- The monotonic clock ------------------------------------------------------------

namespace {

// How often a clock that a test moves by hand is looked at.
constexpr std::chrono::milliseconds kManualClockPoll { 2 };

class MonotonicSenderClock : public PeriodicSender::Clock {
public:
    PeriodicSender::TimePoint now() override
    {
        if (MonotonicClock::isManual())
            return PeriodicSender::TimePoint(
                PeriodicSender::Duration(qint64(std::llround(MonotonicClock::now() * 1e9))));
        return std::chrono::time_point_cast<PeriodicSender::Duration>(std::chrono::steady_clock::now());
    }
    void waitUntil(PeriodicSender::TimePoint deadline, std::condition_variable& wake,
        std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken) override
    {
        if (MonotonicClock::isManual()) {
            // One look: the sender reads the time a test moves after each.
            if (!woken() && deadline > now())
                wake.wait_for(lock, kManualClockPoll);
            return;
        }
        while (!woken()) {
            const PeriodicSender::Duration left = deadline - now();
            if (left <= PeriodicSender::Duration::zero())
                return;
            wake.wait_for(lock, left);
        }
    }
};

} // namespace

std::shared_ptr<PeriodicSender::Clock> PeriodicSender::Clock::monotonic()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<MonotonicSenderClock>();
    return clock;
}

// --- Entries ------------------------------------------------------------------------

struct PeriodicSender::Slot {
    Id id = 0;
    QString name;
    Send send;
    PeriodicSchedule schedule;
    Duration period; // the one the next send applies
    bool hasDue = false; // false: due at once
    TimePoint due {};
    bool everSent = false;
    TimePoint lastSent {};
    bool paused = false;
    bool inFlight = false;
    bool removed = false;
};

PeriodicSender::Entry::Entry(Entry&& other) noexcept
    : m_sender(other.m_sender)
    , m_id(other.m_id)
{
    other.m_sender = nullptr;
}

PeriodicSender::Entry& PeriodicSender::Entry::operator=(Entry&& other) noexcept
{
    if (this != &other) {
        reset();
        m_sender = other.m_sender;
        m_id = other.m_id;
        other.m_sender = nullptr;
    }
    return *this;
}

void PeriodicSender::Entry::setPeriod(Duration period)
{
    if (m_sender)
        m_sender->setPeriod(m_id, period);
}

void PeriodicSender::Entry::pause()
{
    if (m_sender)
        m_sender->pause(m_id);
}

void PeriodicSender::Entry::resume()
{
    if (m_sender)
        m_sender->resume(m_id);
}

void PeriodicSender::Entry::reset()
{
    if (PeriodicSender* s = m_sender) {
        m_sender = nullptr;
        s->remove(m_id);
    }
}

// --- The sender -----------------------------------------------------------------------

PeriodicSender::PeriodicSender(std::shared_ptr<Clock> clock)
    : m_clock(clock ? std::move(clock) : Clock::monotonic())
{
}

PeriodicSender::~PeriodicSender()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        changedLocked();
        t = std::move(m_thread);
    }
    m_wake.notify_all();
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
}

bool PeriodicSender::onSenderThread() const
{
    return m_threadAlive && std::this_thread::get_id() == m_threadId;
}

void PeriodicSender::changedLocked()
{
    m_changed = true;
    m_caughtUp.reset();
}

void PeriodicSender::startThreadLocked(std::thread& finished)
{
    if (m_threadAlive || m_stopping || m_slots.empty())
        return;
    m_caughtUp.reset();
    // A thread that ended by itself is joined by the caller, outside the lock.
    finished = std::move(m_thread);
    m_threadAlive = true;
    m_thread = std::thread([this] { run(); });
    m_threadId = m_thread.get_id();
}

PeriodicSender::Entry PeriodicSender::add(const QString& name, Duration period, Send send)
{
    std::thread finished;
    Id id;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto slot = std::make_shared<Slot>();
        slot->id = id = ++m_nextId;
        slot->name = name;
        slot->send = std::move(send);
        slot->schedule = PeriodicSchedule(period);
        slot->period = slot->schedule.period();
        m_slots.push_back(std::move(slot));
        changedLocked();
        startThreadLocked(finished);
    }
    m_wake.notify_all();
    if (finished.joinable())
        finished.join();
    return Entry(*this, id);
}

void PeriodicSender::setPeriod(Id id, Duration period)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& s : m_slots)
        if (s->id == id)
            s->period = std::max(period, PeriodicSchedule::MIN_PERIOD);
}

void PeriodicSender::pause(Id id)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& s : m_slots) {
            if (s->id == id && !s->paused) {
                s->paused = true;
                changedLocked();
            }
        }
    }
    m_wake.notify_all();
}

void PeriodicSender::resume(Id id)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& s : m_slots) {
            if (s->id != id || !s->paused)
                continue;
            s->paused = false;
            s->schedule = PeriodicSchedule(s->period);
            s->hasDue = s->everSent;
            s->due = s->lastSent + s->schedule.period();
            changedLocked();
        }
    }
    m_wake.notify_all();
}

void PeriodicSender::remove(Id id)
{
    std::thread finished;
    {
        std::unique_lock<std::mutex> l(m_lock);
        const auto it = std::find_if(
            m_slots.begin(), m_slots.end(), [id](const std::shared_ptr<Slot>& s) { return s->id == id; });
        if (it == m_slots.end())
            return;
        const std::shared_ptr<Slot> slot = *it;
        slot->removed = true;
        m_slots.erase(it);
        changedLocked();
        m_wake.notify_all();
        if (onSenderThread())
            return;
        m_done.wait(l, [&] { return !slot->inFlight; });
        if (!m_slots.empty())
            return;
        // The last entry: the thread ends (a send under way finishes first).
        m_done.wait(l, [&] { return !m_threadAlive || !m_slots.empty(); });
        if (!m_threadAlive)
            finished = std::move(m_thread);
    }
    if (finished.joinable())
        finished.join();
}

bool PeriodicSender::contains(Id id) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return std::any_of(
        m_slots.begin(), m_slots.end(), [id](const std::shared_ptr<Slot>& s) { return s->id == id; });
}

std::size_t PeriodicSender::entryCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_slots.size();
}

bool PeriodicSender::isThreadAlive() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_threadAlive;
}

bool PeriodicSender::isCaughtUp() const
{
    const TimePoint now = m_clock->now();
    std::lock_guard<std::mutex> g(m_lock);
    return m_threadAlive && m_caughtUp && *m_caughtUp >= now;
}

void PeriodicSender::stop()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        changedLocked();
    }
    m_wake.notify_all();
}

bool PeriodicSender::join(std::chrono::milliseconds timeout)
{
    std::thread finished;
    {
        std::unique_lock<std::mutex> l(m_lock);
        if (onSenderThread())
            return false;
        // Real time, also while a test holds the program's clock still.
        if (!m_done.wait_for(l, timeout, [&] { return !m_threadAlive; }))
            return false;
        finished = std::move(m_thread);
    }
    if (finished.joinable())
        finished.join();
    return true;
}

void PeriodicSender::start()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = false;
        startThreadLocked(finished);
    }
    m_wake.notify_all();
    if (finished.joinable())
        finished.join();
}

std::shared_ptr<PeriodicSender::Slot> PeriodicSender::earliestLocked() const
{
    std::shared_ptr<Slot> best;
    for (const auto& s : m_slots) {
        if (s->paused)
            continue;
        if (!s->hasDue)
            return s; // due at once; the first added goes first
        if (!best || s->due < best->due)
            best = s;
    }
    return best;
}

void PeriodicSender::run()
{
    std::unique_lock<std::mutex> l(m_lock);
    const auto woken = [this] { return m_stopping || m_changed; };
    bool haveNow = false;
    TimePoint lastNow {};
    while (!m_stopping && !m_slots.empty()) {
        const std::shared_ptr<Slot> slot = earliestLocked();
        if (!slot) {
            // Every entry paused: nothing to wait for but a change.
            m_changed = false;
            m_caughtUp = TimePoint::max();
            m_wake.wait(l, woken);
            continue;
        }
        if (slot->hasDue && (!haveNow || slot->due > lastNow)) {
            // Nothing is due by the last reading: every send up to it went.
            m_changed = false;
            if (haveNow)
                m_caughtUp = lastNow;
            m_clock->waitUntil(slot->due, m_wake, l, woken);
            if (woken() || slot->paused)
                continue; // an entry came, went or changed: choose again
        }
        // One reading of the clock per send: the time the send goes. A clock
        // that returned before the deadline is read here too, and waited on.
        const TimePoint now = m_clock->now();
        haveNow = true;
        lastNow = now;
        if (slot->hasDue && slot->due > now)
            continue;
        slot->inFlight = true;
        l.unlock();
        bool went = true;
        try {
            went = slot->send();
        } catch (const std::exception& e) {
            Log::error(QStringLiteral("Periodic send of ") + slot->name + QStringLiteral(" failed: ")
                + QString::fromLocal8Bit(e.what()));
        }
        l.lock();
        slot->inFlight = false;
        if (went) {
            slot->schedule.setPeriod(slot->period);
            slot->due = slot->schedule.sent(now);
            slot->everSent = true;
            slot->lastSent = now;
        } else {
            slot->due = now + BUSY_RETRY;
        }
        slot->hasDue = true;
        m_done.notify_all();
    }
    m_threadAlive = false;
    m_caughtUp.reset();
    m_done.notify_all();
}
