#include "efan/RP1210Handler.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "adapters/RP1210Support.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/TimeoutLevels.h"

#include <chrono>
#include <cmath>
#include <map>

using namespace efan;

namespace {

const QString kEFanPage = QStringLiteral("efan");
constexpr double kTimeoutPeriod = 0.1; // seconds between time-out checks
constexpr std::chrono::seconds kCommandPeriod { 1 }; // between sets of command frames
constexpr quint32 kSoftwareIdPgn = 0xFEDA;
// Deadlines this close count as reached (the clock keeps whole nanoseconds).
constexpr double kClockSlack = 1e-6;

// Waits with `lock` held until `deadline` on the monotonic clock or until
// `done()`; true when `done()` ended the wait. A clock that a test moves by
// hand is looked at every few milliseconds.
template <typename Done>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline, Done done)
{
    while (!done()) {
        const double left = deadline - MonotonicClock::now();
        if (left <= kClockSlack)
            return false;
        if (MonotonicClock::isManual())
            cv.wait_for(lock, std::chrono::milliseconds(2));
        else if (!std::isfinite(left))
            cv.wait(lock);
        else
            cv.wait_for(lock, std::chrono::duration<double>(left));
    }
    return true;
}

} // namespace

RP1210Handler::RP1210Handler(QObject* parent)
    : RP1210Handler(TarvikClient(), parent)
{
}

RP1210Handler::RP1210Handler(CANClient& client, QObject* parent)
    : RP1210Handler(client, backend().periodic(), parent)
{
}

RP1210Handler::RP1210Handler(CANClient& client, PeriodicSender& periodic, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_periodic(periodic)
    , m_shared(std::make_shared<Shared>())
    , m_levels(std::make_unique<TimeoutLevels>())
{
    // Every source counts as silent from the first check on.
    const double start = MonotonicClock::now() - GAUGE_TIMEOUT;
    for (auto& s : m_shared->stamps)
        s = start;
    for (auto& f : m_shared->forms)
        f = -1;
    m_shared->owner = this;
    m_viewListener = views::listen([this] { wakeTimeoutCheck(); });

    // The router goes with the handler (its handle); a call already under
    // way finds no owner once the handler is being destroyed.
    std::weak_ptr<Shared> weak = m_shared;
    m_router = m_client.registerRouter(std::make_shared<MessageRouter>(
        [weak](const J1939Message& msg) {
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared)
                return;
            std::lock_guard<std::mutex> g(shared->lock);
            if (shared->owner)
                shared->owner->_processJ1939Message(msg);
        },
        EFAN_PGNS()));

    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub.GUI, &GUISignalsContainer::ManualRADChanged, this, &RP1210Handler::RADmanualSpeed);
    connect(&hub.GUI, &GUISignalsContainer::ManualCACChanged, this, &RP1210Handler::CACmanualSpeed);
    connect(&hub.GUI, &GUISignalsContainer::ManualOCChanged, this, &RP1210Handler::OCmanualSpeed);
    connect(&hub.GUI, &GUISignalsContainer::ManualECPChanged, this, &RP1210Handler::ECPmanualSpeed);
    connect(&hub.GUI, &GUISignalsContainer::ManualMCPChanged, this, &RP1210Handler::MCPmanualSpeed);
    connect(&hub.GUI, &GUISignalsContainer::ManualModeChanged, this, &RP1210Handler::ManualModeActive);
    connect(&hub.RP1210, &RP1210SignalsContainer::EnableRx, this, &RP1210Handler::startTimeoutThread);
    connect(&hub, &GlobalSignalsContainer::KillThreads, this, &RP1210Handler::killThreads);
}

RP1210Handler::~RP1210Handler()
{
    views::unlisten(m_viewListener);
    killThreads();
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->owner = nullptr;
}

// --- Decoding (receive thread) -------------------------------------------------

void RP1210Handler::_processJ1939Message(const J1939Message& msg)
{
    // The form a controller speaks is noted on every page: commands may go
    // out before the E-Fan page was ever shown.
    if (msg.pgn() == kSoftwareIdPgn) {
        noteSoftwareIdentification(msg);
        return;
    }
    if (View::pageIs(kEFanPage))
        assignValueFromJ1939(msg);
}

void RP1210Handler::assignValueFromJ1939(const J1939Message& msg)
{
    const Decoded d = decode(msg.pgn(), msg.source(), msg.data());
    if (d.stamps) {
        const double now = MonotonicClock::now();
        bool wasSilent = false;
        for (int i = 0; i < STAMP_COUNT; ++i) {
            if (d.stamps & (quint32(1) << i)) {
                const double before = m_shared->stamps[size_t(i)].exchange(now, std::memory_order_relaxed);
                wasSilent = wasSilent || now - before > GAUGE_TIMEOUT;
            }
        }
        // A silent source talking again is a change the time-out thread
        // does not wait for by itself.
        if (wasSilent)
            wakeTimeoutCheck();
    }
    if (d.oldEfanFlag)
        GlobalVariables().is_old_efan = *d.oldEfanFlag;
    if (d.senderOldForm)
        m_shared->forms[msg.source()].store(*d.senderOldForm ? 1 : 0, std::memory_order_relaxed);
    emitDecoded(d);
}

void RP1210Handler::noteSoftwareIdentification(const J1939Message& msg)
{
    const ConnectionHandler::SoftwareId id
        = ConnectionHandler::parseSoftwareIdentification(msg.source(), msg.data());
    if (id.oldEfan)
        m_shared->forms[msg.source()].store(*id.oldEfan ? 1 : 0, std::memory_order_relaxed);
}

void RP1210Handler::emitDecoded(const Decoded& d)
{
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    ECP_MCPSignalsContainer& ecp = rp.ECP_MCP;
    GUISignalsContainer& gui = GlobalSignals().GUI;
    for (int i = 0; i < d.count; ++i) {
        const Event& e = d.events[size_t(i)];
        const int n = int(e.a);
        switch (e.signal) {
        case Signal::Bank1Update:
            emit rp.Bank1Update(n);
            break;
        case Signal::Bank2Update:
            emit rp.Bank2Update(n);
            break;
        case Signal::Bank3Update:
            emit rp.Bank3Update(n);
            break;
        case Signal::Bank_1_3_Update:
            emit rp.Bank_1_3_Update(e.a, e.b);
            break;
        case Signal::FanErrorWithBank:
            emit rp.FanErrorWithBank(n, int(e.b), e.c);
            break;
        case Signal::ThermistorTempUpdate:
            emit rp.ThermistorTempUpdate(e.a);
            break;
        case Signal::TransFanRequestUpdate:
            emit rp.TransFanRequestUpdate(e.a);
            break;
        case Signal::EngineFanRequestUpdate:
            emit rp.EngineFanRequestUpdate(e.a);
            break;
        case Signal::ACTMUpdate:
            emit rp.ACTMUpdate(e.a);
            break;
        case Signal::PCSUpdate:
            emit rp.PCSUpdate(e.a);
            break;
        case Signal::WAVEUpdate:
            emit rp.WAVEUpdate(e.a);
            break;
        case Signal::EngineLoadUpdate:
            emit rp.EngineLoadUpdate(e.a);
            break;
        case Signal::EngineRPMUpdate:
            emit rp.EngineRPMUpdate(e.a);
            break;
        case Signal::CoolantTempUpdate:
            emit rp.CoolantTempUpdate(e.a);
            break;
        case Signal::VehicleSpeedUpdate:
            emit rp.VehicleSpeedUpdate(e.a);
            break;
        case Signal::IMTUpdate:
            emit rp.IMTUpdate(e.a);
            break;
        case Signal::TransOilTempUpdate:
            emit rp.TransOilTempUpdate(e.a);
            break;
        case Signal::VoltageUpdate:
            emit VoltageUpdate(e.a);
            break;
        case Signal::Bank1_9A_Update:
            emit ecp.Bank1_9A_Update(n);
            break;
        case Signal::Bank1_98_Update:
            emit ecp.Bank1_98_Update(n);
            break;
        case Signal::ECP_78FF5A_Update:
            emit ecp.ECP_78FF5A_Update(n);
            break;
        case Signal::MCP_75FF5A_Update:
            emit ecp.MCP_75FF5A_Update(n);
            break;
        case Signal::FanN1Error:
            emit ecp.FanN1Error(n);
            break;
        case Signal::FanN2Error:
            emit ecp.FanN2Error(n);
            break;
        case Signal::FanP1Error:
            emit ecp.FanP1Error(n);
            break;
        case Signal::FanP2Error:
            emit ecp.FanP2Error(n);
            break;
        case Signal::FanP3Error:
            emit ecp.FanP3Error(n);
            break;
        case Signal::ReverseOverride:
            emit gui.ReverseOverride(n != 0);
            break;
        case Signal::FireOverride:
            emit gui.FireOverride(n != 0);
            break;
        case Signal::Firmware: {
            // A firmware line: a controller has identified itself.
            const ConnectionStatus status { ConnectionState::ControllerFound,
                firmwareStatusText(m_client.getVendorName(), int(m_client.getClientID()),
                    m_client.getChannel(), firmwareId(e.c, n), int(e.b)) };
            emit GlobalSignals().StatusBarUpdate(status.text);
            emit GlobalSignals().ConnectionStatusChanged(status);
            break;
        }
        }
    }
}

// --- Time-outs ------------------------------------------------------------------

void RP1210Handler::checkTimeouts()
{
    runTimeoutCheck();
}

double RP1210Handler::runTimeoutCheck()
{
    std::array<double, STAMP_COUNT> stamps {};
    for (int i = 0; i < STAMP_COUNT; ++i)
        stamps[size_t(i)] = m_shared->stamps[size_t(i)].load(std::memory_order_relaxed);
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    ECP_MCPSignalsContainer& ecp = rp.ECP_MCP;
    const double now = MonotonicClock::now();
    std::vector<TimeoutEvent> events;
    {
        std::lock_guard<std::mutex> g(m_levelsLock);
        events = m_levels->select(efan::checkTimeouts(stamps, now));
    }
    for (const TimeoutEvent& e : events) {
        const int v = e.value;
        switch (e.signal) {
        case TimeoutSignal::Bank1Timeout:
            emit rp.Bank1Timeout();
            break;
        case TimeoutSignal::Bank2Timeout:
            emit rp.Bank2Timeout();
            break;
        case TimeoutSignal::Bank3Timeout:
            emit rp.Bank3Timeout();
            break;
        case TimeoutSignal::FanN1Error:
            emit ecp.FanN1Error(v);
            break;
        case TimeoutSignal::FanN2Error:
            emit ecp.FanN2Error(v);
            break;
        case TimeoutSignal::Bank1_9A_Update:
            emit ecp.Bank1_9A_Update(v);
            break;
        case TimeoutSignal::FanP1Error:
            emit ecp.FanP1Error(v);
            break;
        case TimeoutSignal::FanP2Error:
            emit ecp.FanP2Error(v);
            break;
        case TimeoutSignal::FanP3Error:
            emit ecp.FanP3Error(v);
            break;
        case TimeoutSignal::Bank1_98_Update:
            emit ecp.Bank1_98_Update(v);
            break;
        case TimeoutSignal::ThermistorTempError:
            emit rp.ThermistorTempError(v);
            break;
        case TimeoutSignal::TransOilTempError:
            emit rp.TransOilTempError(v);
            break;
        case TimeoutSignal::E0FF03_error:
            emit rp.E0FF03_error(v);
            break;
        case TimeoutSignal::ACTMError:
            emit rp.ACTMError(v);
            break;
        case TimeoutSignal::E00003_error:
            emit rp.E00003_error(v);
            break;
        case TimeoutSignal::E04E03_error:
            emit rp.E04E03_error(v);
            break;
        case TimeoutSignal::E09903_error:
            emit rp.E09903_error(v);
            break;
        case TimeoutSignal::E04E27_error:
            emit rp.E04E27_error(v);
            break;
        case TimeoutSignal::E04E80_error:
            emit rp.E04E80_error(v);
            break;
        case TimeoutSignal::E0FF80_error:
            emit rp.E0FF80_error(v);
            break;
        case TimeoutSignal::PCSError:
            emit rp.PCSError(v);
            break;
        case TimeoutSignal::E0FF00_error:
            emit rp.E0FF00_error(v);
            break;
        case TimeoutSignal::E0FF66_error:
            emit rp.E0FF66_error(v);
            break;
        case TimeoutSignal::WAVEError:
            emit rp.WAVEError(v);
            break;
        case TimeoutSignal::EngineLoadError:
            emit rp.EngineLoadError(v);
            break;
        case TimeoutSignal::EngineRPMError:
            emit rp.EngineRPMError(v);
            break;
        case TimeoutSignal::CoolantTempError:
            emit rp.CoolantTempError(v);
            break;
        case TimeoutSignal::VehicleSpeedError:
            emit rp.VehicleSpeedError(v);
            break;
        case TimeoutSignal::IMTError:
            emit rp.IMTError(v);
            break;
        case TimeoutSignal::VoltageError:
            emit VoltageError(v);
            break;
        case TimeoutSignal::ECP_78FF5A_Error:
            emit ecp.ECP_78FF5A_Error(v);
            break;
        case TimeoutSignal::MCP_75FF5A_Error:
            emit ecp.MCP_75FF5A_Error(v);
            break;
        }
    }
    return nextTimeoutChange(stamps, now);
}

double RP1210Handler::timeoutCheckDue()
{
    std::lock_guard<std::mutex> g(m_threadLock);
    return m_checkDue;
}

void RP1210Handler::wakeTimeoutCheck()
{
    {
        std::lock_guard<std::mutex> g(m_threadLock);
        m_checkSoon = true;
    }
    m_wake.notify_all();
}

void RP1210Handler::startTimeoutThread()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> g(m_threadLock);
        if (timeoutLoopFlag.load())
            return;
        timeoutLoopFlag = true;
        ++m_timeoutGeneration;
        finished = std::move(m_timeoutThread);
        const quint64 generation = m_timeoutGeneration;
        m_timeoutThread = std::thread([this, generation] { timeoutLoop(generation); });
    }
    // A thread told to stop earlier ends at once: its generation is over.
    m_wake.notify_all();
    if (finished.joinable())
        finished.join();
}

void RP1210Handler::stopTimeoutThread()
{
    {
        std::lock_guard<std::mutex> g(m_threadLock);
        timeoutLoopFlag = false;
    }
    m_wake.notify_all();
}

void RP1210Handler::timeoutLoop(quint64 generation)
{
    std::unique_lock<std::mutex> l(m_threadLock);
    auto over = [&] { return !timeoutLoopFlag.load() || m_timeoutGeneration != generation; };
    while (!over()) {
        // The next check is due on a tick of the period from this one's
        // start: its emissions may be seen (and the clock moved) before it
        // returns. Ticks where no level can change are skipped: with every
        // source silent and no view shown, the thread sleeps.
        const double started = MonotonicClock::now();
        m_checkSoon = false;
        l.unlock();
        const double change = runTimeoutCheck();
        l.lock();
        const auto woken = [&] { return over() || m_checkSoon; };
        m_checkDue = nextTimeoutCheck(started, kTimeoutPeriod, change);
        if (waitUntil(l, m_wake, m_checkDue, woken) && !over()) {
            m_checkDue = nextTimeoutCheck(started, kTimeoutPeriod, MonotonicClock::now());
            waitUntil(l, m_wake, m_checkDue, over);
        }
    }
}

// --- Manual fan commands -----------------------------------------------------------

void RP1210Handler::ManualModeActive(bool on)
{
    if (on)
        StartManualSpeedLoop();
    else
        StopManualSpeedLoop();
}

void RP1210Handler::StartManualSpeedLoop()
{
    TxManualSpeedLoopFlag = true;
    if (m_commands) {
        // Paused, the entry kept its last set: the next follows a second after it.
        m_commands.resume();
        return;
    }
    m_commands = m_periodic.add(QStringLiteral("manual fan commands"),
        std::chrono::duration_cast<PeriodicSender::Duration>(kCommandPeriod), [this] {
            sendManualPWMCommands();
            return true;
        });
}

void RP1210Handler::StopManualSpeedLoop()
{
    TxManualSpeedLoopFlag = false;
    m_commands.pause();
}

void RP1210Handler::killThreads()
{
    std::thread timeout;
    {
        std::lock_guard<std::mutex> g(m_threadLock);
        TxManualSpeedLoopFlag = false;
        timeoutLoopFlag = false;
        m_stopping = true;
        timeout = std::move(m_timeoutThread);
    }
    m_wake.notify_all();
    if (timeout.joinable() && timeout.get_id() != std::this_thread::get_id())
        timeout.join();
    m_commands.reset();
    std::lock_guard<std::mutex> g(m_threadLock);
    m_stopping = false;
}

std::optional<bool> RP1210Handler::addressSpeaksOldForm(quint8 address) const
{
    const int f = m_shared->forms[address].load(std::memory_order_relaxed);
    if (f < 0)
        return std::nullopt;
    return f == 1;
}

std::vector<CommandTarget> RP1210Handler::commandTargets() const
{
    const QString efanSystem = ConnectionHandler::EFAN_SYSTEM;
    GlobalVariablesContainer& shared = GlobalVariables();
    // One copy per set: discovery adds entries meanwhile.
    const std::map<int, QString> systems = shared.addrSysDict();
    const bool fallbackOld = shared.is_old_efan.load();
    std::vector<CommandTarget> targets;
    for (const auto& [address, system] : systems) {
        if (address < 0 || address > 0xFD || system != efanSystem
            || shared.identifiedSystem(address) != efanSystem)
            continue;
        const quint8 a = quint8(address);
        targets.push_back({ a, addressSpeaksOldForm(a).value_or(fallbackOld) });
    }
    return targets;
}

void RP1210Handler::sendManualPWMCommands()
{
    const std::vector<CommandFrame> frames = commandFrames(
        RADspeedCommand.load(), CACspeedCommand.load(), OCspeedCommand.load(), commandTargets());
    struct Count {
        std::atomic<quint64>& n;
        ~Count() { ++n; }
    } count { m_commandSets };
    if (frames.empty())
        return;
    bool allOk = true;
    QString failure;
    for (const CommandFrame& f : frames) {
        const AdapterResult result
            = m_client.tx(f.pgn, f.priority, DIAGNOSTIC_TOOL_SA, f.destination, f.data, 8);
        if (!result.ok() && allOk) {
            allOk = false;
            const QString text = m_client.resultText(result);
            failure = text.isEmpty() ? QString::number(result.code()) : text;
        }
    }
    noteSendResult(allOk, failure);
}

void RP1210Handler::noteSendResult(bool ok, const QString& text)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    if (m_lastSendOk && *m_lastSendOk == ok)
        return;
    if (!ok)
        Log::warning(QStringLiteral("Manual fan command refused by the adapter: ") + text);
    else if (m_lastSendOk)
        Log::info(QStringLiteral("Manual fan commands accepted by the adapter again"));
    m_lastSendOk = ok;
}
