#pragma once

// The BTMS manual command frames: two eight-byte frames on PGN 0xB500, to
// destinations 1 and 2, from the tool's address; a field without command is
// all 0xFF.

#include <QByteArray>
#include <QtGlobal>

#include <limits>

inline constexpr int MANUAL_COMMAND_TX_PERIOD = 100; // ms
inline constexpr quint32 BTMS_COMMAND1_PGN = 0xB500;
inline constexpr quint32 BTMS_COMMAND2_PGN = 0xB500;
// The destinations of frame 1 and frame 2.
inline constexpr quint8 BTMS_COMMAND1_SA = 1;
inline constexpr quint8 BTMS_COMMAND2_SA = 2;
inline constexpr int BTMS_COMMAND_PRIORITY = 6;
// "No command" for a field.
inline constexpr double MANUAL_NO_COMMAND = -std::numeric_limits<double>::infinity();
// The largest heater power (W) or compressor speed (rpm) a command carries:
// the largest valid two-byte J1939 value; 65535 would read as no command.
inline constexpr double MANUAL_MAX_WORD_COMMAND = 64255;

// `bytes` bytes of `value`: all 0xFF for MANUAL_NO_COMMAND, else its
// integer part (toward zero), masked to the width, least significant first.
QByteArray float_to_byte_string(double value, int bytes);

// Frame 1: pump speed (%), fan PWM (%), two unused bytes, heater power (W),
// compressor speed (rpm).
QByteArray toManualMessage1Data(
    double pumpPercent, double fanPwmPercent, double heaterWatts, double compressorRpm);
// Frame 2: valve position (%), seven unused bytes.
QByteArray toManualMessage2Data(double valvePercent);
// The stop frame: eight 0xFF bytes.
QByteArray manualStopData();

// The fan PWM (%) the "Fan Speed %" mode sends for a fan speed (%),
// rounded to one decimal: 0 gives 23.3, 25 gives 40.0, 100 gives 90.0.
double fanSpeedToPwm(double speedPercent);

// A controller on the bus identified itself as a BTMS in its own reply
// since the last connection reset: manual commands may be offered.
bool btmsIdentifiedOnBus();
