#pragma once

// The bench's side of the J1939 transport protocol (SAE J1939-21): sends
// messages of 9 to 1785 bytes as a broadcast announce (BAM) or as a
// request-to-send transfer that follows the receiver's clear-to-send windows,
// and receives both forms, inviting RTS transfers addressed to it window by
// window. Every session has one deadline: the time its next packet is due or
// the time its peer must have answered; a peer that misses it ends the
// session (an RTS/CTS session with an abort frame, a BAM silently).
//
// Single-threaded: the owner feeds frames and the time, and sends what the
// send function is given. Nothing here sleeps.

#include "J1939.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace bench {

using Clock = std::chrono::steady_clock;

// The timers of SAE J1939-21, and the pacing of sent packets.
struct TransportTiming {
    std::chrono::milliseconds Tr { 200 }; // a node's response time
    std::chrono::milliseconds Th { 500 }; // a receiver's hold: between repeated CTS(0)
    std::chrono::milliseconds T1 { 750 }; // receiver: between two data packets of a window
    std::chrono::milliseconds T2 { 1250 }; // receiver: from its CTS to the first data packet
    std::chrono::milliseconds T3 { 1250 }; // sender: from its RTS or a window's last packet to CTS or EoMA
    std::chrono::milliseconds T4 { 1050 }; // sender: from a CTS(0) to the next CTS
    std::chrono::milliseconds bamPacketGap { 50 }; // between BAM packets (50 to 200 ms on a real bus)
    std::chrono::milliseconds packetGap { 0 }; // between the packets of a CTS window
    uint8_t packetsPerCts = 0xFF; // offered in an RTS, invited at most by a CTS
};

constexpr uint8_t kTransportPriority = 7;

// Control bytes of TP.CM frames.
enum class TpControl : uint8_t { Rts = 0x10, Cts = 0x11, EndOfMsgAck = 0x13, Bam = 0x20, Abort = 0xFF };

// Connection-abort reasons.
enum class AbortReason : uint8_t {
    AlreadyInSession = 1,
    ResourcesNeeded = 2,
    Timeout = 3,
    CtsWhileSending = 4,
    RetransmitLimit = 5,
    UnexpectedPacket = 6,
    BadSequence = 7,
    DuplicateSequence = 8,
    TooLarge = 9,
    Other = 250,
};
const char* abortReasonText(AbortReason reason);

// A transfer broken on purpose (scripted faults).
enum class Corruption {
    None,
    SkipPacket, // packet 2 is never sent: the receiver cannot complete it
};

// How one sent or received transfer ended.
struct TransportOutcome {
    bool sent = false; // a transfer of ours, or one we received
    bool broadcast = false; // BAM
    bool completed = false;
    std::optional<AbortReason> reason; // set when aborted (by either side) or timed out
    Message message;
};

class TransportProtocol {
public:
    using SendFrame = std::function<void(const vbus::Frame&)>;
    using Deliver = std::function<void(const Message&)>;
    using Finished = std::function<void(const TransportOutcome&)>;

    TransportProtocol(uint8_t ownAddress, TransportTiming timing, SendFrame send, Deliver deliver);

    // Told about every transfer that ends, sent or received (optional).
    void setFinishedHandler(Finished handler) { finished = std::move(handler); }
    void setOwnAddress(uint8_t address) { own = address; }
    const TransportTiming& timing() const { return time; }

    // Queues a message of 9 to 1785 bytes: a BAM when `broadcast` (or when
    // its destination is global), else an RTS to its destination. A transfer
    // to a destination that has one running waits for it. False when the
    // size is out of range or too many wait.
    bool send(const Message& message, bool broadcast, Clock::time_point now,
        Corruption corruption = Corruption::None);

    // Takes TP.CM and TP.DT frames addressed to this node or to everyone;
    // false for every other frame, which the caller handles.
    bool onFrame(const vbus::Frame& frame, Clock::time_point now);

    // Sends what is due and ends sessions whose peer missed its deadline.
    void poll(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const;

    // Drops every session and queued transfer without a frame.
    void clear();

    bool idle() const { return outgoing.empty() && incoming.empty(); }

    static constexpr std::size_t kMaxWaiting = 16;

private:
    enum class Phase { Sending, AwaitCts, AwaitEndOfMsg, Held };

    struct Outgoing {
        Message message;
        bool broadcast = false;
        Corruption corruption = Corruption::None;
        // Packet numbers run to 255: wider than a byte, so that the count
        // past the last packet does not wrap to 0.
        unsigned total = 0;
        unsigned next = 1; // next packet to send
        unsigned windowEnd = 0; // last packet of the current window
        Phase phase = Phase::Sending;
        Clock::time_point deadline;
    };
    struct Incoming {
        Message message; // header fields; data collects the packets
        uint16_t size = 0;
        unsigned total = 0;
        unsigned next = 1; // the packet expected next
        unsigned windowEnd = 0; // last packet of the current window (RTS)
        bool broadcast = false;
        uint8_t maxPerCts = 0xFF;
        Clock::time_point deadline;
    };
    using InKey = std::pair<uint8_t, uint8_t>; // source, destination

    struct Waiting {
        Message message;
        bool broadcast;
        Corruption corruption;
    };

    void start(Waiting w, Clock::time_point now);
    void pump(uint8_t key, Outgoing& s, Clock::time_point now);
    void finishOutgoing(
        uint8_t key, bool completed, std::optional<AbortReason> reason, Clock::time_point now);
    void finishIncoming(const InKey& key, bool completed, std::optional<AbortReason> reason);
    void sendPacket(const Outgoing& s, uint8_t sequence);
    void sendCm(uint8_t destination, const Bytes& data);
    void sendAbort(uint8_t destination, uint32_t pgn, AbortReason reason);
    void sendCts(const Incoming& s);
    // Packets one CTS invites: the smaller of the sender's offer and ours.
    unsigned windowSize(const Incoming& s) const;
    void onControl(const IdFields& id, const uint8_t* data, uint8_t dlc, Clock::time_point now);
    void onData(const IdFields& id, const uint8_t* data, uint8_t dlc, Clock::time_point now);

    uint8_t own;
    TransportTiming time;
    SendFrame sendFrame;
    Deliver deliver;
    Finished finished;

    std::map<uint8_t, Outgoing> outgoing; // by destination, 0xFF for BAM
    std::map<uint8_t, std::deque<Waiting>> waiting; // by the same key
    std::map<InKey, Incoming> incoming;
};

} // namespace bench
