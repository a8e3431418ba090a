/*
 * Simulates a fan controller on the bus: timers send its status, firmware and thermistor frames,
 * and commands from the tool steer the speeds it reports. onCommand() stores a speed and a time
 * for each bank, and speed() returns that speed until the hold runs out, then falls back to a
 * triangle computed from the clock. The form selects which frames are sent and which commands are
 * obeyed. stateMutex guards the form, the failed fans and the command log, while the commanded
 * speeds are used without it.
 */
#include "FanController.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusPeriod = 100ms;
constexpr auto kFirmwarePeriod = 1000ms;
constexpr auto kThermistorPeriod = 1000ms;
// A commanded bank keeps the command this long after the last one.
constexpr auto kCommandHold = 3s;
// The own speed: a triangle between these, once per period.
constexpr double kLowSpeed = 30, kHighSpeed = 90, kSwingSeconds = 20;

constexpr uint32_t kPgnRadStatus = 0xB100; // also the new form's status (to all) and command (to one)
constexpr uint32_t kPgnCacStatus = 0xB200;
constexpr uint32_t kPgnOcStatus = 0xB300;
// Shares its value with kPgnCacStatus; the form in use decides which of the two frames goes out.
constexpr uint32_t kPgnFirmware = 0xB200; // to all: 0xB2FF
constexpr uint32_t kPgnThermistor = 0xB400;
constexpr uint8_t kOldFormDestination = 0x00;

constexpr uint8_t kFirmwareFamily = 20; // "58KA"
constexpr uint16_t kFirmwareNumber = 451;
constexpr uint16_t kFirmwareRevision = 2;

// Indexed by Bank, so the order must stay RAD, CAC, OC.
const uint32_t kBankPgn[3] = { kPgnRadStatus, kPgnCacStatus, kPgnOcStatus };

// getline yields no part after a trailing separator and none for empty text, so an empty
// "failed-fans" value passes as no failed fans. "3,,9" does give an empty part, which parseFan()
// rejects.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// "3", "cac:2": the bank (-1 the controller's first) and the fan; false when bad.
bool parseFan(const std::string& item, int* bank, int* fan)
{
    std::string number = item;
    *bank = -1;
    if (const auto colon = item.find(':'); colon != std::string::npos) {
        const std::string name = item.substr(0, colon);
        number = item.substr(colon + 1);
        if (name == "rad")
            *bank = FanController::Rad;
        else if (name == "cac")
            *bank = FanController::Cac;
        else if (name == "oc")
            *bank = FanController::Oc;
        else
            return false;
    }
    // At most two digits get through, so stoi can neither throw nor overflow.
    if (number.empty() || number.size() > 2 || !std::all_of(number.begin(), number.end(), ::isdigit))
        return false;
    *fan = std::stoi(number);
    return *fan >= 1 && *fan <= 12;
}

} // namespace

double FanController::statusValue(double percent)
{
    if (percent <= 0)
        return 0;
    if (percent <= 25)
        return 40;
    // 100 % gives 40 + 75 / 1.5 = 90.
    return 40 + (percent - 25) / 1.5;
}

uint8_t FanController::newStatusByte(double percent)
{
    // At 0.5 per bit the value is doubled: 100 % has the value 90 and the byte 180.
    return uint8_t(std::clamp(std::lround(statusValue(percent) / 0.5), 0L, 255L));
}

uint8_t FanController::oldStatusByte(double percent)
{
    // The smallest byte whose integer part of byte × 0.4 is the value.
    const long v = std::lround(statusValue(percent));
    // This is v × 2.5 rounded up in whole numbers. For 27 % v is 41 and the byte (205 + 1) / 2 =
    // 103, which reads as 41.2; byte 102 would read as 40.8.
    return uint8_t(std::clamp((5 * v + 1) / 2, 0L, 255L));
}

std::string FanController::settingError(const std::string& name, const std::string& value)
{
    if (name == "form")
        return value == "old" || value == "new" ? "" : "form is old or new, not \"" + value + "\"";
    if (name == "failed-fans") {
        if (value == "none")
            return "";
        for (const std::string& item : split(value, ',')) {
            int bank = 0, fan = 0;
            if (!parseFan(item, &bank, &fan))
                return "bad fan \"" + item + "\" (1 to 12, or rad:N, cac:N, oc:N)";
        }
        return "";
    }
    return "unknown setting \"" + name + "\"";
}

FanController::FanController(ControllerConfig config, Profile p)
    : SimulatedController(std::move(config))
    , profile(std::move(p))
    , begin(Clock::now())
    , currentForm(profile.form)
{
    // Takes no lock, so it has to run before the handlers and timers below are registered.
    applySettings();
    for (uint32_t pgn : kBankPgn)
        onMessage(pgn, [this](const Message& m) { onCommand(m); });
    listenTo(kOldFormDestination); // the old form's commands go to address 0x00
    addTimer(kStatusPeriod, [this] { sendStatus(); });
    addTimer(kFirmwarePeriod, [this] { sendFirmware(); });
    if (profile.thermistor)
        addTimer(kThermistorPeriod, [this] { sendThermistor(); });
}

FanController::~FanController()
{
    // The callbacks capture this and use members that are destroyed once this body ends, so the
    // controller is stopped here and not left to the base class.
    stop();
}

void FanController::applySettings()
{
    for (const auto& [name, value] : config().settings) {
        if (!settingError(name, value).empty())
            continue;
        if (name == "form" && profile.canSwitchForm) {
            currentForm = value == "old" ? Form::Old : Form::New;
        } else if (name == "failed-fans") {
            // Each "failed-fans" value replaces the failed fans of all banks.
            for (auto& f : failed)
                f.clear();
            if (value == "none")
                continue;
            for (const std::string& item : split(value, ',')) {
                int bank = 0, fan = 0;
                // The result can be ignored because settingError() has already parsed the same
                // items.
                parseFan(item, &bank, &fan);
                if (bank < 0) // the first bank the controller has
                    bank = profile.fans[Rad] ? Rad : profile.fans[Cac] ? Cac : Oc;
                failed[size_t(bank)].insert(fan);
            }
        }
    }
    // Runs after the loop, so the identification fits the final form even when no "form" setting
    // was given.
    if (profile.canSwitchForm)
        config().softwareId = currentForm == Form::Old ? profile.oldSoftwareId : profile.newSoftwareId;
}

std::vector<FanController::Command> FanController::commands() const
{
    std::lock_guard<std::mutex> g(stateMutex);
    return received;
}

FanController::Form FanController::form() const
{
    std::lock_guard<std::mutex> g(stateMutex);
    return currentForm;
}

void FanController::setForm(Form form)
{
    if (!profile.canSwitchForm)
        return;
    {
        std::lock_guard<std::mutex> g(stateMutex);
        currentForm = form;
    }
    const std::string id = form == Form::Old ? profile.oldSoftwareId : profile.newSoftwareId;
    // stateMutex does not guard config(), so the change is posted as a task instead of being made
    // on the caller's thread.
    post([this, id] { config().softwareId = id; });
}

void FanController::setFailedFans(Bank bank, std::set<int> fans)
{
    std::lock_guard<std::mutex> g(stateMutex);
    failed[size_t(bank)] = std::move(fans);
}

double FanController::speed(int bank) const
{
    const auto t = Clock::now();
    // A default time marks a bank that was never commanded. Without that test, a clock still close
    // to its epoch would make it look freshly commanded to 0 %.
    if (commandedAt[size_t(bank)] != Clock::time_point {} && t - commandedAt[size_t(bank)] < kCommandHold)
        return commanded[size_t(bank)];
    // Shifts the banks a third of a period apart, and controllers by 0 to 6 seconds depending on
    // their address, so they do not all swing in step.
    const double seconds
        = std::chrono::duration<double>(t - begin).count() + bank * kSwingSeconds / 3 + address() % 7;
    // The phase runs from 0 to 1 and up climbs to 1 at half the period, then falls again. At 5
    // seconds the phase is 0.25, up is 0.5 and the speed 60 %.
    const double phase = std::fmod(seconds / kSwingSeconds, 1.0);
    const double up = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    return kLowSpeed + (kHighSpeed - kLowSpeed) * up;
}

// The caller must hold stateMutex, because failed is read here without locking. Bit 0 stands for
// firstFan and a failed fan clears its bit: with fan 10 failed, firstFan 9 gives 0xFD.
uint8_t FanController::fanBits(int bank, int firstFan) const
{
    uint8_t bits = 0xFF;
    for (int fan : failed[size_t(bank)])
        if (fan >= firstFan && fan < firstFan + 8)
            bits = uint8_t(bits & ~(1u << (fan - firstFan)));
    return bits;
}

void FanController::sendStatus()
{
    if (form() == Form::New) {
        Bytes d(8, 0xFF);
        // A bank without fans reports 0 here, whereas the old form sends no frame for it.
        for (int b = Rad; b <= Oc; ++b)
            d[size_t(b)] = profile.fans[size_t(b)] ? newStatusByte(speed(b)) : 0;
        d[6] = 0x00; // reverse and fire off
        sendMessage(Message { kDefaultPriority, kPgnRadStatus, 0, kGlobalAddress, d }, true);
        return;
    }
    // Taken only after form() has returned, since form() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(stateMutex);
    for (int b = Rad; b <= Oc; ++b) {
        if (!profile.fans[size_t(b)])
            continue;
        Bytes d(8, 0xFF);
        d[4] = oldStatusByte(speed(b));
        d[5] = fanBits(b, 1);
        d[6] = uint8_t(fanBits(b, 9) | 0xF0);
        sendMessage(Message { kDefaultPriority, kBankPgn[b], 0, kOldFormDestination, d }, true);
    }
}

void FanController::sendFirmware()
{
    // The timer runs in both forms, so a later setForm() needs no change to the timers.
    if (form() != Form::New)
        return;
    Bytes d(8, 0xFF);
    d[0] = kFirmwareFamily;
    // Low byte first: 451 is 0x01C3 and goes out as C3 01.
    d[1] = uint8_t(kFirmwareNumber & 0xFF);
    d[2] = uint8_t(kFirmwareNumber >> 8);
    d[3] = uint8_t(kFirmwareRevision & 0xFF);
    d[4] = uint8_t(kFirmwareRevision >> 8);
    {
        // The new form numbers the fans as the gauges do: the failed fans of every bank.
        std::lock_guard<std::mutex> g(stateMutex);
        uint8_t low = 0xFF, high = 0x0F;
        // All banks share one set of twelve bits, so fan 3 failed in any bank clears bit 2 and
        // makes the low byte 0xFB.
        for (const auto& bank : failed)
            for (int fan : bank) {
                if (fan <= 8)
                    low = uint8_t(low & ~(1u << (fan - 1)));
                else
                    high = uint8_t(high & ~(1u << (fan - 9)));
            }
        d[5] = low;
        d[6] = uint8_t(high | 0xF0);
    }
    sendMessage(Message { kDefaultPriority, kPgnFirmware, 0, kGlobalAddress, d }, true);
}

void FanController::sendThermistor()
{
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const double celsius = 35 + 5 * std::sin(seconds / 15);
    Bytes d(8, 0xFF);
    // The temperature swings between 30 and 40 °C, so the byte stays between 70 and 80.
    d[0] = uint8_t(std::lround(celsius + 40));
    sendMessage(Message { kDefaultPriority, kPgnThermistor, 0, kOldFormDestination, d }, true);
}

void FanController::onCommand(const Message& m)
{
    // The length check covers every data index used below.
    if (m.source != kToolAddress || m.data.size() < 8)
        return;
    {
        // Recorded before the form, destination and bank are looked at, so commands() also lists
        // commands the controller does not follow.
        std::lock_guard<std::mutex> g(stateMutex);
        received.push_back(
            Command { makeId(m.priority, m.pgn, m.destination, m.source), m.data, Clock::now() });
    }
    const auto t = Clock::now();
    const Form speaks = form();
    auto command = [&](int bank, double percent) {
        if (!profile.fans[size_t(bank)])
            return;
        commanded[size_t(bank)] = percent;
        commandedAt[size_t(bank)] = t;
    };
    if (speaks == Form::New && m.pgn == kPgnRadStatus && m.destination == config().address) {
        // 0xFF leaves a bank as it is, so one frame can command a single bank without renewing the
        // hold of the others.
        for (int b = Rad; b <= Oc; ++b)
            if (m.data[size_t(b)] != 0xFF)
                command(b, m.data[size_t(b)] * 0.5);
    } else if (speaks == Form::Old && m.destination == kOldFormDestination && m.data[4] != 0xFF) {
        // Only the three bank PGNs are registered for this handler, so what is neither RAD nor CAC
        // is OC. Byte 150 commands 60 %.
        const int bank = m.pgn == kPgnRadStatus ? Rad : m.pgn == kPgnCacStatus ? Cac : Oc;
        command(bank, m.data[4] * 0.4);
    }
}

} // namespace bench
