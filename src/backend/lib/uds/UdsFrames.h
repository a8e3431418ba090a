#pragma once

// ISO 15765-2 frames and ISO 14229-1 replies as the UDS tools see them.
//
// The tools build the frames of their requests themselves, eight data bytes
// per J1939 message, and read the frames of the replies one at a time. The
// functions here are pure: they build frames, read frames, decode reply
// payloads and give the texts that tools show. Sending and waiting are in
// UdsLink.h.
//
// Frame forms (byte 0 is the protocol control information):
//   single       0L  payload (L = 1..7), padded
//   first        1H LL + six payload bytes (H LL: 12-bit total length)
//   consecutive  2N  + seven payload bytes (N = 1..15, 0, 1, ...), the last padded
//   flow control 3S BS ST (S: 0 continue, 1 wait, 2 overflow), padded

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "efan/FunctionHelpers.h"

#include <chrono>
#include <optional>
#include <vector>

// Padding of the tools' requests (REQUEST_STUFF_BYTES, FunctionHelpers.h),
// of the controllers' replies in the application and in the programming
// session.
inline constexpr char RESPONSE_STUFF_BYTES = char(0xAA);
inline constexpr char RESPONSE_STUFF_BYTES_FLASHING = 0x00;

// The length of every frame the tools send.
inline constexpr int UDS_FRAME_LENGTH = 8;
// The longest payload a first frame can announce.
inline constexpr int ISO_TP_MAX_LENGTH = 4095;

// UDS service identifiers and the negative-reply marker.
namespace UdsService {
inline constexpr quint8 DiagnosticSessionControl = 0x10;
inline constexpr quint8 ECUReset = 0x11;
inline constexpr quint8 ReadDataByIdentifier = 0x22;
inline constexpr quint8 SecurityAccess = 0x27;
inline constexpr quint8 WriteDataByIdentifier = 0x2E;
inline constexpr quint8 RoutineControl = 0x31;
inline constexpr quint8 RequestDownload = 0x34;
inline constexpr quint8 TransferData = 0x36;
inline constexpr quint8 RequestTransferExit = 0x37;
inline constexpr quint8 TesterPresent = 0x3E;
inline constexpr quint8 NegativeResponse = 0x7F;
inline constexpr quint8 PositiveOffset = 0x40;
} // namespace UdsService

// Negative response codes the tools act on.
inline constexpr quint8 NRC_RESPONSE_PENDING = 0x78;

// Returns msg with `stuff` bytes appended until it is LENGTH bytes long; a
// msg of LENGTH bytes or more is returned unchanged.
QByteArray fill_bytes(QByteArray msg, int LENGTH = UDS_FRAME_LENGTH, char stuff = REQUEST_STUFF_BYTES);

// The ISO 14229-1 text of a negative response code (0 to 255).
QString responseCodeText(int nrc);

// Bytes as a Python bytes literal: b'...' with printable ASCII as itself,
// \\ and the quote escaped, \t \n \r, every other byte \xhh; double quotes
// when the bytes hold a single quote and no double quote.
QString byteString(const QByteArray& bytes);

namespace IsoTp {

enum class FrameType { Single, First, Consecutive, FlowControl, Invalid };
enum class FlowStatus : quint8 { ContinueToSend = 0, Wait = 1, Overflow = 2 };

// The kind of a frame by its first byte's high nibble; Invalid for an
// empty frame or a nibble above 3.
FrameType frameType(const QByteArray& frame);

// Byte 0 of the n-th consecutive frame of a message (n = 1, 2, ...):
// 0x21 .. 0x2F, 0x20, 0x21, ...
quint8 consecutiveByte(int n);

// A single frame of 1 to 7 payload bytes, padded to eight; nothing for
// another length.
std::optional<QByteArray> singleFrame(const QByteArray& payload, char pad = REQUEST_STUFF_BYTES);

// The frames of a payload of 1 to 4095 bytes: one single frame up to seven
// bytes, else a first frame and consecutive frames, the last padded.
// Empty for a payload out of range.
std::vector<QByteArray> segment(const QByteArray& payload, char pad = REQUEST_STUFF_BYTES);

// A flow control frame.
QByteArray flowControlFrame(quint8 blockSize, quint8 stMin, char pad = REQUEST_STUFF_BYTES,
    FlowStatus status = FlowStatus::ContinueToSend);

struct FlowControl {
    FlowStatus status = FlowStatus::ContinueToSend;
    quint8 blockSize = 0; // 0: no limit
    std::chrono::microseconds separation { 0 };
};
// Reads a flow control frame; nothing for another frame, a short one or a
// reserved flow status.
std::optional<FlowControl> parseFlowControl(const QByteArray& frame);
// The separation time an STmin byte asks for: 0-127 ms, 0xF1-0xF9 100-900
// us; a reserved value asks for the longest, 127 ms.
std::chrono::microseconds separationTime(quint8 stMin);

// The payload of a single frame: the bytes after byte 0, cut to the length
// in byte 0. Nothing when the frame is no single frame or shorter than its
// length says (the reason in `error`).
std::optional<QByteArray> singleFramePayload(const QByteArray& frame, QString* error = nullptr);

// Sends the consecutive frames of a segmented request as the receiver's
// flow controls allow.
//
// The paced form keeps the schedule on a clock the caller passes in: after
// the first frame the sender waits for a flow control; "continue to send"
// releases one block (all remaining frames when its block size is 0), whose
// frames fall due one separation time (STmin) apart, the first at once
// unless the separation since the last consecutive frame has not passed;
// after the last frame of a block it waits for the next flow control.
// "Wait" keeps it waiting, "overflow" ends the send. A flow control that
// comes while none is awaited (a repeated one, one during a block) is
// ignored, so a block never runs into the next.
//
//   IsoTp::ConsecutiveSender s(IsoTp::segment(payload));
//   send(s.firstFrame()); s.firstFrameSent(now());
//   on a flow control:      s.takeFlowControl(*fc, now());
//   when s.nextDue() <= now(): send(*s.takeDue(now())); s.frameSent(now());
//
// The unpaced form (onFlowControl) hands over a whole block per flow
// control and leaves the separation to the caller.
class ConsecutiveSender {
public:
    using Clock = std::chrono::steady_clock;

    // `frames` as segment() gives them (first frame first).
    explicit ConsecutiveSender(std::vector<QByteArray> frames);
    ~ConsecutiveSender(); // wipes its own copy of the frames it still holds
    ConsecutiveSender(const ConsecutiveSender&) = default;
    ConsecutiveSender& operator=(const ConsecutiveSender&) = default;
    ConsecutiveSender(ConsecutiveSender&&) = default;
    ConsecutiveSender& operator=(ConsecutiveSender&&) = default;
    const QByteArray& firstFrame() const { return m_frames.front(); }
    // The frames the flow control releases (none for Wait, and none once
    // everything is sent or after an Overflow, which ends the send).
    std::vector<QByteArray> onFlowControl(const FlowControl& fc);
    std::chrono::microseconds separation() const { return m_separation; }
    bool finished() const { return m_next >= m_frames.size(); }
    bool aborted() const { return m_aborted; }

    // Paced form. The first frame went out at `at`: a flow control is awaited.
    void firstFrameSent(Clock::time_point at);
    // True while the sender waits for a flow control.
    bool awaitingFlowControl() const { return m_awaiting && !m_aborted && !finished(); }
    // A flow control from the receiver at `at`. False when it was ignored
    // (none awaited, or the send has ended).
    bool takeFlowControl(const FlowControl& fc, Clock::time_point at);
    // When the next consecutive frame is due; nothing while a flow control
    // is awaited and once the send has ended.
    std::optional<Clock::time_point> nextDue() const;
    // The next consecutive frame when it is due at `now`, else nothing.
    std::optional<QByteArray> takeDue(Clock::time_point now);
    // The frame takeDue gave went out at `at` (after the adapter took it):
    // the separation to the next frame counts from here.
    void frameSent(Clock::time_point at);
    // Frames left in the current block (0 while a flow control is awaited).
    std::size_t blockLeft() const { return m_blockLeft; }

private:
    std::vector<QByteArray> m_frames;
    std::size_t m_next = 1;
    std::chrono::microseconds m_separation { 0 };
    bool m_aborted = false;
    // Paced form.
    bool m_awaiting = false;
    std::size_t m_blockLeft = 0;
    bool m_unlimited = false; // block size 0: the rest in one block
    std::optional<Clock::time_point> m_lastSent; // the last consecutive frame
    Clock::time_point m_released {}; // when the current block was released
};

// Collects one segmented message from one sender: a first frame, then
// consecutive frames in sequence. A frame out of sequence or a new first
// frame starts over.
class Reassembler {
public:
    enum class Result { Ignored, Started, Progress, Complete, SequenceError };
    Result onFrame(const QByteArray& frame);
    // The whole payload once Complete.
    const QByteArray& payload() const { return m_payload; }
    bool inProgress() const { return m_expected > 0 && m_payload.size() < m_expected; }
    int expectedLength() const { return m_expected; }
    // Forgets the message (and wipes its bytes).
    void clear();

private:
    QByteArray m_payload;
    int m_expected = 0;
    int m_nextSequence = 1;
};

// When to send the flow control for a multi-frame reply that a tool
// requests: at a fixed time after the request without waiting for the
// controller's first frame, and also when the first frame arrives, since a
// controller may ignore a flow control that came before its first frame.
// Once a consecutive frame shows that a flow control was taken, none more.
class BlindFlowControl {
public:
    // The fixed time has come: true when the flow control is to go now.
    bool onFixedTime();
    // The first frame arrived: SendNow (no flow control went out yet),
    // CheckLater (one went out before it: call onCheck after a short grace)
    // or Nothing.
    enum class Action { Nothing, SendNow, CheckLater };
    Action onFirstFrame();
    // A consecutive frame arrived: a flow control was taken.
    void onConsecutive() { m_taken = true; }
    // The grace after CheckLater is over: true when the flow control is to
    // go once more (no consecutive frame came).
    bool onCheck();

private:
    bool m_sent = false;
    bool m_sentAfterFirst = false;
    bool m_firstSeen = false;
    bool m_taken = false;
};

} // namespace IsoTp

// A reply payload decoded by its service identifier (first byte):
//   0x50 session, P2server_max, P2*server_max    0x51 sub-function
//   0x62 identifier, record                      0x67 sub-function, seed
//   0x6E identifier                              0x71 sub-function, routine, data
//   0x74 length format, max block length         0x76 block counter, data
//   0x77 data                                    0x7E sub-function
//   anything else, 0x7F included: the service identifier alone.
struct UdsReply {
    quint8 sid = 0;
    std::optional<quint8> subFunction; // also 0x74's length format and 0x76's counter
    std::optional<quint16> did; // 0x62, 0x6E; 0x71's routine identifier
    QByteArray data;

    // 0x50: the two timing fields.
    quint16 p2ServerMax() const;
    quint16 p2StarServerMax() const;

    // Decodes a payload; nothing (with the reason) when it is empty or too
    // short for its service.
    static std::optional<UdsReply> decode(const QByteArray& payload, QString* error = nullptr);
};

// What a reply payload means for a request of service `requestSid`.
struct UdsOutcome {
    enum class Kind {
        Positive, // the request's positive reply
        Negative, // 7F SID NRC, NRC other than 0x78
        Pending, // 7F SID 78
        WrongService, // a positive reply of another service, or a negative one for another
        Truncated, // too short to be read
    } kind
        = Kind::Truncated;
    quint8 nrc = 0; // Negative and Pending
    std::optional<UdsReply> reply; // Positive and WrongService
    QString error; // Truncated

    // The text a tool shows: the NRC's text for Negative and Pending.
    QString text() const;
};
UdsOutcome classifyReply(const QByteArray& payload, quint8 requestSid);
// Whether a reply payload answers a request of service `requestSid`: its
// positive reply identifier (readable or not) or a negative reply naming it
// (also one too short for its code).
bool answersService(const QByteArray& payload, quint8 requestSid);
