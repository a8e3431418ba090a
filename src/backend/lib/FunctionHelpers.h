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
inline constexpr std::array<quint8, 4> BTMS_SOURCE_ADDRESSES = {0xBC, 0x98, 0xFE, 0x19};

// Padding byte of UDS request frames up to eight bytes.
inline constexpr char REQUEST_STUFF_BYTES = 0x55;

// Percent per bit of the BTMS manual command's fan byte and pump byte.
inline constexpr double FAN_PWM_FACTOR = 0.5;
inline constexpr double PUMP_SPEED_FACTOR = 0.5;

// Put in front of the unit letters "C" and "F".
inline const QString DEGREE_SYMBOL = QString(QChar(0x00B0));
