/*
 * Turns the command line into the set of simulated controllers to run, in two passes. The first
 * reads the arguments in order, stores the bench-wide options at once and queues the TARGET=VALUE
 * settings as text. Between the passes the controllers are built from their defaults, so a setting
 * may stand before or after --controllers. The second pass resolves each queued target to pointers
 * into that list, checks the value and stores it in the chosen configurations. All of it is
 * collected in a local BenchOptions, so the caller's object changes only when parsing succeeds.
 */
#include "BenchOptions.h"

#include "Bootloader.h"

#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "FanController.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace bench {

namespace {

// Unlike a plain getline loop, this keeps an empty last part: "1:2:" gives "1", "2" and "", so
// callers can refuse a dangling separator. An empty text gives no parts at all, which is how an
// empty controller list ends up with no controllers.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline yields nothing after a final separator, so the empty part is added by hand.
    if (!text.empty() && text.back() == separator)
        parts.push_back("");
    return parts;
}

// Reads decimal, 0x hexadecimal or, with a leading 0, octal: "16", "0x10" and "020" all give 16.
// The number must fill the whole text and not exceed max. On failure *out keeps its old value, and
// an optional part that is not parsed leaves its preset, as with the count of 1 in parseDtcs.
bool parseNumber(const std::string& text, unsigned long max, unsigned long* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would
    // refuse a good number.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the result into the unsigned range, so the sign is
    // looked for in the text itself. Leftover characters, as in "12x", show up as a non-zero *end.
    if (*end || errno || v > max || text[0] == '-')
        return false;
    *out = v;
    return true;
}

// The controllers a target names: a kind (every controller of it), a
// label "kind@address" or an address.
std::vector<ControllerConfig*> targets(std::vector<ControllerConfig>& all, const std::string& target)
{
    // The pointers refer to elements of `all`, so they hold only while that vector does not grow.
    // parseBenchOptions asks for them after its last push_back.
    std::vector<ControllerConfig*> found;
    const auto at = target.find('@');
    const std::string kind = at == std::string::npos ? target : target.substr(0, at);
    // Without '@' the whole target is tried both as a kind and as an address.
    const std::optional<uint8_t> address
        = parseAddress(at == std::string::npos ? target : target.substr(at + 1));
    for (ControllerConfig& c : all) {
        const bool kindMatches = c.kind == kind;
        const bool addressMatches = address && c.address == *address;
        // "efan@0x4E" must match in kind and address, while a bare "efan" or "0x4E" needs just one
        // of the two. A label whose address does not parse matches nothing.
        if (at != std::string::npos ? (kindMatches && addressMatches) : (kindMatches || addressMatches))
            found.push_back(&c);
    }
    return found;
}

// "110:3,190:4:2" gives SPN 110 with FMI 3 and count 1, then SPN 190 with FMI 4 and count 2. When
// an item is bad, those before it stay in *out, so callers must drop the list on false.
bool parseDtcs(const std::string& text, std::vector<Dtc>* out, std::string* error)
{
    out->clear();
    // Both spellings succeed with an empty list, so a setting can take away faults as well as give
    // them.
    if (text == "none" || text.empty())
        return true;
    for (const std::string& item : split(text, ',')) {
        const auto parts = split(item, ':');
        unsigned long spn = 0, fmi = 0, count = 1;
        // The limits are the J1939 field widths: 19 bits for the SPN, 5 for the FMI and 7 for the
        // occurrence count. They also keep the narrowing casts below from losing bits.
        if (parts.size() < 2 || parts.size() > 3 || !parseNumber(parts[0], 0x7FFFF, &spn)
            || !parseNumber(parts[1], 31, &fmi)
            || (parts.size() == 3 && !parseNumber(parts[2], 127, &count))) {
            *error = "bad fault code \"" + item + "\" (SPN:FMI or SPN:FMI:COUNT)";
            return false;
        }
        out->push_back(Dtc { uint32_t(spn), uint8_t(fmi), uint8_t(count) });
    }
    return true;
}

// Tells the first pass that these names take a value. A name added here also needs a branch in
// applyDiagnosticOption, which returns true without doing anything for a name it has no branch
// for.
bool isDiagnosticOption(const std::string& name)
{
    return name == "--previous" || name == "--lamps" || name == "--dtc-at" || name == "--dm22-refuse";
}

// --previous, --lamps, --dtc-at and --dm22-refuse for the chosen controllers.
bool applyDiagnosticOption(const std::string& name, const std::string& value,
    const std::vector<ControllerConfig*>& chosen, std::string* error)
{
    // In each branch the value is parsed once, before the first controller is touched, so a bad
    // value leaves all of them as they were.
    if (name == "--previous") {
        std::vector<Dtc> dtcs;
        if (!parseDtcs(value, &dtcs, error))
            return false;
        for (ControllerConfig* c : chosen)
            c->diagnostics.previous = dtcs;
    } else if (name == "--lamps") {
        const std::optional<Lamps> lamps = lampsFromText(value);
        if (!lamps) {
            *error
                = "bad lamps \"" + value + "\" (mil, rsl, awl, protect, each :steady, :slow or :fast; none)";
            return false;
        }
        for (ControllerConfig* c : chosen)
            c->diagnostics.lamps = *lamps;
    } else if (name == "--dtc-at") {
        const auto at = value.find('@');
        // The seconds as their own string: strtod's end pointer points into it.
        const std::string seconds = at == std::string::npos ? std::string() : value.substr(0, at);
        char* end = nullptr;
        const double s = std::strtod(seconds.c_str(), &end);
        std::vector<Dtc> dtcs;
        // Up to a year, as --duration: a larger time (or one that is not a
        // number) has no millisecond count to convert to.
        constexpr double kMaxSeconds = 366.0 * 24 * 3600;
        // strtod also reads "inf" and "nan", hence the test for a finite number. A value without
        // '@' leaves `seconds` empty and is refused here, before at + 1 is used below.
        if (seconds.empty() || *end || !std::isfinite(s) || s < 0 || s > kMaxSeconds) {
            *error = "bad --dtc-at \"" + value + "\" (SECONDS@CODES)";
            return false;
        }
        // Everything after the first '@' is the code list, and "none" is valid there: "5@110:3"
        // and "20@none" together make one fault active from second 5 to second 20.
        if (!parseDtcs(value.substr(at + 1), &dtcs, error))
            return false;
        for (ControllerConfig* c : chosen) {
            auto& schedule = c->diagnostics.schedule;
            // The time is cut to whole milliseconds, so 2.5 becomes 2500. Unlike --previous, which
            // replaces the list, a repeated --dtc-at adds an entry.
            schedule.emplace_back(std::chrono::milliseconds(long(s * 1000)), dtcs);
            // The options may come in any order of time, so the schedule is sorted again after
            // each one. The stable sort keeps entries with equal times in command-line order.
            std::stable_sort(schedule.begin(), schedule.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
        }
    } else if (name == "--dm22-refuse") {
        // A number is accepted besides the three words. The limit of 0xFE makes it fit the byte
        // stored below and keeps 0xFF out.
        unsigned long reason = 0;
        if (value == "general")
            reason = kDm22ReasonGeneral;
        else if (value == "denied")
            reason = kDm22ReasonAccessDenied;
        else if (value == "unknown")
            reason = kDm22ReasonUnknownDtc;
        else if (!parseNumber(value, 0xFE, &reason)) {
            *error = "bad DM22 refusal \"" + value + "\" (general, denied, unknown or a reason number)";
            return false;
        }
        for (ControllerConfig* c : chosen)
            c->diagnostics.dm22Refusal = uint8_t(reason);
    }
    return true;
}

// One of the UDS options on a controller's security settings.
bool applyUdsSetting(
    const std::string& name, const std::string& value, UdsSecurityConfig* security, std::string* error)
{
    // a and b receive the numbers of whichever option is handled. The split at ':' serves the
    // options that take a pair; --secret uses the value whole, so a key may contain ':'.
    unsigned long a = 0, b = 0;
    const auto parts = split(value, ':');
    if (name == "--secret") {
        // The characters of the argument are the key bytes themselves, 16 of them for the 128 bits
        // of AES-128. A key written out in hexadecimal digits is not decoded and would have the
        // wrong length.
        if (value.size() != 16) {
            *error = "the secret is 16 bytes, not \"" + value + "\"";
            return false;
        }
        security->secret = value;
    } else if (name == "--uds-nrc") {
        if (parts.size() != 2 || !parseNumber(parts[0], 0xFF, &a) || !parseNumber(parts[1], 0xFF, &b)) {
            *error = "bad --uds-nrc \"" + value + "\" (SERVICE:NRC, e.g. 0x27:0x22)";
            return false;
        }
        // One code is held per service: "0x27:0x22" stores 0x22 under 0x27, a repeat for 0x27
        // replaces it, and another service adds its own entry.
        security->injectedNrc[uint8_t(a)] = uint8_t(b);
    } else if (name == "--uds-lose") {
        if (!parseNumber(value, 0xFF, &a)) {
            *error = "bad --uds-lose \"" + value + "\" (a service, e.g. 0x10)";
            return false;
        }
        security->lostReplies.insert(uint8_t(a));
    } else if (name == "--uds-pending") {
        // The delay may be 0 and goes up to 600000 ms, which is ten minutes.
        if (parts.size() != 2 || !parseNumber(parts[0], 0xFF, &a) || !parseNumber(parts[1], 600000, &b)) {
            *error = "bad --uds-pending \"" + value + "\" (SERVICE:MS, e.g. 0x10:300)";
            return false;
        }
        security->pending[uint8_t(a)] = std::chrono::milliseconds(b);
    } else if (name == "--session-timeout") {
        // Zero is refused by its own test because parseNumber checks just the upper limit, here
        // one hour.
        if (!parseNumber(value, 3600000, &a) || a == 0) {
            *error = "bad --session-timeout \"" + value + "\" (milliseconds)";
            return false;
        }
        security->sessionTimeout = std::chrono::milliseconds(a);
    } else if (name == "--sa-lockout") {
        // At least one attempt is required, while the delay may be 0. "3:10000" stores three
        // attempts and ten seconds.
        if (parts.size() != 2 || !parseNumber(parts[0], 255, &a) || a == 0
            || !parseNumber(parts[1], 3600000, &b)) {
            *error = "bad --sa-lockout \"" + value + "\" (ATTEMPTS:MS, e.g. 3:10000)";
            return false;
        }
        security->maxAttempts = int(a);
        security->lockoutDelay = std::chrono::milliseconds(b);
    }
    return true;
}

} // namespace

// A failure returns before *options is written, so the caller keeps its earlier object and finds
// the reason in *error. A bench-wide option given twice keeps its last value.
bool parseBenchOptions(const std::vector<std::string>& args, BenchOptions* options, std::string* error)
{
    BenchOptions o;
    // The environment's name goes in first so that a later --bus can override it.
    o.bus = vbus::busNameFromEnvironment();
    std::string list = kDefaultControllers;
    std::vector<std::pair<std::string, std::string>> settings; // option, value: applied to the controllers
    // Left empty unless the option is given, which tells "keep the default of each controller"
    // apart from an explicit 0.
    std::optional<unsigned long> dm1Period;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help ends the parsing at once: later arguments are not read and the queued settings are
        // not checked. A mistake standing before it is still reported instead.
        if (a == "--help" || a == "-h") {
            o.help = true;
            *options = o;
            return true;
        }
        std::string name = a, value;
        bool hasValue = false;
        // Splits at the first '=' only, so "--fault=btms=silent" gives the name "--fault" and the
        // value "btms=silent", the same as "--fault btms=silent". An argument without the leading
        // "--" is not split.
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        // Apart from help, each option takes a value, so a name missing from this list counts as
        // unknown. A new option has to be added here as well as to the pass that handles it.
        const bool takesValue = name == "--bus" || name == "--controllers" || name == "--fault"
            || name == "--log" || name == "--transport" || name == "--dtc" || name == "--dm1-period"
            || name == "--duration" || isDiagnosticOption(name) || name == "--secret" || name == "--uds-nrc"
            || name == "--uds-lose" || name == "--uds-pending" || name == "--session-timeout"
            || name == "--sa-lockout" || name == "--failed-fans" || name == "--form" || name == "--variant"
            || name == "--silence" || name == "--flash-fault" || name == "--flash-max-block";
        if (!takesValue) {
            *error = "unknown option \"" + a + "\" (see --help)";
            return false;
        }
        // The flag is tested rather than the text, so "--log=" counts as a given, empty value.
        // Otherwise the next argument is taken as it stands, even one that begins with "--", and
        // ++i keeps the loop from reading it again as an option.
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (name == "--bus") {
            if (!vbus::isValidBusName(value)) {
                *error = "invalid bus name \"" + value + "\"";
                return false;
            }
            o.bus = value;
        } else if (name == "--controllers") {
            // Kept as text until all arguments are read. A second --controllers replaces the first
            // list and does not extend it.
            list = value;
        } else if (name == "--log") {
            o.logPath = value;
        } else if (name == "--dm1-period") {
            unsigned long ms = 0;
            if (!parseNumber(value, 3600000, &ms)) {
                *error = "bad DM1 period \"" + value + "\" (milliseconds; 0 sends none)";
                return false;
            }
            dm1Period = ms;
        } else if (name == "--duration") {
            char* end = nullptr;
            const double s = std::strtod(value.c_str(), &end);
            // At most a year: anything larger (or not a number) has no
            // millisecond count to convert to.
            constexpr double kMaxSeconds = 366.0 * 24 * 3600;
            if (value.empty() || *end || !std::isfinite(s) || s < 0 || s > kMaxSeconds) {
                *error = "bad duration \"" + value + "\" (seconds, 0 to 31622400)";
                return false;
            }
            // Fractions of a second count down to the millisecond: "1.5" gives 1500.
            o.duration = std::chrono::milliseconds(long(s * 1000));
        } else {
            // What is not bench-wide waits here, because the controllers it targets do not exist
            // yet.
            settings.emplace_back(name, value);
        }
    }

    // "none": the bus with no controller, for a peer of one's own.
    if (list == "none")
        list.clear();
    for (const std::string& item : split(list, ',')) {
        const auto at = item.find('@');
        // Without '@' the position is npos and substr returns the whole item, so a bare kind needs
        // no case of its own.
        const std::string kind = item.substr(0, at);
        auto config = defaultConfig(kind);
        if (!config) {
            std::string kinds;
            for (const std::string& k : controllerKinds())
                kinds += (kinds.empty() ? "" : ", ") + k;
            *error = "unknown controller \"" + kind + "\" (one of " + kinds + ")";
            return false;
        }
        if (at != std::string::npos) {
            const auto address = parseAddress(item.substr(at + 1));
            if (!address) {
                *error = "bad address in \"" + item + "\"";
                return false;
            }
            config->address = *address;
        }
        // An address names one controller on the bus, so it may be taken once. "efan,efan" is
        // refused at the second item, while "efan,efan@0x50" passes. The test follows the override
        // above because the address in use is what counts, not the default of the kind.
        for (const ControllerConfig& other : o.controllers) {
            if (other.address == config->address) {
                *error = "\"" + item + "\": address already taken by " + other.kind;
                return false;
            }
        }
        // One period for all controllers, written over whatever default the kind came with.
        if (dm1Period)
            config->timing.dm1Period = std::chrono::milliseconds(*dm1Period);
        o.controllers.push_back(std::move(*config));
    }

    // Settings apply in command-line order, so where a single value is kept the later one wins:
    // "--fault efan=silent" followed by "--fault efan=none" ends with no fault.
    for (const auto& [name, setting] : settings) {
        // The first '=' ends the target, so the value may contain further ones, as a secret can.
        const auto eq = setting.find('=');
        if (eq == std::string::npos) {
            *error = name + " wants TARGET=VALUE, not \"" + setting + "\"";
            return false;
        }
        const std::string target = setting.substr(0, eq), value = setting.substr(eq + 1);
        const auto chosen = targets(o.controllers, target);
        // A target that matches nothing is an error and not a silent no-op. With "--controllers
        // none", any setting therefore fails here.
        if (chosen.empty()) {
            *error = name + ": no controller \"" + target + "\" runs";
            return false;
        }
        if (name == "--fault") {
            const auto fault = faultFromName(value);
            if (!fault) {
                *error = "unknown fault \"" + value + "\" (none, silent, garbage, contest-address)";
                return false;
            }
            for (ControllerConfig* c : chosen)
                c->fault = *fault;
        } else if (name == "--transport") {
            const auto mode = transportModeFromName(value);
            if (!mode) {
                *error = "unknown transport \"" + value + "\" (auto, bam, rts)";
                return false;
            }
            for (ControllerConfig* c : chosen)
                c->softwareIdTransport = *mode;
        } else if (name == "--secret" || name == "--uds-nrc" || name == "--uds-lose"
            || name == "--uds-pending" || name == "--session-timeout" || name == "--sa-lockout") {
            // The value is parsed again for each controller. Whether it is valid does not depend
            // on the controller, so a bad one already fails at the first.
            for (ControllerConfig* c : chosen)
                if (!applyUdsSetting(name, value, &c->security, error))
                    return false;
        } else if (name == "--variant" || name == "--silence") {
            // substr(2) drops the dashes, so the key passed on is "variant" or "silence". The
            // check needs the controller too and is left to configureController.
            for (ControllerConfig* c : chosen)
                if (!configureController(*c, name.substr(2), value, error))
                    return false;
        } else if (name == "--dtc") {
            std::vector<Dtc> dtcs;
            if (!parseDtcs(value, &dtcs, error))
                return false;
            for (ControllerConfig* c : chosen)
                c->dtcs = dtcs;
        } else if (name == "--flash-fault" || name == "--flash-max-block") {
            const std::string key = name.substr(2);
            // Checked now, while the error can still name the option. What is stored is the text,
            // which Bootloader::installFromSettings parses again. Entries are appended, so several
            // --flash-fault options add up.
            if (const std::string why = Bootloader::settingError(key, value); !why.empty()) {
                *error = name + ": " + why;
                return false;
            }
            for (ControllerConfig* c : chosen)
                c->settings.emplace_back(key, value);
        } else if (name == "--failed-fans" || name == "--form") {
            const std::string key = name.substr(2);
            if (const std::string why = FanController::settingError(key, value); !why.empty()) {
                *error = name + ": " + why;
                return false;
            }
            // The value is known to be valid by now; this checks that the controller has such a
            // setting. Five kinds can report failed fans, but only the two E-Fan kinds have a form
            // to choose.
            for (ControllerConfig* c : chosen) {
                const bool fan = c->kind == "efan" || c->kind == "efan-old" || c->kind == "ecp"
                    || c->kind == "mcp" || c->kind == "rooftop";
                if (!fan || (key == "form" && c->kind != "efan" && c->kind != "efan-old")) {
                    *error = name + ": " + c->kind + " has no such setting";
                    return false;
                }
                c->settings.emplace_back(key, value);
            }
        } else if (!applyDiagnosticOption(name, value, chosen, error)) {
            return false;
        }
    }
    *options = std::move(o);
    return true;
}

// Written by hand and not built from the parser: the defaults, ranges, kinds and addresses in it
// repeat values held elsewhere, such as kDefaultControllers and the limits in parseBenchOptions. A
// change on one side needs the same change on the other.
std::string benchUsage()
{
    // In a raw string the line breaks, the indentation and the backslashes of the examples are
    // printed as they stand. The text must not contain a closing parenthesis directly followed by
    // a double quote, which would end it.
    return R"(Usage: tarvik-bench [OPTION]...
Runs simulated J1939 controllers on a virtual CAN bus until stopped (Ctrl+C,
SIGINT or SIGTERM). Each controller answers the software-identification
request (PGN 0xFEDA) and the UDS read of identifier 0xF18A, runs UDS
sessions (0x10, 0x3E, identifier 0xF186) and Security Access (0x27: the key is
AES-128-ECB of the seed under the controller's secret), and sends a DM1
every second. The fan controllers send their status every 100 ms (new
form: 0xB1FF, and 0xB2FF firmware and fan states every second; old form:
0xB100/0xB200/0xB300 to 0x00), with fans that spin up and down, and follow
the tool's manual fan commands in their own form (new: 0xB1xx to their
address; old: 0xB100/0xB200/0xB300 to 0x00). The other senders send the
engine, vehicle and transmission messages and fan-speed requests. Each
controller answers DM1 and DM2 requests, clears its fault lists on DM3 and
DM11 and single faults on DM22.

Options:
  --bus NAME              the bus to join (default: $TARVIK_VBUS_NAME, else
                          "default"; the bus folder is under $TARVIK_VBUS_DIR
                          when set)
  --controllers LIST      comma-separated controllers, each KIND or
                          KIND@ADDRESS (default: efan,ecp,mcp,rooftop,btms,
                          engine,transmission,aux-cm1,fan-requests,wave,pcs),
                          or "none" for the bus alone with no controller
                          (to run a controller of your own on it, through
                          tarvik-socketcand or the vbus library).
                          Kinds and their addresses:
                            efan      new-form E-Fan        0x4E
                            efan-old  old-form E-Fan        0x35
                            ecp       ECP fan controller    0x9A
                            mcp       MCP fan controller    0x98
                            rooftop   rooftop cooler        0x99
                            btms      BTMS                  0xBC
                          other senders (no UDS, no DM1):
                            engine        EEC1, EEC2, CCVS, IC1,  0x00
                                          ET1, VEP1, CM1 to all
                            transmission  TRF1, CM1 to 0x00,      0x03
                                          0x4E, 0x99 and all
                            aux-cm1       CM1 to 0x4E             0x27
                            fan-requests  ECP and MCP requests    0x5A
                                          0x78FF, 0x75FF
                            wave          CM1 to all              0x66
                            pcs           CM1 to 0x4E and all     0x80
  --fault TARGET=FAULT    a scripted fault (repeatable). TARGET is a kind,
                          KIND@ADDRESS or an address; FAULT is one of
                            none             behave
                            silent           answer and send nothing
                            garbage          malformed and short frames,
                                             transfers with a packet missing
                            contest-address  claim the tool's address 0xF9
                                             with a winning NAME, again
                                             whenever the tool claims it
  --transport TARGET=MODE how a software identification longer than 8 bytes
                          goes out: auto (RTS/CTS to the requester of a
                          directed request, else BAM), bam, rts
  --dtc TARGET=CODES      active faults in the DM1: SPN:FMI[:COUNT], comma-
                          separated (two or more go out by BAM); none
  --previous TARGET=CODES previously active faults (sent in the DM2)
  --dtc-at TARGET=SECONDS@CODES
                          the active faults from SECONDS after start on
                          (repeatable); faults that stop being active move
                          to the previously active list
  --lamps TARGET=LAMPS    the lamps lit while a fault is active: mil, rsl,
                          awl, protect, each with :steady (default), :slow
                          or :fast, comma-separated; none (default: awl:slow)
  --dm22-refuse TARGET=REASON
                          refuse every DM22 individual clear: general,
                          denied, unknown or a J1939-73 reason number
  --secret TARGET=KEY     the 16-byte Security Access secret (AES-128 key;
                          default TarvikBenchKey16)
  --uds-nrc TARGET=SID:NRC  answer UDS service SID with the negative response
                          code NRC (repeatable)
  --uds-lose TARGET=SID   the replies to UDS service SID are lost
  --uds-pending TARGET=SID:MS  answer UDS service SID with 0x78 (response
                          pending) first and the reply MS milliseconds later
  --session-timeout TARGET=MS  back to the default session (and locked)
                          after MS without a request (default 5000)
  --sa-lockout TARGET=N:MS  N wrong keys start a lock-out of MS (default 3:10000)
  --flash-fault TARGET=STEP:FAULT  a fault of the bootloader (repeatable):
                          STEP is date, erase, download, transfer, exit,
                          check or reset; FAULT an NRC (0x72), "pending"
                          (0x78 first), "drop" (no reply), each at the
                          step's first request or at STEP@N's N-th; or
                          transfer:off@N (switched off at the N-th
                          TransferData request)
  --flash-max-block TARGET=N  the bootloader's maximum block length
                          (default 4095)
  --dm1-period MS         DM1 period in milliseconds (0: no DM1)
  --failed-fans TARGET=FANS
                          fans a fan controller reports failed: fan numbers
                          (its first bank), or rad:N, cac:N, oc:N, comma-
                          separated; none
  --form TARGET=FORM      the message form of an E-Fan (efan, efan-old): old
                          or new; its status messages, software
                          identification and the commands it follows change
  --variant TARGET=NAME   the BTMS unit it runs as, with the part number
                          that selects it:
                            standard  58RM0305 (the default)
                            brakka    58RM0190: messages 3 to 5 as 0xFF21
                                      to 0xFF23 in its own layouts
                            zjx       58RM0284: also 0xFF21 in its layout
                            h8rm0415  no part number; 0xFFCC/0xFFCD
                            58rm0327  58RM0327; 0xFFCC/0xFFCD
                          The last two send from 0x98: run them as
                          btms@0x98 (without mcp). The BTMS sends messages
                          1 to 8 (and 0xFF21 to 0xFF23) every 100 ms,
                          message 9 and 0xFFCC/0xFFCD every second, with
                          moving values; it follows the tool's manual
                          commands (PGN 0xB500 to destinations 1 and 2)
                          while they come.
  --silence TARGET=LIST   BTMS messages it does not send, comma-separated:
                          1 to 9, ff21, ff22, ff23, ffcc, ffcd
  --log FILE              log every frame on the bus, the tool's included,
                          in candump's log format ("-": standard output)
  --duration SECONDS      stop by itself after this long (up to a year)
  -h, --help              this text

Examples:
  tarvik-bench --bus bench1 --controllers efan,ecp,mcp,rooftop,btms \
      --fault btms=silent --log bench1.log
  tarvik-bench --controllers efan,efan-old,engine,transmission \
      --failed-fans efan=3,9 --form efan-old=new --fault engine=silent
  tarvik-bench --bus bench1 --controllers none --log bench1.log
      the bus with no controller: the program and a peer of your own meet
      on it, and every frame is logged
)";
}

} // namespace bench
