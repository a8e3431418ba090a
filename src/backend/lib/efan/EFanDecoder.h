#pragma once

// The E-Fan dashboard's decode of one J1939 message: the fan controllers'
// status messages (old per-bank form and new form), their firmware and fan
// states, the thermistor, the fan-speed requests (CM1 and the ECP/MCP
// requests) and the standard engine, vehicle and transmission values.
//
// A pure function of the message: it returns what to emit, which source time
// stamps to refresh and what the message says about its sender's message
// form, and touches nothing. RP1210Handler turns the result into hub signals.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace efan {

// The parameter groups the handler's router accepts (exact match; a PDU1
// group carries its destination in the low byte).
const std::vector<quint32>& EFAN_PGNS();

// Gauge error codes (the dial gauges' states).
inline constexpr int ERR_NONE = 0;
inline constexpr int ERR_TIMEOUT = 1;
inline constexpr int ERR_FAN_FAIL = 2;

// Bank codes of FanErrorWithBank; -1 is no particular bank.
inline constexpr int B100 = 0xB100;
inline constexpr int B200 = 0xB200;
inline constexpr int B300 = 0xB300;
inline constexpr int NO_BANK = -1;

// The pair value that marks the side a message does not carry.
inline constexpr double NO_PAIR_SIDE = -99;

// Sources whose silence the time-out thread judges, one time stamp each.
enum class Stamp : int {
    B100,
    B200,
    B300,
    B400,
    ECP_B100,
    MCP_B100,
    E00003,
    E04E03,
    E04E27,
    E04E80,
    E09903,
    E0FF00,
    E0FF03,
    E0FF66,
    E0FF80,
    F003,
    F004,
    FEEE,
    FEF1,
    FEF6,
    FEF7,
    FEF8,
    ECP_78FF5A,
    MCP_75FF5A,
    Count
};
inline constexpr int STAMP_COUNT = int(Stamp::Count);
constexpr quint32 stampBit(Stamp s)
{
    return quint32(1) << int(s);
}

// What one decoded message emits, in order.
enum class Signal : quint8 {
    Bank1Update, // a: speed
    Bank2Update,
    Bank3Update,
    Bank_1_3_Update, // a: bank 1 pair speed, b: bank 3 pair speed
    FanErrorWithBank, // a: fan, b: state, c: bank code
    ThermistorTempUpdate, // a: value
    TransFanRequestUpdate,
    EngineFanRequestUpdate,
    ACTMUpdate,
    PCSUpdate,
    WAVEUpdate,
    EngineLoadUpdate,
    EngineRPMUpdate,
    CoolantTempUpdate,
    VehicleSpeedUpdate,
    IMTUpdate,
    TransOilTempUpdate,
    VoltageUpdate, // the handler's own signal
    Bank1_9A_Update, // a: speed (ECP)
    Bank1_98_Update, // a: speed (MCP)
    ECP_78FF5A_Update, // a: request
    MCP_75FF5A_Update,
    FanN1Error, // a: state
    FanN2Error,
    FanP1Error,
    FanP2Error,
    FanP3Error,
    ReverseOverride, // a: 1 or 0
    FireOverride,
    Firmware, // c: family code, a: firmware number, b: revision
};

struct Event {
    Signal signal;
    double a = 0;
    double b = 0;
    int c = 0;
};

// The result of one decode. Events live in a fixed array: the decode
// allocates nothing.
struct Decoded {
    static constexpr int MAX_EVENTS = 16;
    std::array<Event, MAX_EVENTS> events {};
    int count = 0;
    // Stamps to refresh (stampBit of each).
    quint32 stamps = 0;
    // The shared old-E-Fan flag as the message sets it (true: old status
    // messages, false: new ones); empty: left alone.
    std::optional<bool> oldEfanFlag;
    // The message form the sender itself speaks (true: old, false: new);
    // empty: the message tells nothing about it.
    std::optional<bool> senderOldForm;

    void add(Signal s, double a = 0, double b = 0, int c = 0)
    {
        if (count < MAX_EVENTS)
            events[count++] = Event { s, a, b, c };
    }
    bool refreshes(Stamp s) const { return stamps & stampBit(s); }
};

// A status value v mapped to the bank's gauge speed and the pair value of
// the page that combines the RAD and OC banks.
struct Speed {
    int bank = 0;
    bool pair = false;
    int pairSpeed = 0;
};
Speed calculateSpeed(double value);

// Decodes one message. Data shorter than eight bytes is padded with 0xFF
// behind the received bytes.
Decoded decode(quint32 pgn, quint8 source, const QByteArray& data);

// "58KA0012" for family code 20 and number 12; digits only for an unknown code.
QString firmwareId(int familyCode, int number);

// The status-bar text of a firmware message.
QString firmwareStatusText(
    const QString& vendor, int clientId, int channel, const QString& firmware, int revision);

} // namespace efan
