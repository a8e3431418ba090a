#pragma once

// J1939 transport-protocol reassembly for adapters that hand the program raw
// frames (Kvaser, Vector). Ordinary frames pass straight through; TP.CM and
// TP.DT frames are swallowed and a whole message comes out when a BAM or RTS
// transfer completes. For an RTS addressed to the tool, the handler plays
// the receiver: it invites the packets with CTS frames (honouring the
// sender's packets-per-CTS limit) and acknowledges the last one with EoMA.

#include "J1939Message.h"

#include <QByteArray>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace J1939Tp {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr quint32 kTpCmPgn = 0xEC00;
constexpr quint32 kTpDtPgn = 0xEB00;
constexpr quint8 kRts = 0x10;
constexpr quint8 kCts = 0x11;
constexpr quint8 kEoma = 0x13;
constexpr quint8 kBam = 0x20;
constexpr quint8 kAbort = 0xFF;
constexpr int kMinSize = 9;
constexpr int kMaxSize = 1785;

// Time-outs of the data link layer.
constexpr Duration Tr = 200ms; // response time
constexpr Duration Th = 500ms; // hold time
constexpr Duration T1 = 750ms; // between data packets
constexpr Duration T2 = 1250ms; // after a CTS, until its first packet
constexpr Duration T3 = 1250ms; // after the last packet, until CTS or EoMA
constexpr Duration T4 = 1050ms; // after a hold CTS

// Packets needed for `size` bytes, seven a packet.
constexpr int packetCount(int size)
{
    return (size + 6) / 7;
}

} // namespace J1939Tp

// One transfer in progress.
struct LongMessage {
    quint32 pgn = 0;
    quint8 pri = 0;
    quint8 sa = 0;
    quint8 da = 0;
    QByteArray data;
    quint16 size = 0;
    quint8 total_num = 0;
    quint8 curr_num = 0;
    bool if_BAM = false;
    // The sender's limit of packets per CTS (0xFF: none) and the last packet
    // that the latest CTS invited.
    quint8 max_per_cts = 0xFF;
    quint8 window_end = 0;
    std::chrono::steady_clock::time_point deadline;
};

class LongMessageHandler {
public:
    // One frame to put on the bus: parameter group, priority, source,
    // destination, data.
    using Sender = std::function<void(quint32 pgn, quint8 pri, quint8 sa, quint8 da, const QByteArray& data)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int MAX_QUEUE_LENGTH = 10;

    explicit LongMessageHandler(Sender sender = {}, Clock clock = {});

    void setSender(Sender sender);

    // Handles one received frame. Returns (true, message) for an ordinary
    // frame and for a completed transfer, (false, empty) otherwise.
    std::pair<bool, J1939Message> assemble(
        quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& data);

    // Transfers in progress (for tests and diagnostics).
    int pendingTransfers() const;

private:
    struct Answer {
        quint32 pgn;
        quint8 pri;
        quint8 sa;
        quint8 da;
        QByteArray data;
    };

    void openLocked(quint8 pri, quint8 sa, quint8 da, const QByteArray& data, std::vector<Answer>& answers);
    void abortLocked(quint8 sa, quint8 da, const QByteArray& data);
    bool fileLocked(quint8 pri, quint8 sa, quint8 da, const QByteArray& data, J1939Message& done,
        std::vector<Answer>& answers);
    void expireLocked(std::chrono::steady_clock::time_point now);
    static Answer ctsFor(const LongMessage& m, quint8 next, quint8 count);
    void send(const std::vector<Answer>& answers);

    Sender sender_;
    Clock clock_;
    mutable std::mutex lock;
    std::deque<LongMessage> queue; // oldest first; guarded by `lock`
};
