#pragma once

// The initial read of the calibratable parameters: every DID of the master
// list, in order, once, on the given targets (a copy taken at the start).
//
// A try of a plain DID sends the request to every target and waits up to
// 18 ms for a reply that names the DID (a late reply to an earlier try of
// the same DID counts); a try of the text DID runs its multi-frame read per
// target. A DID gets at most four tries. A refusal "Request Out Of Range"
// or "General Reject" drops the DID; any other refusal keeps its default
// and is not tried again. A refusal that may belong to another DID whose
// request went unanswered less than the line's read time-out ago (a refusal
// names no DID) drops nothing: the read lets late replies go by and asks
// the DID once more, waiting the line's time-out.
// The whole read ends after its current try once 8 s have passed ("Query
// data timeout"), or when stopped.
//
// The result: the master list without the dropped DIDs, each record with
// "Value" set: the value read (scaled as the codecs say), or the default (on
// for booleans, 0 otherwise, the text DID included) marked as not read.

#include "uds/DIDParameterData.h"
#include "uds/ParameterSession.h"
#include "uds/UdsTimers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class CANClient;

class InitialMessageProcessor {
public:
    struct Timing {
        std::chrono::milliseconds plainTry = UdsTimers::Parameters::READ_SLEEP;
        // The text read's wait: its flow control goes 18 ms after the
        // request, again 30 ms after a first frame that came later, and the
        // two consecutive frames follow 20 ms apart.
        std::chrono::milliseconds textTry = UdsTimers::Parameters::TEXT_READ_TIMEOUT;
        std::chrono::milliseconds wholeProcess = UdsTimers::Parameters::INITIAL_PROCESS_TIMEOUT;
        int tries = 4;
        ParameterSession::Timing session;
    };

    struct Result {
        DIDTable table;
        bool timedOut = false;
        bool stopped = false;
        int requests = 0; // tries sent
    };

    InitialMessageProcessor(CANClient& client, DIDTable masterList, std::vector<quint8> targets);
    InitialMessageProcessor(
        CANClient& client, DIDTable masterList, std::vector<quint8> targets, Timing timing);

    // The whole read, on the calling (worker) thread.
    Result processReceivedData();
    // Any thread: the read ends after its current exchange.
    void force_to_stop();

    static inline const QString TIMEOUT_TEXT = QStringLiteral("Query data timeout");
    static inline const QString NOT_READ = QStringLiteral("Not read");
    static inline const QString SEND_ERROR = QStringLiteral("Send error");

private:
    const DIDTable m_masterList;
    const std::vector<quint8> m_targets;
    const Timing m_timing;
    ParameterSession m_session;
    std::atomic<bool> force_stop { false };
};
