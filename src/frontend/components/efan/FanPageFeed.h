#pragma once

// The E-Fan dashboard's one receiver of the hub's E-Fan values, time-outs
// and override flags: the fan pages, the J1939 panel, the status windows
// and the override indicators take them from here, never from the hub
// directly. The hub's signals stay as they are for every other receiver.
//
// - Nothing passed on that would change nothing. The receivers set what
//   they show from each value alone, so a repeat of the last value passed
//   on is dropped as long as nothing since can have changed what they show:
//   - values and flags of one gauge each (the J1939 panel, the request
//     gauges, the status windows, the pair of the ZF page): an equal repeat
//     is dropped;
//   - bank values: an equal repeat is dropped unless a time-out, or a fan
//     error of a state other than ok or failed, came in between (a value
//     after a time-out returns the gauges to normal);
//   - fan errors, per fan and bank tag: an equal repeat is dropped unless a
//     time-out, or an error for the same fan whose tag reaches the same
//     gauges (-1 reaches every bank's), came in between; states other than
//     ok and failed always pass;
//   - time-outs and override flags always pass.
//   A new connection to the feed (a page, panel or window built) lets the
//   next value of every signal pass. The emitting thread judges, so a
//   message that changes nothing costs the GUI thread nothing at all.
// - One wake-up per batch. What passes is queued in emission order; a
//   signal emitted on another thread (the receive thread, the time-out
//   thread) posts an event to the GUI thread only when none is on its way,
//   and that event passes on everything queued until then. Connected one by
//   one, every signal queued one call per receiver. A signal emitted on the
//   GUI thread is passed on before the emission returns, after what other
//   threads queued before it (so what is passed on is always in the order
//   it was judged); emitted by a receiver of the feed, it follows the
//   signals already being passed on.
// - No wake-up of its own while a gauge pass is on its way. The gauges'
//   gathered pass paints every REPAINT_PERIOD_MS what was asked since the
//   last one; while one is due, what other threads queue (all but the
//   changed override flags) waits for it, and the pass passes it on before it
//   takes the gauges' requests. The gauges thus paint the same values at
//   the same moments as if each batch had been passed on at once, and the
//   GUI thread wakes once a pass instead of once a batch. An override flag
//   that changes, shown by an indicator of its own, posts at once; the
//   flags restated with every status message wait with the rest.
// One feed for the program, built on first use on the GUI thread.

#include <QObject>

#include <array>
#include <memory>
#include <vector>

class FanPageFeed : public QObject {
    Q_OBJECT

public:
    static FanPageFeed& instance();
    ~FanPageFeed() override;

    // Signals passed on to the receivers, and repeats dropped, so far.
    quint64 passedOn() const;
    quint64 dropped() const;

signals:
    // Fan pages.
    void Bank1Update(int);
    void Bank2Update(int);
    void Bank3Update(int);
    void Bank_1_3_Update(double bank1, double bank3);
    void Bank1Timeout();
    void Bank2Timeout();
    void Bank3Timeout();
    void FanErrorWithBank(int fan, int state, int bank);
    void WAVEUpdate(double);
    void ACTMUpdate(double);
    void PCSUpdate(double);
    void WAVEError(int);
    void ACTMError(int);
    void PCSError(int);
    // J1939 panel.
    void EngineRPMUpdate(double);
    void VehicleSpeedUpdate(double);
    void EngineLoadUpdate(double);
    void CoolantTempUpdate(double);
    void IMTUpdate(double);
    void TransOilTempUpdate(double);
    void ThermistorTempUpdate(double);
    void EngineFanRequestUpdate(double);
    void TransFanRequestUpdate(double);
    void EngineRPMError(int);
    void VehicleSpeedError(int);
    void EngineLoadError(int);
    void CoolantTempError(int);
    void IMTError(int);
    void TransOilTempError(int);
    void ThermistorTempError(int);
    void E0FF00_error(int);
    void E00003_error(int);
    void E04E03_error(int);
    void E09903_error(int);
    void E04E27_error(int);
    void E04E80_error(int);
    void E0FF03_error(int);
    void E0FF80_error(int);
    // ECP/MCP status window.
    void Bank1_9A_Update(int);
    void Bank1_98_Update(int);
    void ECP_78FF5A_Update(int);
    void MCP_75FF5A_Update(int);
    void FanN1Error(int);
    void FanN2Error(int);
    void FanP1Error(int);
    void FanP2Error(int);
    void FanP3Error(int);
    void ECP_78FF5A_Error(int);
    void MCP_75FF5A_Error(int);
    // Fire and reverse indicators.
    void FireOverride(bool);
    void ReverseOverride(bool);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    // How a signal's repeats are judged (see above).
    enum class Rule : quint8 { Always, Latest, Bank, FanError, TimeOut };
    // One noted signal: its route and its arguments (each fits a double).
    struct Item {
        quint8 route = 0;
        std::array<double, 3> args {};
    };
    struct Queue;

    FanPageFeed();
    template <auto Own, typename Sender, typename... Args>
    void relay(Sender& hub, void (Sender::*from)(Args...), Rule rule);
    template <auto Own, typename... Args> static void emitStored(FanPageFeed& feed, const Item& item);

    // GUI thread: passes on what the queue holds, in order. Invoked queued
    // by name, so the wake-up's event is made and handed over inside Qt
    // under its own lock.
    Q_INVOKABLE void drain();
    // GUI thread, from the gauges' pass: `due` when a pass is on its way;
    // not due when it begins, which passes on what waited for it.
    void repaintPass(bool due);

    std::shared_ptr<Queue> m_queue;
    // How each route's signal is emitted, by route.
    std::vector<void (*)(FanPageFeed&, const Item&)> m_emit;
    // What a drain passes on; a drain started meanwhile adds to its end.
    std::vector<Item> m_work;
    bool m_draining = false;
};
