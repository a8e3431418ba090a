#include "efan/FanPageFeed.h"

#include "core/GlobalSignals.h"
#include "gauges/GaugeWidget.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

constexpr int kNoState = -1;
constexpr int kStateOk = 0;
constexpr int kStateFailed = 2;
constexpr int kAnyBank = -1;

// The fan-error tags the feed keeps a state for: -1 and the three banks.
int tagIndex(int tag)
{
    switch (tag) {
    case kAnyBank:
        return 0;
    case 0xB100:
        return 1;
    case 0xB200:
        return 2;
    case 0xB300:
        return 3;
    default:
        return -1;
    }
}

} // namespace

// What the hub's connections share with the feed: alive as long as any of
// them, so an emission on another thread never reaches a feed that is gone.
// The judging of repeats happens here, under the lock, in the order the
// signals are queued (which is the order they are passed on).
struct FanPageFeed::Queue {
    struct Last {
        bool known = false;
        std::array<double, 3> args {};
    };
    static constexpr int kFans = 16;

    QThread* const thread; // the feed's
    std::mutex lock;
    FanPageFeed* feed; // guarded by lock off the feed's thread; null once the feed goes
    std::vector<Item> items; // guarded by lock
    bool posted = false; // guarded by lock: a wake-up is on its way
    bool passDue = false; // guarded by lock: a gauge pass is on its way
    // Guarded by lock: the rule of each route, the last arguments passed
    // on by route, and the last state passed on per fan (0 to kFans - 1)
    // and tag (-1, B100, B200, B300), kNoState for none.
    std::vector<Rule> rules;
    std::vector<Last> last;
    std::array<std::array<int, 4>, kFans> fanStates {};
    quint64 passed = 0;
    quint64 dropped = 0;

    explicit Queue(FanPageFeed* owner)
        : thread(owner->thread())
        , feed(owner)
    {
        forgetAllLocked();
    }

    // Any thread. True when the feed's thread is to drain at once.
    bool take(const Item& item)
    {
        const bool own = QThread::currentThread() == thread;
        std::lock_guard<std::mutex> g(lock);
        if (!feed)
            return false;
        if (!changesSomethingLocked(item)) {
            ++dropped;
            return false;
        }
        ++passed;
        items.push_back(item);
        const bool flagChanged = flagChangedLocked(item);
        if (own)
            return true;
        // While a gauge pass is on its way, what the gauges show waits for
        // it: the pass takes it before it paints, so the gauges paint what
        // and when they would have, and the GUI thread wakes once for both.
        // An override flag that changes does not wait: its indicator shows
        // it at once; restated, it waits with the rest.
        if (passDue && !flagChanged)
            return false;
        if (!posted) {
            posted = true;
            QMetaObject::invokeMethod(feed, "drain", Qt::QueuedConnection);
        }
        return false;
    }

    // Whether `item` is an override flag other than the last one taken.
    bool flagChangedLocked(const Item& item)
    {
        if (rules[item.route] != Rule::Always)
            return false;
        Last& l = last[item.route];
        const bool changed = !l.known || l.args != item.args;
        l = Last { true, item.args };
        return changed;
    }

    bool changesSomethingLocked(const Item& item)
    {
        switch (rules[item.route]) {
        case Rule::Always:
            return true;
        case Rule::TimeOut:
            // Gauges go to 0 and grey: bank values and fan states count anew.
            forgetBanksLocked();
            forgetFanErrorsLocked();
            return true;
        case Rule::Latest:
        case Rule::Bank: {
            Last& l = last[item.route];
            if (l.known && l.args == item.args)
                return false;
            l = Last { true, item.args };
            return true;
        }
        case Rule::FanError:
            break;
        }
        const int fan = int(item.args[0]);
        const int state = int(item.args[1]);
        const int tag = tagIndex(int(item.args[2]));
        const bool inRange = fan >= 0 && fan < kFans;
        if (state != kStateOk && state != kStateFailed) {
            // A time-out or another state: the next bank value must end it.
            forgetBanksLocked();
            if (inRange)
                fanStates[size_t(fan)].fill(kNoState);
            return true;
        }
        if (!inRange)
            return true;
        std::array<int, 4>& states = fanStates[size_t(fan)];
        if (tag < 0) {
            // A tag of no bank reaches gauges that -1 reaches too.
            states[0] = kNoState;
            return true;
        }
        if (states[size_t(tag)] == state)
            return false;
        if (tag == 0)
            states.fill(kNoState);
        else
            states[0] = kNoState;
        states[size_t(tag)] = state;
        return true;
    }

    void forgetBanksLocked()
    {
        for (size_t i = 0; i < rules.size(); ++i)
            if (rules[i] == Rule::Bank)
                last[i].known = false;
    }

    void forgetFanErrorsLocked()
    {
        for (auto& states : fanStates)
            states.fill(kNoState);
    }

    void forgetAllLocked()
    {
        for (Last& l : last)
            l.known = false;
        forgetFanErrorsLocked();
    }
};

FanPageFeed& FanPageFeed::instance()
{
    // Parented to the application, so it lives on the GUI thread and goes
    // with it; a later application gets a feed of its own.
    static QPointer<FanPageFeed> feed;
    if (!feed)
        feed = new FanPageFeed;
    return *feed;
}

namespace {

template <auto Own, typename... Args, size_t... I>
void emitIndexed(FanPageFeed& feed, const std::array<double, 3>& args, std::index_sequence<I...>)
{
    (void)args; // none for a signal without arguments
    emit(feed.*Own)(static_cast<Args>(args[I])...);
}

} // namespace

template <auto Own, typename... Args> void FanPageFeed::emitStored(FanPageFeed& feed, const Item& item)
{
    emitIndexed<Own, Args...>(feed, item.args, std::index_sequence_for<Args...> {});
}

template <auto Own, typename Sender, typename... Args>
void FanPageFeed::relay(Sender& hub, void (Sender::*from)(Args...), Rule rule)
{
    const auto route = quint8(m_emit.size());
    m_emit.push_back(&FanPageFeed::emitStored<Own, Args...>);
    std::shared_ptr<Queue> queue = m_queue;
    {
        std::lock_guard<std::mutex> g(queue->lock);
        queue->rules.push_back(rule);
        queue->last.emplace_back();
    }
    // Direct: the emitting thread judges and queues the signal itself.
    connect(
        &hub, from, this,
        [queue, route](Args... args) {
            Item item;
            item.route = route;
            const double values[] = { double(args)..., 0.0 };
            std::copy(values, values + sizeof...(Args), item.args.begin());
            if (queue->take(item))
                queue->feed->drain();
        },
        Qt::DirectConnection);
}

FanPageFeed::FanPageFeed()
    : QObject(QCoreApplication::instance())
    , m_queue(std::make_shared<Queue>(this))
{
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    ECP_MCPSignalsContainer& ecp = rp.ECP_MCP;
    GUISignalsContainer& gui = GlobalSignals().GUI;
    using R = RP1210SignalsContainer;
    using E = ECP_MCPSignalsContainer;
    using G = GUISignalsContainer;
    using F = FanPageFeed;

    relay<&F::Bank1Update>(rp, &R::Bank1Update, Rule::Bank);
    relay<&F::Bank2Update>(rp, &R::Bank2Update, Rule::Bank);
    relay<&F::Bank3Update>(rp, &R::Bank3Update, Rule::Bank);
    relay<&F::Bank_1_3_Update>(rp, &R::Bank_1_3_Update, Rule::Latest);
    relay<&F::Bank1Timeout>(rp, &R::Bank1Timeout, Rule::TimeOut);
    relay<&F::Bank2Timeout>(rp, &R::Bank2Timeout, Rule::TimeOut);
    relay<&F::Bank3Timeout>(rp, &R::Bank3Timeout, Rule::TimeOut);
    relay<&F::FanErrorWithBank>(rp, &R::FanErrorWithBank, Rule::FanError);
    relay<&F::WAVEUpdate>(rp, &R::WAVEUpdate, Rule::Latest);
    relay<&F::ACTMUpdate>(rp, &R::ACTMUpdate, Rule::Latest);
    relay<&F::PCSUpdate>(rp, &R::PCSUpdate, Rule::Latest);
    relay<&F::WAVEError>(rp, &R::WAVEError, Rule::Latest);
    relay<&F::ACTMError>(rp, &R::ACTMError, Rule::Latest);
    relay<&F::PCSError>(rp, &R::PCSError, Rule::Latest);

    relay<&F::EngineRPMUpdate>(rp, &R::EngineRPMUpdate, Rule::Latest);
    relay<&F::VehicleSpeedUpdate>(rp, &R::VehicleSpeedUpdate, Rule::Latest);
    relay<&F::EngineLoadUpdate>(rp, &R::EngineLoadUpdate, Rule::Latest);
    relay<&F::CoolantTempUpdate>(rp, &R::CoolantTempUpdate, Rule::Latest);
    relay<&F::IMTUpdate>(rp, &R::IMTUpdate, Rule::Latest);
    relay<&F::TransOilTempUpdate>(rp, &R::TransOilTempUpdate, Rule::Latest);
    relay<&F::ThermistorTempUpdate>(rp, &R::ThermistorTempUpdate, Rule::Latest);
    relay<&F::EngineFanRequestUpdate>(rp, &R::EngineFanRequestUpdate, Rule::Latest);
    relay<&F::TransFanRequestUpdate>(rp, &R::TransFanRequestUpdate, Rule::Latest);
    relay<&F::EngineRPMError>(rp, &R::EngineRPMError, Rule::Latest);
    relay<&F::VehicleSpeedError>(rp, &R::VehicleSpeedError, Rule::Latest);
    relay<&F::EngineLoadError>(rp, &R::EngineLoadError, Rule::Latest);
    relay<&F::CoolantTempError>(rp, &R::CoolantTempError, Rule::Latest);
    relay<&F::IMTError>(rp, &R::IMTError, Rule::Latest);
    relay<&F::TransOilTempError>(rp, &R::TransOilTempError, Rule::Latest);
    relay<&F::ThermistorTempError>(rp, &R::ThermistorTempError, Rule::Latest);
    relay<&F::E0FF00_error>(rp, &R::E0FF00_error, Rule::Latest);
    relay<&F::E00003_error>(rp, &R::E00003_error, Rule::Latest);
    relay<&F::E04E03_error>(rp, &R::E04E03_error, Rule::Latest);
    relay<&F::E09903_error>(rp, &R::E09903_error, Rule::Latest);
    relay<&F::E04E27_error>(rp, &R::E04E27_error, Rule::Latest);
    relay<&F::E04E80_error>(rp, &R::E04E80_error, Rule::Latest);
    relay<&F::E0FF03_error>(rp, &R::E0FF03_error, Rule::Latest);
    relay<&F::E0FF80_error>(rp, &R::E0FF80_error, Rule::Latest);

    relay<&F::Bank1_9A_Update>(ecp, &E::Bank1_9A_Update, Rule::Latest);
    relay<&F::Bank1_98_Update>(ecp, &E::Bank1_98_Update, Rule::Latest);
    relay<&F::ECP_78FF5A_Update>(ecp, &E::ECP_78FF5A_Update, Rule::Latest);
    relay<&F::MCP_75FF5A_Update>(ecp, &E::MCP_75FF5A_Update, Rule::Latest);
    relay<&F::FanN1Error>(ecp, &E::FanN1Error, Rule::Latest);
    relay<&F::FanN2Error>(ecp, &E::FanN2Error, Rule::Latest);
    relay<&F::FanP1Error>(ecp, &E::FanP1Error, Rule::Latest);
    relay<&F::FanP2Error>(ecp, &E::FanP2Error, Rule::Latest);
    relay<&F::FanP3Error>(ecp, &E::FanP3Error, Rule::Latest);
    relay<&F::ECP_78FF5A_Error>(ecp, &E::ECP_78FF5A_Error, Rule::Latest);
    relay<&F::MCP_75FF5A_Error>(ecp, &E::MCP_75FF5A_Error, Rule::Latest);

    // The indicators are also reset by a lost connection: never dropped.
    relay<&F::FireOverride>(gui, &G::FireOverride, Rule::Always);
    relay<&F::ReverseOverride>(gui, &G::ReverseOverride, Rule::Always);
    GaugeWidget::setRepaintPassListener([this](bool due) { repaintPass(due); });
}

FanPageFeed::~FanPageFeed()
{
    GaugeWidget::setRepaintPassListener({});
    std::lock_guard<std::mutex> g(m_queue->lock);
    m_queue->feed = nullptr;
    m_queue->items.clear();
}

void FanPageFeed::connectNotify(const QMetaMethod& signal)
{
    {
        // A new receiver has seen nothing yet.
        std::lock_guard<std::mutex> g(m_queue->lock);
        m_queue->forgetAllLocked();
    }
    QObject::connectNotify(signal);
}

quint64 FanPageFeed::passedOn() const
{
    std::lock_guard<std::mutex> g(m_queue->lock);
    return m_queue->passed;
}

quint64 FanPageFeed::dropped() const
{
    std::lock_guard<std::mutex> g(m_queue->lock);
    return m_queue->dropped;
}

void FanPageFeed::repaintPass(bool due)
{
    {
        std::lock_guard<std::mutex> g(m_queue->lock);
        m_queue->passDue = due;
        if (due || m_queue->items.empty())
            return;
    }
    drain();
}

void FanPageFeed::drain()
{
    {
        std::lock_guard<std::mutex> g(m_queue->lock);
        m_queue->posted = false;
        if (m_work.empty())
            m_work.swap(m_queue->items);
        else
            m_work.insert(m_work.end(), m_queue->items.begin(), m_queue->items.end());
        m_queue->items.clear();
    }
    // A receiver that emits, or runs the event loop, drains again: its
    // signals go behind the ones taken here, in order.
    if (m_draining)
        return;
    m_draining = true;
    for (size_t i = 0; i < m_work.size(); ++i) {
        const Item item = m_work[i];
        m_emit[item.route](*this, item);
    }
    m_work.clear();
    m_draining = false;
}
