#include "efan/FanPageFeed.h"

#include "core/GlobalSignals.h"

#include <QCoreApplication>
#include <QEvent>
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

QEvent::Type wakeType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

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
struct FanPageFeed::Queue {
    QThread* const thread; // the feed's
    std::mutex lock;
    FanPageFeed* feed; // guarded by lock off the feed's thread; null once the feed goes
    std::vector<Item> items; // guarded by lock
    bool posted = false; // guarded by lock: a wake-up is on its way

    explicit Queue(FanPageFeed* owner)
        : thread(owner->thread())
        , feed(owner)
    {
    }

    // Any thread: on the feed's own, at once; on another, noted for the next drain.
    void take(const Item& item)
    {
        if (QThread::currentThread() == thread) {
            if (feed)
                feed->passOn(item);
            return;
        }
        std::lock_guard<std::mutex> g(lock);
        if (!feed)
            return;
        items.push_back(item);
        if (!posted) {
            posted = true;
            QCoreApplication::postEvent(feed, new QEvent(wakeType()));
        }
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
    const auto route = quint8(m_routes.size());
    m_routes.push_back(Route { &FanPageFeed::emitStored<Own, Args...>, rule });
    // Direct: the emitting thread notes the signal itself.
    std::shared_ptr<Queue> queue = m_queue;
    connect(
        &hub, from, this,
        [queue, route](Args... args) {
            Item item;
            item.route = route;
            const double values[] = { double(args)..., 0.0 };
            std::copy(values, values + sizeof...(Args), item.args.begin());
            queue->take(item);
        },
        Qt::DirectConnection);
}

FanPageFeed::FanPageFeed()
    : QObject(QCoreApplication::instance())
    , m_queue(std::make_shared<Queue>(this))
{
    forgetAll();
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

    m_last.assign(m_routes.size(), Last {});
}

FanPageFeed::~FanPageFeed()
{
    std::lock_guard<std::mutex> g(m_queue->lock);
    m_queue->feed = nullptr;
    m_queue->items.clear();
}

bool FanPageFeed::event(QEvent* e)
{
    if (e->type() != wakeType())
        return QObject::event(e);
    drain();
    return true;
}

void FanPageFeed::connectNotify(const QMetaMethod& signal)
{
    // A new receiver has seen nothing yet.
    forgetAll();
    QObject::connectNotify(signal);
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
    // A receiver that runs the event loop drains again: its signals go
    // behind the ones taken here, in order.
    if (m_draining)
        return;
    m_draining = true;
    for (size_t i = 0; i < m_work.size(); ++i) {
        const Item item = m_work[i];
        passOn(item);
    }
    m_work.clear();
    m_draining = false;
}

void FanPageFeed::passOn(const Item& item)
{
    if (!changesSomething(item)) {
        ++m_dropped;
        return;
    }
    ++m_passedOn;
    m_routes[item.route].emitIt(*this, item);
}

bool FanPageFeed::changesSomething(const Item& item)
{
    switch (m_routes[item.route].rule) {
    case Rule::Always:
        return true;
    case Rule::TimeOut:
        // Gauges go to 0 and grey: bank values and fan states count anew.
        forgetBanks();
        forgetFanErrors();
        return true;
    case Rule::Latest:
    case Rule::Bank: {
        Last& last = m_last[item.route];
        if (last.known && last.args == item.args)
            return false;
        last = Last { true, item.args };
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
        forgetBanks();
        if (inRange)
            m_fanStates[size_t(fan)].fill(kNoState);
        return true;
    }
    if (!inRange)
        return true;
    std::array<int, 4>& states = m_fanStates[size_t(fan)];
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

void FanPageFeed::forgetBanks()
{
    for (size_t i = 0; i < m_routes.size(); ++i)
        if (m_routes[i].rule == Rule::Bank)
            m_last[i].known = false;
}

void FanPageFeed::forgetFanErrors()
{
    for (auto& states : m_fanStates)
        states.fill(kNoState);
}

void FanPageFeed::forgetAll()
{
    for (Last& l : m_last)
        l.known = false;
    forgetFanErrors();
}
