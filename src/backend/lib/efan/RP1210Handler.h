#pragma once

// The E-Fan handler: the live data source of the E-Fan dashboard.
//
// - Decoding. One router on the main CAN client takes the E-Fan status
//   messages, fan-speed requests and standard engine, vehicle and
//   transmission messages (efan::EFAN_PGNS) on the receive thread and, while
//   the E-Fan page is current, emits their values on the hub (efan::decode
//   does the decoding). Each source's last message time (monotonic clock) is
//   kept; the message form each sender speaks (old per-bank status or new
//   status) is kept per address from its own status messages and software
//   identification.
// - Time-outs. From the first EnableRx a thread checks every 0.1 s (on the
//   monotonic clock) which sources are silent for more than GAUGE_TIMEOUT
//   and emits the time-out signals that changed (all of them after a view
//   that shows them was shown, see TimeoutLevels).
// - Manual fan commands. While manual mode is on, one entry of the periodic
//   sender sends a set of command frames every second (monotonic clock) to
//   each controller that identified itself as a fan controller in its own
//   software identification, in the form that controller speaks. Switched
//   off, the entry pauses; switched on again, it keeps the one-second
//   spacing. A change between frames accepted and refused by the adapter is
//   logged once.
//
// killThreads (and the destructor) stops and joins the time-out thread and
// removes the command entry.

#include "J1939Message.h"
#include "bus/RouterHandle.h"
#include "core/PeriodicSender.h"
#include "efan/EFanCommands.h"
#include "efan/EFanDecoder.h"

#include <QObject>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CANClient;
namespace efan {
class TimeoutLevels;
}

class RP1210Handler : public QObject {
    Q_OBJECT

public:
    // Registers the router on `client` (the main client by default) and
    // connects the hub; the manual commands go through `periodic` (the
    // program's by default). Lives on the GUI thread.
    explicit RP1210Handler(QObject* parent = nullptr);
    explicit RP1210Handler(CANClient& client, QObject* parent = nullptr);
    RP1210Handler(CANClient& client, PeriodicSender& periodic, QObject* parent = nullptr);
    ~RP1210Handler() override;

    // The router callback: decodes while the E-Fan page is current.
    void _processJ1939Message(const J1939Message& msg);
    // Decodes one message and emits what it carries; refreshes its stamps.
    void assignValueFromJ1939(const J1939Message& msg);

    // One time-out check now. The time-out thread calls it on a grid of
    // 0.1 s, at the ticks where a level can have changed: after a source
    // alive at the last check reaches its time-out, a silent source talks
    // again or a view that shows time-outs is shown.
    void checkTimeouts();
    // One set of manual command frames now (the periodic sender calls it every second).
    void sendManualPWMCommands();
    // The controllers a set goes to, with the form of each: addresses whose
    // system is "E-Fan" and whose own software identification named a fan
    // controller, in address order.
    std::vector<efan::CommandTarget> commandTargets() const;
    // The form an address speaks: its own latest status message or software
    // identification; empty when it sent neither.
    std::optional<bool> addressSpeaksOldForm(quint8 address) const;

    // Monotonic time of the last message of a source.
    double stamp(efan::Stamp s) const { return m_shared->stamps[size_t(s)].load(); }

    bool timeoutThreadRunning() const { return timeoutLoopFlag.load(); }
    // When the time-out thread's next check is due on the monotonic clock:
    // infinity while it sleeps until a source talks or a view is shown.
    double timeoutCheckDue();
    // Sets of command frames sent (or tried with no target) since construction.
    quint64 commandSets() const { return m_commandSets.load(); }
    bool manualLoopRunning() const { return TxManualSpeedLoopFlag.load(); }
    // The periodic sender has sent every set due by now on its clock and
    // waits for the next (or for manual mode): see PeriodicSender::isCaughtUp.
    bool commandsCaughtUp() const { return m_periodic.isCaughtUp(); }

    // Manual values (percent) as the periodic sender reads them.
    std::atomic<double> RADspeedCommand { 0 };
    std::atomic<double> CACspeedCommand { 0 };
    std::atomic<double> OCspeedCommand { 0 };
    // Stored, never sent: the ECP and MCP controllers follow the RAD and
    // OC frames of their own form.
    std::atomic<double> ECPspeedCommand { 0 };
    std::atomic<double> MCPspeedCommand { 0 };

    std::atomic<bool> TxManualSpeedLoopFlag { false };
    std::atomic<bool> timeoutLoopFlag { false };

public slots:
    void RADmanualSpeed(double value) { RADspeedCommand = value; }
    void CACmanualSpeed(double value) { CACspeedCommand = value; }
    void OCmanualSpeed(double value) { OCspeedCommand = value; }
    void ECPmanualSpeed(double value) { ECPspeedCommand = value; }
    void MCPmanualSpeed(double value) { MCPspeedCommand = value; }
    void ManualModeActive(bool on);

    void startTimeoutThread();
    void stopTimeoutThread();
    void StartManualSpeedLoop();
    void StopManualSpeedLoop();
    // Stops the time-out thread and waits for it to end; removes the
    // command entry (a set under way finishes first).
    void killThreads();

signals:
    // Battery potential (V) and its time-out flag; nothing connects to them.
    void VoltageUpdate(double);
    void VoltageError(double);

private:
    // What the router callback reaches: alive until the handler goes, so a
    // callback on the receive thread never runs into a destroyed handler.
    struct Shared {
        std::mutex lock; // held while a callback runs and while the handler detaches
        RP1210Handler* owner = nullptr;
        std::array<std::atomic<double>, efan::STAMP_COUNT> stamps;
        // Per address: -1 unknown, 0 new form, 1 old form.
        std::array<std::atomic<int>, 256> forms;
    };

    void emitDecoded(const efan::Decoded& d);
    void noteSoftwareIdentification(const J1939Message& msg);
    void timeoutLoop(quint64 generation);
    // checkTimeouts, returning when its result can first change (nextTimeoutChange).
    double runTimeoutCheck();
    // Brings the time-out thread's next check to the next tick.
    void wakeTimeoutCheck();
    void noteSendResult(bool ok, const QString& text);

    CANClient& m_client;
    PeriodicSender& m_periodic;
    std::shared_ptr<Shared> m_shared;

    // The time-out thread; its flag and wake-ups under m_threadLock.
    std::mutex m_threadLock;
    std::condition_variable m_wake;
    std::thread m_timeoutThread;
    bool m_stopping = false; // guarded by m_threadLock: the thread ends
    quint64 m_timeoutGeneration = 0; // guarded by m_threadLock: the time-out thread that may run
    bool m_checkSoon = false; // guarded by m_threadLock: a silent source talked or a view was shown
    double m_checkDue = 0; // guarded by m_threadLock: what the time-out thread waits for
    int m_viewListener = 0; // wakes the time-out thread when a view that shows time-outs is shown
    // The manual commands' entry: paused while manual mode is off. GUI thread.
    PeriodicSender::Entry m_commands;

    // What the last time-out check emitted; the check's own.
    std::mutex m_levelsLock;
    std::unique_ptr<efan::TimeoutLevels> m_levels;

    std::atomic<quint64> m_commandSets { 0 };
    // The last send outcome, for logging changes only.
    std::mutex m_sendLock;
    std::optional<bool> m_lastSendOk; // guarded by m_sendLock

    // Declared last: removed first, before what its callback uses.
    RouterHandle m_router;
};
