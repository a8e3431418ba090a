#pragma once

// The battery thermal-management controller: a software identification of
// two fields, the first the part number up to "#"; its status messages at
// their rates with moving values, in one of the BTMS variants; scripted
// silence message by message; and the manual command frames the tool
// sends (PGN 0xB500 to destinations 1 and 2), recorded and followed.
//
// Settings of its configuration (`ControllerConfig::settings`):
//   "variant"  standard, brakka, zjx, h8rm0415, 58rm0327
//   "silence"  comma-separated message keys that are not sent ("3,ffcc")

#include "BtmsSimulation.h"
#include "SimulatedController.h"

#include <atomic>
#include <mutex>
#include <set>

namespace bench {

class BtmsController : public SimulatedController {
public:
    static constexpr const char* kKind = "btms";
    static constexpr uint8_t kDefaultAddress = 0xBC;
    static constexpr uint32_t kCommandPgn = 0xB500;
    // A manual command holds this long after its last frame.
    static constexpr std::chrono::milliseconds kCommandHold { 1000 };

    static ControllerConfig defaultConfig();
    // The defaults of a variant: its part number, and the bus maker's
    // address for the bus maker's units.
    static ControllerConfig variantConfig(BtmsVariant variant);
    // A command-line option of the kind ("variant" or "silence") applied
    // to `config`; false with the reason for a value it does not know.
    static bool configure(
        ControllerConfig& config, const std::string& option, const std::string& value, std::string* error);

    explicit BtmsController(ControllerConfig config = defaultConfig());
    ~BtmsController() override;

    BtmsVariant variant() const { return m_variant; }

    // Thread-safe. A silent message is not sent until it is switched back.
    void setSilent(const std::string& key, bool silent);
    std::set<std::string> silentMessages() const;
    // Values held at the default state instead of moving (for exact checks).
    void setFrozen(bool frozen) { m_frozen = frozen; }

    // The manual command frames received, oldest first.
    struct Command {
        Clock::time_point time;
        uint8_t source;
        uint8_t destination;
        Bytes data;
    };
    std::vector<Command> commands() const;
    void clearCommands();
    // The state last sent.
    BtmsState lastState() const;

protected:
    void sendSoftwareId(const Message& request) override;

private:
    void sendDue(int periodMs);
    void onCommand(const Message& m);
    BtmsState stateNow();

    BtmsVariant m_variant = BtmsVariant::Standard;
    std::vector<BtmsMessageSpec> m_messages;
    Clock::time_point m_start;
    std::atomic<bool> m_frozen { false };

    mutable std::mutex m_mutex; // guards everything below
    std::set<std::string> m_silent;
    std::vector<Command> m_commands;
    BtmsCommands m_following;
    Clock::time_point m_lastCommand[3];
    BtmsState m_lastState;
};

} // namespace bench
