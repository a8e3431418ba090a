#pragma once

// The RP1210C J1939 message layouts, protocol text and command data, as pure
// functions.
//
// Send layout: parameter group number in 3 bytes, least significant first;
// one byte with the priority in bits 0-2 and the how-to-send bit in bit 7
// (0 RTS/CTS, 1 BAM); source address; destination address; 0 to 1785 data
// bytes. For a PDU1 group (PDU format below 0xF0) the low byte of the group
// is sent as 0 and the destination byte addresses the message, so a group
// given with the destination in its low byte (0xDA4E) and one given with 0
// there (0xDA00) give the same message. The driver packs messages of more
// than 8 bytes into transport-protocol transfers itself.
//
// Read layout: a 4-byte time stamp, most significant byte first, then the
// send layout (the how-to-send bit is not used on reads).

#include "J1939Message.h"
#include "RP1210Api.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace RP1210 {

constexpr int kTimestampBytes = 4;
constexpr int kJ1939HeaderBytes = 6;
// The transmit buffer size asked for at connect.
constexpr long kClientBufferBytes = 8000;
// The receive buffer size asked for at connect: 1 MiB holds some 58,000
// messages of 8 data bytes (18 bytes each as read), nearly 8 s of a
// saturated 1 Mbit/s bus (7,600 frames/s), so a host too busy to read for a
// while loses nothing. (8000 bytes held 444 messages, 58 ms of such a bus.)
constexpr long kClientRxBufferBytes = 1L << 20;
// A read buffer that holds the longest J1939 message with its header and time stamp.
constexpr int kReadBufferBytes = 2048;
static_assert(kReadBufferBytes >= kTimestampBytes + kJ1939HeaderBytes + rp1210::kMaxJ1939Data,
    "the read buffer must hold the longest J1939 message");

constexpr quint32 kMaxPgn = 0x3FFFF;

enum class HowToSend { RtsCts, Bam };

// The send layout, or nothing (with the reason in `error`) when a field is
// out of range: priority above 7, a group above 0x3FFFF, an address above
// 255 or below 0, more than 1785 data bytes.
std::optional<QByteArray> toJ1939Message(quint32 pgn, int priority, int source, int destination,
    const QByteArray& data, HowToSend how = HowToSend::RtsCts, QString* error = nullptr);

// One message as ReadMessage delivers it.
struct J1939Read {
    quint32 timestamp = 0;
    quint32 pgn = 0; // as the driver gave it (PDU1: low byte 0)
    quint8 priority = 0;
    quint8 source = 0;
    quint8 destination = 0;
    QByteArray data;
};

// The read layout; nothing when it is shorter than time stamp and header.
std::optional<J1939Read> parseJ1939Read(const QByteArray& bytes);

// The program's record of a read message (PDU1: the destination in the
// group's low byte; PDU2: destination 0xFF).
J1939Message toRecord(const J1939Read& read);
// The record straight from the read layout, with no copy on the way;
// nothing when it is shorter than time stamp and header.
std::optional<J1939Message> recordFromRead(const char* bytes, int size);

// "J1939:Baud=<baud>", followed by ",Channel=<channel>" when a channel is given.
QString getJ1939ProtocolString(const QString& baud, const QString& channel = QString());

// The 10 bytes of the protect-address command: the address, the 8-byte NAME
// as it goes on the bus, then "block until done" or "return before
// completion". Nothing when `name` is not 8 bytes.
std::optional<QByteArray> protectJ1939AddressData(quint8 address, const QByteArray& name, bool blocking);

// The 2 bytes of the block-timeout command: two factors whose product is
// the time-out in milliseconds (at least `milliseconds`, at most 255 x 255);
// 0 or less gives 0 and 0, an endless wait.
QByteArray blockTimeoutData(int milliseconds);

// The standard's name of an error code, or empty.
QString errorName(int code);

// The text of a result code: "NO_ERRORS" for an integer 0 to 127; the name
// of an error code (positive, or negated as reads return it); otherwise the
// number as text. Fractional and other negative codes are never "NO_ERRORS".
QString translateErrorCode(double code);

} // namespace RP1210
