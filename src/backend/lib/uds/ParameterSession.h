#pragma once

// The bus side of the calibratable parameters: one ReadDataByIdentifier or
// WriteDataByIdentifier of one data identifier on a set of targets, on the
// calling (worker) thread, one exchange at a time per session (a negative
// reply names no identifier, so only one request may be waiting).
//
// Number and boolean DIDs: the request is one single frame to each target
// in turn (a pause between them), then the first decisive reply from any of
// them ends the wait, which runs from the last send. The text DID (0x2000): per target, the read sends its
// flow control 18 ms after the request without waiting for the first frame,
// and again when the first frame comes after it and no consecutive frame
// follows; the 19-byte reply is collected in sequence and decoded whole.
// The text write sends its first frame and its consecutive frames as the
// controller's flow control allows: a block per flow control, each frame
// the flow control's STmin after the one before.
//
// Replies are taken from the addresses the request went to, of the request's
// service and identifier (positive), or of the request's service (negative;
// a response pending, 0x78, keeps the wait going for the final reply without
// sending the request again); a positive reply of the other parameter
// service for the identifier is "Unknown positive response".
//
// stop() ends a wait under way at once; nothing is sent until start().

#include "adapters/AdapterResult.h"
#include "uds/UdsTimers.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CANClient;
class UdsExchange;
struct UdsRequest;

class ParameterSession {
public:
    struct Timing {
        std::chrono::milliseconds readTimeout = UdsTimers::Parameters::READ_TIMEOUT;
        std::chrono::milliseconds writeTimeout = UdsTimers::Parameters::WRITE_TIMEOUT;
        std::chrono::milliseconds textReadTimeout = UdsTimers::Parameters::TEXT_READ_TIMEOUT;
        std::chrono::milliseconds readSleep = UdsTimers::Parameters::READ_SLEEP;
        std::chrono::microseconds writeSleep = UdsTimers::Parameters::WRITE_SLEEP;
        std::chrono::milliseconds flowControlGrace = UdsTimers::Parameters::FLOW_CONTROL_GRACE;
    };

    struct Request {
        int kind = 1; // NUMBER, BOOLEAN or DM19
        quint16 did = 0;
        int size = 0; // bytes
    };

    struct Outcome {
        enum class Kind {
            Positive,
            Negative,
            UnknownPositive,
            TimeOut,
            NotSent,
            NoTarget,
            Stopped
        } kind
            = Kind::TimeOut;
        QByteArray value; // Positive read: the value bytes
        int nrc = 0; // Negative
        AdapterResult sent = AdapterResult::success(); // NotSent: the adapter's result
        QString sendError; // NotSent: its text (or why nothing could be sent)
        quint8 source = 0; // who answered

        // The status text a line shows: "NO ERRORS", the response code's
        // text, "Unknown positive response", "TIME OUT" or the adapter's text.
        QString text() const;
    };

    explicit ParameterSession(CANClient& client);
    ParameterSession(CANClient& client, Timing timing);

    const Timing& timing() const { return m_timing; }

    // `timeout`: the wait for the reply, the kind's own when not given.
    Outcome read(const Request& request, const std::vector<quint8>& targets,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // `value`: exactly the request's size (16 bytes for the text DID).
    Outcome write(const Request& request, const QByteArray& value, const std::vector<quint8>& targets,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    void start() { m_sending.store(true); }
    void stop();
    bool sending() const { return m_sending.load(); }

    // The frames of a request (for tests and the initial read): the single
    // frame of a read, the frames of a write.
    static QByteArray readFrame(quint16 did);
    static std::vector<QByteArray> writeFrames(const Request& request, const QByteArray& value);
    static QByteArray textFlowControl();

private:
    static UdsRequest requestOf(const Request& request, quint8 sid, const QByteArray& value = {});
    // One exchange, stoppable by stop(); its outcome as the lines take it.
    Outcome exchange(UdsRequest request, const std::vector<quint8>& targets);

    CANClient& m_client;
    const Timing m_timing;
    std::atomic<bool> m_sending { true };
    std::mutex m_exchangeLock; // one exchange at a time
    std::mutex m_lock; // m_current
    UdsExchange* m_current = nullptr;
};
