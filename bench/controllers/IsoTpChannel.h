#pragma once

// ISO 15765-2 segmentation of UDS messages between one controller and one
// peer (normal fixed addressing on J1939: the frames' data carry the
// protocol control information in their first byte). Receives single frames
// and first frame + consecutive frames, answering a first frame with flow
// control; sends single frames or a first frame followed by consecutive
// frames paced by the peer's flow control (block size, separation time).
// Every frame goes out as eight bytes, padded.
//
// Single-threaded: the owner feeds frames and the time; nothing here sleeps.

#include "J1939.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct IsoTpTiming {
    std::chrono::milliseconds N_Bs { 1000 }; // sender: from a first frame or a block's end to flow control
    std::chrono::milliseconds N_Cr { 1000 }; // receiver: between consecutive frames
    uint8_t blockSize = 0; // asked in our flow control; 0: all at once
    uint8_t stMin = 0; // asked in our flow control (ms, or 0xF1-0xF9 for 100-900 us)
    uint8_t padding = 0xAA; // fills our frames to eight bytes
};

constexpr std::size_t kIsoTpMaxSize = 4095;

// Frame types, the high nibble of the first byte.
enum class IsoTpFrame : uint8_t { Single = 0x0, First = 0x1, Consecutive = 0x2, FlowControl = 0x3 };
enum class FlowStatus : uint8_t { ContinueToSend = 0, Wait = 1, Overflow = 2 };

// The separation time a flow control's STmin byte asks for.
std::chrono::microseconds separationTime(uint8_t stMin);

class IsoTpChannel {
public:
    using SendData = std::function<void(const Bytes& eightBytes)>;
    // `functional`: the message came functionally addressed (a single frame).
    using Deliver = std::function<void(const Bytes& payload, bool functional)>;

    IsoTpChannel(IsoTpTiming timing, SendData send, Deliver deliver);

    // The data of one frame from the peer. Functionally addressed requests
    // can only be single frames; anything else is ignored. A functional
    // single frame is answered without touching a physical reception in
    // progress. `sentAt`: when the peer sent the frame (its bus stamp).
    void onFrame(const uint8_t* data, std::size_t size, bool functional, Clock::time_point now,
        std::optional<Clock::time_point> sentAt = std::nullopt);

    // When the message delivered last began: its single or first frame's
    // send stamp (the time it came when it had none).
    Clock::time_point lastMessageStart() const { return messageStart; }

    // Consecutive frames that came closer to the one before than the
    // separation time our flow control asked for.
    int separationShortfall() const { return separationShortfalls; }

    // Sends 1 to 4095 bytes. False when the size is out of range or, for a
    // segmented message, a segmented send is still running; a single frame
    // asked for meanwhile goes out when that send ends.
    bool send(const Bytes& payload, Clock::time_point now);

    void poll(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const;
    void clear();
    // The byte that fills this channel's frames from now on.
    void setPadding(uint8_t padding) { timing.padding = padding; }
    bool sending() const { return tx.active; }
    // The next segmented send stops after this many consecutive frames, as
    // a reply that breaks off.
    void cutNextSendAfter(std::size_t consecutiveFrames) { cutAfter = consecutiveFrames; }

private:
    void sendFrame(Bytes data);
    void endTx(); // the segmented send is over: the single frames held back go
    void sendDueConsecutive(Clock::time_point now);

    IsoTpTiming timing;
    std::optional<std::size_t> cutAfter;
    SendData sendData;
    Deliver deliver;

    struct Tx {
        bool active = false;
        bool awaitingFlow = false;
        Bytes payload;
        std::size_t offset = 0;
        uint8_t sequence = 1;
        unsigned blockLeft = 0; // consecutive frames left in this block; 0: unlimited
        uint8_t blockSize = 0;
        std::chrono::microseconds gap { 0 };
        Clock::time_point deadline; // next frame due, or flow control due
        std::optional<std::size_t> cutAfter; // consecutive frames before the send breaks off
        std::size_t sentConsecutive = 0;
    } tx;

    struct Rx {
        bool active = false;
        Bytes payload;
        std::size_t size = 0;
        uint8_t sequence = 1;
        unsigned blockCount = 0;
        Clock::time_point deadline;
        Clock::time_point start; // the first frame's send stamp
        std::optional<Clock::time_point> lastConsecutive; // its send stamp
    } rx;
    Clock::time_point messageStart;
    int separationShortfalls = 0;
    std::vector<Bytes> queuedSingles; // asked for during a segmented send
};

} // namespace bench
