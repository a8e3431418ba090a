#pragma once

// The E-Fan handler's pure parts beside the decode: the time-out check over
// the source time stamps and the manual fan command frames.

#include "efan/EFanDecoder.h"

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <vector>

namespace efan {

// --- Time-outs ---------------------------------------------------------------

// What one check emits, in order.
enum class TimeoutSignal : quint8 {
    Bank1Timeout,
    Bank2Timeout,
    Bank3Timeout,
    FanN1Error,
    FanN2Error,
    Bank1_9A_Update,
    FanP1Error,
    FanP2Error,
    FanP3Error,
    Bank1_98_Update,
    ThermistorTempError,
    TransOilTempError,
    E0FF03_error,
    ACTMError,
    E00003_error,
    E04E03_error,
    E09903_error,
    E04E27_error,
    E04E80_error,
    E0FF80_error,
    PCSError,
    E0FF00_error,
    E0FF66_error,
    WAVEError,
    EngineLoadError,
    EngineRPMError,
    CoolantTempError,
    VehicleSpeedError,
    IMTError,
    VoltageError, // the handler's own signal
    ECP_78FF5A_Error,
    MCP_75FF5A_Error,
};

struct TimeoutEvent {
    TimeoutSignal signal;
    int value = 0; // a flag 1 or 0, an error state or a speed; none for the bank time-outs
};

// One check at monotonic time `now` over the stamps (monotonic times, by
// Stamp): the bank time-outs and the ECP/MCP fan states of silent sources,
// then one flag per time-out signal. Silent: more than GAUGE_TIMEOUT old.
std::vector<TimeoutEvent> checkTimeouts(const std::array<double, STAMP_COUNT>& stamps, double now);

// The time after which a check can first differ from the one at `now`
// unless a silent source talks again: when the soonest of the sources
// alive at `now` goes silent; infinity when every source is silent.
double nextTimeoutChange(const std::array<double, STAMP_COUNT>& stamps, double now);

// When the next check is due, on the grid of `period` from the check that
// started at `started`: the first tick after `after` (the time a check can
// first differ, or when something woke the checker); never before the
// next tick, and infinity when `after` is.
double nextTimeoutCheck(double started, double period, double after);

// --- Manual fan commands -----------------------------------------------------

// Priorities, groups and destination of the two command forms.
inline constexpr quint32 EFAN_MANUAL_MODE_PGN = 0xB100;
inline constexpr quint32 OLD_EFAN_MANUAL_MODE_PGN_RAD = 0xB100;
inline constexpr quint32 OLD_EFAN_MANUAL_MODE_PGN_CAC = 0xB200;
inline constexpr quint32 OLD_EFAN_MANUAL_MODE_PGN_OC = 0xB300;
inline constexpr int NEW_COMMAND_PRIORITY = 6;
inline constexpr int OLD_COMMAND_PRIORITY = 3;
inline constexpr quint8 OLD_COMMAND_DESTINATION = 0x00;

// A manual value (percent, one decimal) as a command byte: at least 3 %, in
// steps of 0.5 % (new form) or 0.4 % (old form). The value is taken in whole
// tenths of a percent, so that 4.8 % is 12 steps of 0.4 % and not 11.
int newCommandByte(double percent);
int oldCommandByte(double percent);

struct CommandFrame {
    quint32 pgn;
    int priority;
    quint8 destination;
    QByteArray data;
};

// A controller to command, in the form it speaks.
struct CommandTarget {
    quint8 address;
    bool oldForm;
};

// One set of frames: for each new-form target one frame to its address, for
// each old-form target the RAD, CAC and OC frames to address 0x00.
std::vector<CommandFrame> commandFrames(
    double rad, double cac, double oc, const std::vector<CommandTarget>& targets);

} // namespace efan
