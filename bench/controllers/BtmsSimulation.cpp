/*
 * Models the thermal-management unit's values and turns them into message bytes. A state is
 * computed purely from elapsed time, variant and manual commands, with no memory between calls, so
 * equal inputs give equal states. The variant also decides the name, part number, sender address
 * and list of messages. For each listed key the encoder picks the fields from the state and scales
 * them into the payload. A key added to the list therefore needs a branch in the encoder and an
 * entry among the known keys.
 */
#include "BtmsSimulation.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Swings between -1 and 1, starting at 0: with a period of 44 s it peaks after 11 s. Callers
// multiply it by the amplitude they want.
double wave(double seconds, double period)
{
    return std::sin(2 * kPi * seconds / period);
}

// Raw field values: rounded and kept inside the field's valid range, so a
// value never reads as "not available" by accident.
uint8_t raw8(double value, double factor = 1.0, double offset = 0.0)
{
    // The offset is the physical value of raw 0: 25 degrees at factor 1 and offset -40 gives 65.
    // Results above 250 are held at 250, those below 0 at 0.
    return uint8_t(std::clamp(std::lround((value - offset) / factor), 0L, 250L));
}

uint16_t raw16(double value, double factor = 1.0, double offset = 0.0)
{
    // For 25 degrees with the temperature scaling: (25 + 273) / 0.03125 = 9536, or 0x2540. The
    // upper limit 64255 is 0xFAFF.
    return uint16_t(std::clamp(std::lround((value - offset) / factor), 0L, 64255L));
}

// Low byte first: 0x2540 is stored as 40 25. The caller must make sure that at + 1 lies inside
// `b`.
void put16(Bytes& b, std::size_t at, uint16_t v)
{
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t(v >> 8);
}

// The first argument lands in the lowest two bits, and each is masked to two bits. bits2(1, 1, 0,
// 3) gives 1 + 4 + 0 + 192 = 0xC5.
uint8_t bits2(int a, int b, int c, int d)
{
    return uint8_t((a & 3) | ((b & 3) << 2) | ((c & 3) << 4) | ((d & 3) << 6));
}

constexpr double kTempFactor = 0.03125;
constexpr double kTempOffset = -273;
// A pressure of 900 becomes (900 + 430.625) / 1.09019, rounded to 1221.
constexpr double kCondFactor = 1.09019;
constexpr double kCondOffset = -430.625;

// The firmware identity the variant reports in message 9.
void firmwareOf(BtmsVariant variant, BtmsState& s)
{
    s.firmwareCode = 21; // "58RM"
    switch (variant) {
    case BtmsVariant::Standard:
        s.firmwareId = 305;
        break;
    case BtmsVariant::Brakka:
        s.firmwareId = 190;
        break;
    case BtmsVariant::Zjx:
        s.firmwareId = 284;
        break;
    case BtmsVariant::H8rm0415:
        s.firmwareId = 415;
        break;
    case BtmsVariant::Unit58rm0327:
        s.firmwareId = 327;
        break;
    }
}

} // namespace

// These names are stored in the "variant" setting and matched by btmsVariantFromName, so changing
// one changes which settings are accepted.
const char* btmsVariantName(BtmsVariant variant)
{
    switch (variant) {
    case BtmsVariant::Standard:
        return "standard";
    case BtmsVariant::Brakka:
        return "brakka";
    case BtmsVariant::Zjx:
        return "zjx";
    case BtmsVariant::H8rm0415:
        return "h8rm0415";
    case BtmsVariant::Unit58rm0327:
        return "58rm0327";
    }
    return "standard";
}

// btmsVariantFromName searches this list, so a new variant must be added here before it can be
// chosen by name.
const std::vector<BtmsVariant>& btmsVariants()
{
    static const std::vector<BtmsVariant> all = { BtmsVariant::Standard, BtmsVariant::Brakka,
        BtmsVariant::Zjx, BtmsVariant::H8rm0415, BtmsVariant::Unit58rm0327 };
    return all;
}

// The match is exact, upper and lower case included.
std::optional<BtmsVariant> btmsVariantFromName(const std::string& name)
{
    for (BtmsVariant v : btmsVariants())
        if (name == btmsVariantName(v))
            return v;
    return std::nullopt;
}

std::string btmsPartNumber(BtmsVariant variant)
{
    switch (variant) {
    case BtmsVariant::Standard:
        return "58RM0305";
    case BtmsVariant::Brakka:
        return "58RM0190";
    case BtmsVariant::Zjx:
        return "58RM0284";
    case BtmsVariant::H8rm0415:
        return "";
    case BtmsVariant::Unit58rm0327:
        return "58RM0327";
    }
    return "";
}

// Decides both the default address and whether ffcc and ffcd are sent.
bool sendsFromBusMakerAddress(BtmsVariant variant)
{
    return variant == BtmsVariant::H8rm0415 || variant == BtmsVariant::Unit58rm0327;
}

// Each frame replaces all values of its destination: a field that is absent or all ones clears the
// earlier command and hands that value back to the simulation. Other destinations change nothing.
void applyBtmsCommandFrame(uint8_t destination, const Bytes& data, BtmsCommands* c)
{
    const auto byte = [&](std::size_t i) -> std::optional<double> {
        if (i >= data.size() || data[i] == 0xFF)
            return std::nullopt;
        return double(data[i]);
    };
    // Both bytes must be present, so word(6) needs a frame of at least eight bytes. The low byte
    // comes first: B8 0B reads as 3000.
    const auto word = [&](std::size_t i) -> std::optional<double> {
        if (i + 1 >= data.size())
            return std::nullopt;
        const unsigned v = data[i] | (unsigned(data[i + 1]) << 8);
        if (v == 0xFFFF)
            return std::nullopt;
        return double(v);
    };
    if (destination == 1) {
        const auto pump = byte(0), fan = byte(1);
        // Half a percent per bit: a byte of 80 commands 40 %. The valve byte below is taken as
        // whole percent.
        c->pump1Percent = pump ? std::optional<double>(*pump * 0.5) : std::nullopt;
        c->fanPercent = fan ? std::optional<double>(*fan * 0.5) : std::nullopt;
        c->heaterWatts = word(4);
        c->compressorRpm = word(6);
    } else if (destination == 2) {
        c->valvePercent = byte(0);
    }
}

// Apart from the firmware identity, the values are the defaults of BtmsState.
BtmsState btmsFrozenState(BtmsVariant variant)
{
    BtmsState s;
    firmwareOf(variant, s);
    return s;
}

// The order of the assignments matters, as later values build on earlier ones: discharge on
// ambient, coolantIn on coolantOut, speeds on pump commands, fan status on pwm1. Fields not set
// here keep their BtmsState defaults.
BtmsState btmsStateAt(double t, BtmsVariant variant, const BtmsCommands& commands)
{
    BtmsState s;
    firmwareOf(variant, s);

    // The compressor runs 20 s, ramping up over 5 s, and rests 10 s,
    // ramping down over 3 s; a manual speed command replaces the cycle.
    const double phase = std::fmod(t, 30.0);
    const bool running = phase < 20;
    if (commands.compressorRpm) {
        s.compressorCommand = *commands.compressorRpm;
        s.compressorSpeed = *commands.compressorRpm;
    } else {
        // The command jumps while the speed follows: 2.5 s into the cycle it is 600 * 2.5 = 1500,
        // at 21.5 s it is back down to 1500, and from 23 s on it is 0.
        s.compressorCommand = running ? 3000 : 0;
        s.compressorSpeed
            = running ? std::min(3000.0, 600.0 * phase) : std::max(0.0, 3000.0 * (1 - (phase - 20) / 3));
    }
    // 1 at the cycle's full speed of 3000. A manual speed above 4500 still counts as 1.5, which
    // bounds the temperatures, pressures and powers derived from it.
    const double load = std::clamp(s.compressorSpeed / 3000.0, 0.0, 1.5);
    s.compressorCurrent = 12.5 * load;
    s.compressorVoltage = 640 + 8 * wave(t, 44);

    s.ambient = 25 + 3 * wave(t, 180);
    s.discharge = s.ambient + 10 + 45 * load;
    s.evapOut = 12 - 6 * load + 0.3 * wave(t, 31);
    s.coolantOut = 22 + 2 * wave(t, 90) - 2 * load;
    s.coolantIn = s.coolantOut + 4 + 0.5 * wave(t, 67);
    s.condPressure = 900 + 700 * load + 20 * wave(t, 81);
    s.evapPressure = 350 - 80 * load + 10 * wave(t, 57);
    s.coolantLevel = 78 + 2 * wave(t, 300);

    // Rounded to whole percent, the resolution message 3 carries, so the sent value equals the one
    // in the state.
    s.valve = commands.valvePercent ? *commands.valvePercent : std::round(40 + 20 * wave(t, 60));
    // Doubling, rounding and halving gives steps of 0.5, as the message encodes them: 60.3 becomes
    // 121 / 2 = 60.5.
    s.pump1Command
        = commands.pump1Percent ? *commands.pump1Percent : std::round(2 * (60 + 15 * wave(t, 40))) / 2;
    s.pump2Command = std::round(2 * (50 + 10 * wave(t, 50))) / 2;
    s.pump1Speed = s.pump1Command * 50;
    s.pump2Speed = s.pump2Command * 50;
    // Between 30 % at rest and 80 % at load 1. The simulated value never reaches 0, so the fans
    // report off only when a command asks for it.
    s.pwm1 = commands.fanPercent ? *commands.fanPercent : std::round(2 * (30 + 50 * load)) / 2;
    s.fan1Status = s.pwm1 > 0 ? 1 : 0;
    s.fan2Status = s.fan1Status;

    // Ambient falls below 23.5 when its wave is under -0.5, which is from 105 s to 165 s of each
    // 180 s period. The heater then reports 2000 * 0.95 = 1900 as its power.
    s.heaterCommand = commands.heaterWatts ? *commands.heaterWatts : (s.ambient < 23.5 ? 2000 : 0);
    s.heater1Power = std::round(s.heaterCommand * 0.95);
    s.heater2Power = 0;

    s.pidSetPoint = 25;
    // Negative while the coolant is below the set point: 20 degrees gives -4.00. Message 8 uses an
    // offset of -100 for this, so -4.00 is sent as 9600.
    s.pidP = std::round(100 * (s.coolantOut - 25) * 0.8) / 100;
    s.pidI = std::round(100 * 0.5 * wave(t, 240)) / 100;
    // Restarting every 600 s keeps the raw value, in hundredths, at 60000 or less and so below the
    // limit of raw16.
    s.pidTime = std::round(100 * std::fmod(t, 600)) / 100;
    s.inputVoltage = 25.2 + 0.4 * wave(t, 23);

    s.powerEstimate = std::round(2 * (600 + 7000 * load)) / 2;
    s.fanPwmOutput = s.pwm1;
    s.stateCode = running ? 1 : 0;
    s.hvPower = std::round(2 * (400 + 7600 * load)) / 2;
    return s;
}

// Keys of all variants together; "silence" is checked against this list, so a key may be accepted
// that the chosen variant does not send.
const std::vector<std::string>& btmsMessageKeys()
{
    static const std::vector<std::string> keys
        = { "1", "2", "3", "4", "5", "6", "7", "8", "9", "ff21", "ff22", "ff23", "ffcc", "ffcd" };
    return keys;
}

std::vector<BtmsMessageSpec> btmsMessages(BtmsVariant variant)
{
    // Messages 1 to 9 in their current form: PDU format 0xB4 + N to the
    // global address, 100 ms apart, the firmware identity once a second.
    std::vector<BtmsMessageSpec> all;
    // Message 3, for example, gets PGN 0xB700.
    const auto standard = [&](int n) {
        all.push_back(
            { std::to_string(n), uint32_t(0xB400 + 0x100 * n), kGlobalAddress, n == 9 ? 1000 : 100 });
    };
    const bool brakka = variant == BtmsVariant::Brakka;
    for (int n = 1; n <= 9; ++n) {
        // This variant carries fan, heater and compressor values in ff21 and ff22 instead.
        if (brakka && n >= 3 && n <= 5)
            continue;
        if (n == 9 && variant == BtmsVariant::H8rm0415)
            continue;
        standard(n);
    }
    if (brakka) {
        all.push_back({ "ff21", 0xFF21, kGlobalAddress, 100 });
        all.push_back({ "ff22", 0xFF22, kGlobalAddress, 100 });
        all.push_back({ "ff23", 0xFF23, kGlobalAddress, 100 });
    }
    // Same key and PGN as in the Brakka list, but with a different layout, which encodeBtmsMessage
    // selects by variant.
    if (variant == BtmsVariant::Zjx)
        all.push_back({ "ff21", 0xFF21, kGlobalAddress, 100 });
    if (sendsFromBusMakerAddress(variant)) {
        all.push_back({ "ffcc", 0xFFCC, kGlobalAddress, 1000 });
        all.push_back({ "ffcd", 0xFFCD, kGlobalAddress, 1000 });
    }
    return all;
}

// Bytes no branch writes stay 0xFF, which marks them as not available; an unknown key yields eight
// such bytes.
Bytes encodeBtmsMessage(const std::string& key, const BtmsState& s, BtmsVariant variant)
{
    Bytes b(8, 0xFF);
    const auto temp
        = [&](std::size_t at, double celsius) { put16(b, at, raw16(celsius, kTempFactor, kTempOffset)); };
    if (key == "1") {
        temp(0, s.ambient);
        temp(2, s.discharge);
        temp(4, s.evapOut);
        temp(6, s.coolantOut);
    } else if (key == "2") {
        temp(0, s.coolantIn);
        put16(b, 2, raw16(s.condPressure, kCondFactor, kCondOffset));
        put16(b, 4, raw16(s.evapPressure));
        put16(b, 6, raw16(s.coolantLevel));
    } else if (key == "3") {
        b[0] = raw8(s.valve);
        b[4] = bits2(s.fan1Status, s.fan2Status, s.hpSwitch, s.lpSwitch);
        // The unused top pair is filled with 3 so that its bits stay set like other unused ones.
        b[5] = bits2(s.hvil, s.reverse, s.fire, 3);
    } else if (key == "4" || key == "ff22") {
        put16(b, 0, raw16(s.compressorCommand));
        put16(b, 2, raw16(s.compressorSpeed));
        // Four volts per bit lets 640 V fit into one byte as 160.
        b[4] = raw8(s.compressorVoltage, 4);
        b[5] = raw8(s.compressorCurrent, 0.1);
        // ff22 is message 4 with the revision added; in message 4 these two bytes stay 0xFF.
        if (key == "ff22")
            put16(b, 6, uint16_t(s.firmwareRevision));
    } else if (key == "5") {
        put16(b, 0, raw16(s.heaterCommand));
        put16(b, 2, raw16(s.heater1Power));
        put16(b, 4, raw16(s.heater2Power));
    } else if (key == "6") {
        b[0] = raw8(s.pwm1, 0.5);
        b[1] = raw8(s.pwm2, 0.5);
        b[2] = raw8(s.pwm3, 0.5);
        put16(b, 6, raw16(s.hvilSinkCurrent, 0.001));
    } else if (key == "7") {
        b[0] = raw8(s.heater1Voltage, 4);
        b[1] = raw8(s.heater2Voltage, 4);
        put16(b, 2, raw16(s.pump1Speed));
        put16(b, 4, raw16(s.pump2Speed));
        b[6] = raw8(s.pump1Command, 0.5);
        b[7] = raw8(s.pump2Command, 0.5);
    } else if (key == "8") {
        put16(b, 0, raw16(s.pidSetPoint));
        put16(b, 2, raw16(s.pidP, 0.01, -100));
        put16(b, 4, raw16(s.pidI, 0.01, -100));
        put16(b, 6, raw16(s.pidTime, 0.01));
    } else if (key == "9") {
        b[0] = raw8(s.inputVoltage, 0.2);
        // Identity numbers are copied as they are, without the scaling and range limit used for
        // measured values.
        b[1] = uint8_t(s.firmwareCode);
        put16(b, 2, uint16_t(s.firmwareId));
        put16(b, 4, uint16_t(s.firmwareRevision));
    } else if (key == "ff21" && variant == BtmsVariant::Zjx) {
        // Two bits of state, four of mode, two of busHvil from the bottom up: 1, 2 and 1 give 1 +
        // 8 + 64 = 0x49. This branch has to come before the plain ff21 one, which would otherwise
        // catch the key.
        b[0] = uint8_t((s.stateCode & 3) | ((s.mode & 0xF) << 2) | ((s.busHvil & 3) << 6));
        b[1] = uint8_t(s.faultCode);
        b[2] = uint8_t(s.zjxCoolantStatus);
        b[3] = raw8(s.coolantLevel, 0.5);
        b[5] = raw8(s.coolantOut, 1, -40);
        put16(b, 6, raw16(s.hvPower, 0.5));
    } else if (key == "ff21") {
        b[0] = bits2(s.fan1Status, s.fan2Status, s.hpSwitch, s.lpSwitch);
        b[1] = bits2(s.hvil, s.hvilIn, s.hvilOut, 3);
        put16(b, 2, raw16(s.heaterCommand));
        put16(b, 4, raw16(s.heater1Power));
        b[6] = raw8(s.heater1Voltage, 4);
        b[7] = raw8(s.pwm1, 0.5);
    } else if (key == "ff23") {
        b[0] = raw8(s.pump1Command, 0.5);
        // The speeds start at odd offsets, filling bytes 1 to 2 and 3 to 4.
        put16(b, 1, raw16(s.pump1Speed));
        put16(b, 3, raw16(s.pump2Speed));
        b[5] = 0; // fault code
        b[6] = raw8(s.hvilSinkCurrent);
    } else if (key == "ffcc") {
        // Mode sits in the same bits as in the Zjx ff21, but here the state takes the top pair.
        b[0] = uint8_t((s.coolantStatus & 3) | ((s.mode & 0xF) << 2) | ((s.stateCode & 3) << 6));
        b[1] = uint8_t(s.faultCode);
        b[2] = raw8(s.coolantOut, 1, -40);
        b[3] = raw8(s.ambient, 1, -40);
        put16(b, 4, raw16(s.powerEstimate, 0.5));
        // The lower six bits are unused and stay set; busHvil 1 gives 0x7F.
        b[6] = uint8_t(0x3F | ((s.busHvil & 3) << 6));
    } else if (key == "ffcd") {
        b[0] = raw8(s.fanPwmOutput, 0.5);
        b[1] = raw8(s.coolantLevel, 0.5);
        put16(b, 2, raw16(s.pump1Speed));
        put16(b, 4, raw16(s.compressorSpeed));
        // Only the 58RM0327 unit sends the compressor's HV voltage.
        if (variant == BtmsVariant::H8rm0415)
            b.resize(6);
        else
            b[6] = raw8(s.compressorVoltage, 4);
    }
    return b;
}

} // namespace bench
