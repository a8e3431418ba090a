#pragma once

// The bus side of the run-time and duty-cycle reports: reads and resets of
// histogram data identifiers on a fixed set of targets, one target at a
// time, on the calling (worker) thread.
//
// A read sends ReadDataByIdentifier, then its flow control 20 ms later
// without waiting for the controller's first frame, and once more when the
// first frame comes after it and no consecutive frame follows (a controller
// may ignore a flow control that came before its first frame). Replies are
// taken from the target being read only, of the right service, identifier
// and sequence; a response-pending reply extends the wait. A reset sends
// the seven frames of an all-0xFF WriteDataByIdentifier 5 ms apart.
//
// stop() turns the sending switch off: a wait under way ends at once and
// nothing more is sent until start().

#include "adapters/AdapterResult.h"
#include "uds/HistogramData.h"
#include "uds/UdsTimers.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class CANClient;
class UdsExchange;
class UdsPort;
class UdsTimer;
struct UdsRequest;
struct UdsResult;

class HistogramSession {
public:
    struct Timing {
        std::chrono::milliseconds readSleep = UdsTimers::Histograms::READ_SLEEP;
        std::chrono::milliseconds writeSleep = UdsTimers::Histograms::WRITE_SLEEP;
        std::chrono::milliseconds respondTimeout = UdsTimers::Histograms::RESPOND_TIMEOUT;
        std::chrono::milliseconds pendingTimeout = UdsTimers::Histograms::PENDING_TIMEOUT;
        // After a first frame that came after the flow control: how long to
        // wait for a consecutive frame before sending the flow control again.
        std::chrono::milliseconds flowControlGrace = UdsTimers::Histograms::FLOW_CONTROL_GRACE;
    };

    struct ReadOutcome {
        enum class Kind {
            NoTarget,
            Complete,
            Refused,
            Partial,
            NoReply,
            NotSent,
            Stopped
        } kind
            = Kind::NoTarget;
        QByteArray record; // Complete: the data record
        int nrc = 0; // Refused
        int received = 0; // Partial: bytes of the record that came
        quint8 target = 0;
        AdapterResult sent = AdapterResult::success(); // NotSent: the adapter's result
        QString sendError; // NotSent: its text
    };
    struct ResetOutcome {
        enum class Kind { NoTarget, Accepted, Refused, NoReply, NotSent, Stopped } kind = Kind::NoTarget;
        int nrc = 0;
        AdapterResult sent = AdapterResult::success(); // NotSent: the adapter's result
        QString sendError; // NotSent: its text
    };

    HistogramSession(CANClient& client, std::vector<quint8> targets);
    HistogramSession(CANClient& client, std::vector<quint8> targets, Timing timing);
    // Over another port and clock (tests: a fake bus).
    HistogramSession(UdsPort& port, UdsTimer& timer, std::vector<quint8> targets, Timing timing);
    ~HistogramSession();

    const std::vector<quint8>& targets() const { return m_targets; }

    // Reads `did` from every target in turn; the outcome of the last target
    // that gave a complete or refused reply, else of the last one tried.
    ReadOutcome read(int did);
    // Resets the histogram whose value record is `did` on every target.
    ResetOutcome reset(int did);

    void start() { m_sending.store(true); }
    void stop();
    bool sending() const { return m_sending.load(); }

private:
    ReadOutcome readFrom(quint8 target, int did);
    ResetOutcome resetOn(quint8 target, int did);
    // One exchange with `target`, stoppable by stop().
    std::vector<UdsResult> exchange(UdsRequest request, quint8 target);

    std::unique_ptr<UdsPort> m_ownPort; // over the client
    UdsPort& m_port;
    UdsTimer& m_timer;
    const std::vector<quint8> m_targets;
    const Timing m_timing;
    std::atomic<bool> m_sending { false };
    std::mutex m_lock; // m_exchanges
    std::vector<UdsExchange*> m_exchanges; // under way, for stop()
};
