#pragma once

// Constants shared by the decoding and command functions.

#include <QString>
#include <QtGlobal>

#include <array>

// The no-value marker, the negative of 0xDEADBEEF. It does not fit in 32
// bits: it travels as a double (in which it is exact) on real-valued
// signals and never on integer ones. Receivers compare against it exactly.
inline constexpr qint64 DEFAULT_VALUE_CODE_INT64 = -qint64(0xDEADBEEFLL);
inline constexpr double DEFAULT_VALUE_CODE = double(DEFAULT_VALUE_CODE_INT64);
static_assert(DEFAULT_VALUE_CODE == -3735928559.0, "the marker is exact as a double");

// Sources from which the BTMS dashboard accepts its messages (0xFE included).
inline constexpr std::array<quint8, 4> BTMS_SOURCE_ADDRESSES = { 0xBC, 0x98, 0xFE, 0x19 };

// Padding byte of UDS request frames up to eight bytes.
inline constexpr char REQUEST_STUFF_BYTES = 0x55;

// Percent per bit of the BTMS manual command's fan byte and pump byte.
inline constexpr double FAN_PWM_FACTOR = 0.5;
inline constexpr double PUMP_SPEED_FACTOR = 0.5;

// Put in front of the unit letters "C" and "F".
inline const QString DEGREE_SYMBOL = QString(QChar(0x00B0));

#include <optional>

// J1939 fields of a 29-bit identifier.
struct J1939Id {
    quint8 priority = 0;
    // Parameter group with its data-page bits (18 bits). PDU1: low byte 0.
    quint32 pgn = 0;
    quint8 source = 0;
    // PDU1: the destination; PDU2: 0xFF (the identifier carries none).
    quint8 destination = 0xFF;
};

// The 29-bit identifier of a J1939 frame: priority in bits 28-26, the data
// page bits, PDU format, PDU specific (the destination for PDU1, the group
// extension for PDU2) and the source. A PDU1 group may come with its low
// byte 0 or already holding `da`: both give the same identifier. Nothing
// when a field is out of range (priority above 7, group above 0x3FFFF,
// address above 255): no frame may leave with a substitute identifier.
std::optional<quint32> generate_29_bit_id(int pri, qint64 pgn, int sa, int da = 0);

struct CanFrame;

// One J1939 message as a raw CAN frame for the Kvaser and Vector paths. A
// data length that differs from `size` is logged ("In <adapter> tx: ...")
// and the data's own length is sent; nothing (logged) when a field has no
// identifier or more than eight bytes are given.
std::optional<CanFrame> j1939Frame(
    const QString& adapter, quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size);

// The fields of a received identifier. PDU1 groups come with their low byte
// cleared and the destination apart; the data-page bits stay in the group.
J1939Id decode_29_bit_id(quint32 can_id);
