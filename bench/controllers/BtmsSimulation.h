#pragma once

// What the simulated BTMS sends: its physical state as a function of time
// (and of the tool's manual commands), and the bytes of each status message
// from a state. Plain functions, so tests can check a frame against the
// message layouts without running a controller.

#include "J1939.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

// The units the BTMS family comes in; each sends its own set of messages.
enum class BtmsVariant {
    Standard, // messages 1 to 9
    Brakka, // messages 3, 4 and 5 as 0xFF21, 0xFF22 and 0xFF23 in its own layouts
    Zjx, // messages 1 to 9 and 0xFF21 in its own layout
    H8rm0415, // the bus maker's first unit: messages 1 to 8 and 0xFFCC/0xFFCD (six bytes); no part number
    Unit58rm0327, // the bus maker's second unit: messages 1 to 9 and 0xFFCC/0xFFCD (with the HV voltage)
};
const char* btmsVariantName(BtmsVariant variant);
std::optional<BtmsVariant> btmsVariantFromName(const std::string& name);
const std::vector<BtmsVariant>& btmsVariants();
// The part number the unit reports (software identification and message
// 9); empty for H8RM0415, which reports none.
std::string btmsPartNumber(BtmsVariant variant);
// The bus maker's units send their status pair from this address only.
constexpr uint8_t kBusMakerAddress = 0x98;
bool sendsFromBusMakerAddress(BtmsVariant variant);

// Manual commands the tool sent (PGN 0xB500 to destinations 1 and 2), as
// the simulation follows them; a field of 0xFF (0xFFFF) is "no command".
struct BtmsCommands {
    std::optional<double> pump1Percent;
    std::optional<double> fanPercent;
    std::optional<double> heaterWatts;
    std::optional<double> compressorRpm;
    std::optional<double> valvePercent;
};
// The commands of one frame; `destination` 1 or 2.
void applyBtmsCommandFrame(uint8_t destination, const Bytes& data, BtmsCommands* commands);

// Engineering values, in the units the dashboard shows.
struct BtmsState {
    double ambient = 25, discharge = 60, evapOut = 8, coolantOut = 22, coolantIn = 27; // degrees C
    double condPressure = 1200, evapPressure = 300; // kPa absolute
    double coolantLevel = 80, valve = 40; // percent
    int fan1Status = 1, fan2Status = 1, hpSwitch = 1, lpSwitch = 1, hvil = 1, reverse = 0,
        fire = 0; // switches closed, HVIL OK
    double compressorCommand = 3000, compressorSpeed = 3000; // rpm
    double compressorVoltage = 640, compressorCurrent = 12.5; // V, A
    double heaterCommand = 0, heater1Power = 0, heater2Power = 0; // W
    double heater1Voltage = 600, heater2Voltage = 600; // V
    double pwm1 = 50, pwm2 = 0, pwm3 = 0; // percent
    double hvilSinkCurrent = 10; // mA
    double pump1Speed = 3000, pump2Speed = 2500; // rpm
    double pump1Command = 60, pump2Command = 50; // percent
    double pidSetPoint = 25, pidP = 1.5, pidI = -0.75, pidTime = 12.34;
    double inputVoltage = 25.2; // V
    int firmwareCode = 21, firmwareId = 305, firmwareRevision = 3;
    int hvilIn = 0, hvilOut = 0;
    // The bus maker's units
    int coolantStatus = 1, mode = 3, stateCode = 1, faultCode = 0, busHvil = 0;
    double powerEstimate = 5000; // W
    double fanPwmOutput = 50; // percent
    // The ZJX unit
    int zjxCoolantStatus = 2;
    double hvPower = 4000; // W
};

// The state `seconds` after start: temperatures and pressures drift, pump
// and fan speeds move, the compressor runs 20 s and rests 10 s; manual
// commands replace the controller's own choices. At 0 s with no command it
// is the default state above, with the variant's firmware identity.
BtmsState btmsStateAt(double seconds, BtmsVariant variant, const BtmsCommands& commands);
BtmsState btmsFrozenState(BtmsVariant variant);

// One message the unit sends.
struct BtmsMessageSpec {
    std::string key; // "1" to "9", "ff21", "ff22", "ff23", "ffcc", "ffcd"
    uint32_t pgn; // low byte clear for PDU1 groups
    uint8_t destination;
    int periodMs;
};
// The messages of a variant, in sending order.
std::vector<BtmsMessageSpec> btmsMessages(BtmsVariant variant);
// Every key a variant may send.
const std::vector<std::string>& btmsMessageKeys();
// The data bytes of message `key` for `state`.
Bytes encodeBtmsMessage(const std::string& key, const BtmsState& state, BtmsVariant variant);

} // namespace bench
