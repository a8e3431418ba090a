#pragma once

// A simulated fan controller: the E-Fan controllers (new and old form), the
// ECP and MCP fan controllers and the rooftop cooler.
//
// Status messages, each bank's fan output as a status value v (7 to 24
// reverse, 40 the slowest speed of 25 %, above that 1.5 % per step):
// - new form: 0xB1FF every 100 ms (RAD, CAC and OC at 0.5 per bit, byte 6
//   reverse and fire off), 0xB2FF every second (firmware family, number and
//   revision, then the fan bits of fans 1 to 12, 1 healthy);
// - old form: 0xB100 (RAD), 0xB200 (CAC) and 0xB300 (OC) to address 0x00
//   every 100 ms, the status value in byte 4 (0.4 per bit), fan bits in
//   bytes 5 and 6; the ECP and MCP send their 0xB100, the rooftop cooler
//   its 0xB300;
// - the E-Fans send the thermistor 0xB400 to address 0x00 (byte 0 - 40 °C)
//   every second.
// Without commands the fans spin up and down (each bank a slow triangle
// between 30 and 90 %) and the thermistor drifts.
//
// Manual commands from the tool (0xF9), in the controller's own form only:
// new form 0xB100 to its own address (bytes 0 to 2: RAD, CAC, OC at 0.5 %
// per bit); old form 0xB100, 0xB200, 0xB300 to address 0x00 (byte 4 at
// 0.4 % per bit). The ECP and MCP follow the RAD frame, the rooftop cooler
// the OC frame. A commanded bank reports the commanded speed and returns to
// its own speed three seconds after the last command. Every command is
// recorded (commands()).
//
// Settings (ControllerConfig::settings, from the command line):
// - "failed-fans": fans reported failed, "3,9" (the first bank of the
//   controller), or with a bank "cac:2,oc:1";
// - "form": "old" or "new" (the E-Fans only): the status messages, the
//   software identification and the commands understood follow the form.

#include "SimulatedController.h"

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bench {

class FanController : public SimulatedController {
public:
    enum class Form { Old, New };
    enum Bank { Rad = 0, Cac = 1, Oc = 2 };

    // What a kind has: its banks (fans per bank, 0 none) and form.
    struct Profile {
        Form form = Form::New;
        std::array<int, 3> fans { 0, 0, 0 };
        bool canSwitchForm = false;
        bool thermistor = false;
        std::string oldSoftwareId; // the identification in each form (E-Fans)
        std::string newSoftwareId;
    };

    // One command as received.
    struct Command {
        uint32_t id = 0; // the 29-bit identifier
        Bytes data;
        Clock::time_point at;
    };

    FanController(ControllerConfig config, Profile profile);
    ~FanController() override;

    // Thread-safe.
    std::vector<Command> commands() const;
    void setForm(Form form);
    void setFailedFans(Bank bank, std::set<int> fans);
    Form form() const;

    // Checks a "failed-fans" or "form" value; empty when it is good.
    static std::string settingError(const std::string& name, const std::string& value);

    // Status value of a fan speed in percent, and its byte in each form.
    static double statusValue(double percent);
    static uint8_t newStatusByte(double percent);
    static uint8_t oldStatusByte(double percent);

private:
    void applySettings();
    void sendStatus();
    void sendFirmware();
    void sendThermistor();
    void onCommand(const Message& m);
    double speed(int bank) const; // on the controller's thread
    uint8_t fanBits(int bank, int firstFan) const;

    Profile profile;
    Clock::time_point begin;
    std::array<double, 3> commanded { 0, 0, 0 };
    std::array<Clock::time_point, 3> commandedAt {};

    mutable std::mutex stateMutex; // guards the fields below
    Form currentForm;
    std::array<std::set<int>, 3> failed;
    std::vector<Command> received;
};

} // namespace bench
