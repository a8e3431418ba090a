/*
 * Plays a battery thermal-management unit on the simulated bus. A configuration, built from a
 * variant's defaults and adjusted by options, fixes the message list at construction. Two timers
 * then compute one state per tick, encode the messages due at that period and send those not
 * silenced. Received command frames are recorded and steer the computed state until they have been
 * absent for the hold time. Silence set, commands and last state are shared with callers on other
 * threads under one mutex.
 */
#include "BtmsController.h"

#include <sstream>

namespace bench {

namespace {

// Empty parts are dropped, so "3,,ffcc" gives "3" and "ffcc", and an empty text gives no parts.
// Blanks are kept: "3, ffcc" yields " ffcc", which knownKey rejects.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ','))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

bool knownKey(const std::string& key)
{
    for (const std::string& k : btmsMessageKeys())
        if (k == key)
            return true;
    return false;
}

// The last value given for a setting; empty when none.
std::string settingOf(const ControllerConfig& c, const std::string& key)
{
    std::string value;
    for (const auto& [k, v] : c.settings)
        if (k == key)
            value = v;
    return value;
}

// Replaces the first entry of that key or appends a new one, so repeating an option does not pile
// up entries.
void setSetting(ControllerConfig& c, const std::string& key, const std::string& value)
{
    for (auto& [k, v] : c.settings)
        if (k == key) {
            v = value;
            return;
        }
    c.settings.emplace_back(key, value);
}

// A missing or unknown name falls back to Standard, so a configuration without the setting still
// works.
BtmsVariant variantOf(const ControllerConfig& c)
{
    return btmsVariantFromName(settingOf(c, "variant")).value_or(BtmsVariant::Standard);
}

} // namespace

ControllerConfig BtmsController::defaultConfig()
{
    return variantConfig(BtmsVariant::Standard);
}

ControllerConfig BtmsController::variantConfig(BtmsVariant variant)
{
    ControllerConfig c;
    c.kind = kKind;
    // The address has to be set before makeName below, which takes it as an argument.
    c.address = sendsFromBusMakerAddress(variant) ? kBusMakerAddress : kDefaultAddress;
    // For Standard the first field becomes "58RM0305#01". H8rm0415 has an empty part number, but
    // sendSoftwareId keeps that variant from answering.
    c.softwareId = softwareIdText({ btmsPartNumber(variant) + "#01", "S654321" });
    c.name = makeName(0x8E, 0, c.address);
    setSetting(c, "variant", btmsVariantName(variant));
    return c;
}

// Checks the value before touching `config`, so a refused option leaves it unchanged. `error` must
// point to a string; it is written only on failure.
bool BtmsController::configure(
    ControllerConfig& config, const std::string& option, const std::string& value, std::string* error)
{
    if (option == "variant") {
        const auto variant = btmsVariantFromName(value);
        if (!variant) {
            *error = "unknown BTMS variant \"" + value + "\" (standard, brakka, zjx, h8rm0415, 58rm0327)";
            return false;
        }
        // Tests the address already in `config`, so the address has to be chosen before this
        // option is applied. The option itself changes neither address nor name.
        if (sendsFromBusMakerAddress(*variant) && config.address != kBusMakerAddress) {
            *error = std::string("the ") + value + " unit sends from 0x98: run it as btms@0x98";
            return false;
        }
        config.softwareId = softwareIdText({ btmsPartNumber(*variant) + "#01", "S654321" });
        setSetting(config, "variant", value);
        return true;
    }
    if (option == "silence") {
        for (const std::string& key : splitList(value)) {
            if (!knownKey(key)) {
                *error = "unknown BTMS message \"" + key + "\" (1 to 9, ff21, ff22, ff23, ffcc, ffcd)";
                return false;
            }
        }
        // Stored as the original text; the constructor splits it again. An empty value passes the
        // check and silences nothing.
        setSetting(config, "silence", value);
        return true;
    }
    *error = "the BTMS has no option \"" + option + "\"";
    return false;
}

// The parameter has been moved into the base class, so everything here reads this->config()
// instead. m_variant is declared before m_messages and is therefore ready when the message list is
// built from it.
BtmsController::BtmsController(ControllerConfig config)
    : SimulatedController(std::move(config))
    , m_variant(variantOf(this->config()))
    , m_messages(btmsMessages(m_variant))
    , m_start(Clock::now())
{
    for (const std::string& key : splitList(settingOf(this->config(), "silence")))
        m_silent.insert(key);
    // Gives lastState() a state with the right firmware identity before the first timer tick.
    m_lastState = btmsFrozenState(m_variant);
    // The two periods match the ones btmsMessages hands out; a message with another period would
    // need its own timer here.
    addTimer(std::chrono::milliseconds(100), [this] { sendDue(100); });
    addTimer(std::chrono::milliseconds(1000), [this] { sendDue(1000); });
    // The manual commands go to destinations 1 and 2, not to the BTMS.
    listenTo(1);
    listenTo(2);
    onMessage(kCommandPgn, [this](const Message& m) { onCommand(m); });
}

// The timers and the command handler use members of this class, which are gone by the time the
// base destructor runs, so stopping has to happen here.
BtmsController::~BtmsController()
{
    stop();
}

void BtmsController::sendSoftwareId(const Message& request)
{
    // H8RM0415 answers no part-number request.
    if (m_variant == BtmsVariant::H8rm0415)
        return;
    SimulatedController::sendSoftwareId(request);
}

void BtmsController::setSilent(const std::string& key, bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (silent)
        m_silent.insert(key);
    else
        m_silent.erase(key);
}

std::set<std::string> BtmsController::silentMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_silent;
}

std::vector<BtmsController::Command> BtmsController::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void BtmsController::clearCommands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
}

BtmsState BtmsController::lastState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastState;
}

void BtmsController::onCommand(const Message& m)
{
    // Also keeps the index into m_lastCommand, which has three elements, within range.
    if (m.destination != 1 && m.destination != 2)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back({ now(), m.source, m.destination, m.data });
    applyBtmsCommandFrame(m.destination, m.data, &m_following);
    m_lastCommand[m.destination] = now();
}

BtmsState BtmsController::stateNow()
{
    // Frozen values take precedence over manual commands too.
    if (m_frozen)
        return btmsFrozenState(m_variant);
    const auto t = now();
    BtmsCommands following;
    {
        // Each destination expires on its own, the limit included: with the last frame at 5.0 s,
        // its values still count at 6.0 s and no longer at 6.1 s. m_following itself is not
        // cleared, only left uncopied.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Commands no longer sent give control back to the unit.
        if (t - m_lastCommand[1] <= kCommandHold) {
            following.pump1Percent = m_following.pump1Percent;
            following.fanPercent = m_following.fanPercent;
            following.heaterWatts = m_following.heaterWatts;
            following.compressorRpm = m_following.compressorRpm;
        }
        if (t - m_lastCommand[2] <= kCommandHold)
            following.valvePercent = m_following.valvePercent;
    }
    return btmsStateAt(std::chrono::duration<double>(t - m_start).count(), m_variant, following);
}

void BtmsController::sendDue(int periodMs)
{
    // One state serves all messages of this tick, so values repeated across messages agree.
    // stateNow and silentMessages take m_mutex themselves, so it must not be held here; working on
    // a copy of the set also keeps it free while sending.
    const BtmsState state = stateNow();
    const std::set<std::string> quiet = silentMessages();
    for (const BtmsMessageSpec& spec : m_messages) {
        if (spec.periodMs != periodMs || quiet.count(spec.key))
            continue;
        Message m;
        m.priority = kDefaultPriority;
        m.pgn = spec.pgn;
        m.source = address();
        m.destination = spec.destination;
        m.data = encodeBtmsMessage(spec.key, state, m_variant);
        sendMessage(m, true);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastState = state;
}

} // namespace bench
