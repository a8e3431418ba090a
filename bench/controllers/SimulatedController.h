#pragma once

// A simulated J1939 controller on the virtual bus: one bus member and one
// thread of its own. The thread waits (with a time-out, never spinning) for
// a frame, a timer or a task posted from another thread, and runs
// everything the controller does, so a controller's state is only touched
// on its thread.
//
// Every controller answers, at its address:
// - the J1939 request of the software identification (0xFEDA): its text as
//   one frame when it fits, else by transport protocol (BAM, or RTS/CTS to
//   the requester), the choice configurable;
// - a request of the address claim with its own NAME, and of the DM1 with
//   its DM1; a directed request of anything else with a NACK;
// - UDS requests (ISO 15765-2 over 0xDA00/0xDB00) through its UdsServer:
//   ReadDataByIdentifier 0xF18A gives the system supplier identifier;
// and sends its DM1 every period.
//
// Kinds derive from this class: they set the defaults, add message
// handlers by group, request handlers, timers and UDS services.
//
// Scripted faults (setFault, or in the configuration):
// - Silent: nothing is answered or sent; transfers in progress are dropped.
// - Garbage: answers are malformed: short frames, UDS frames shorter than
//   their length byte, transfers with a packet missing.
// - ContestAddress: claims the tool's address 0xF9 with a NAME lower than
//   the tool's (so it wins), when the fault starts and whenever the tool
//   claims it again.

#include "DiagnosticFaults.h"
#include "IsoTpChannel.h"
#include "J1939.h"
#include "TransportProtocol.h"
#include "UdsDiagnosticServices.h"
#include "UdsServer.h"
#include "VBus.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The system supplier identifier the controllers report with
// ReadDataByIdentifier 0xF18A; the tool's address-finding reply holds it.
constexpr uint16_t kSystemSupplierId = 0x0100;

enum class Fault { None, Silent, Garbage, ContestAddress };
const char* faultName(Fault fault);
// "none", "silent", "garbage", "contest-address" (also "contest").
std::optional<Fault> faultFromName(const std::string& name);

// How a message longer than eight bytes goes out.
enum class TransportMode {
    Auto, // RTS/CTS to the requester of a directed request, else BAM
    Bam, // always broadcast
    RtsCts, // always to the requester
};
const char* transportModeName(TransportMode mode);
std::optional<TransportMode> transportModeFromName(const std::string& name);

struct ControllerTiming {
    std::chrono::milliseconds dm1Period { 1000 };
    TransportTiming transport;
    IsoTpTiming isoTp;
};

struct ControllerConfig {
    std::string kind; // the name the command line uses: "efan", "ecp", ...
    uint8_t address = 0;
    // The software identification: the field-count byte, then fields each
    // ended by '*'.
    std::string softwareId;
    TransportMode softwareIdTransport = TransportMode::Auto;
    uint16_t supplierId = kSystemSupplierId;
    bool udsServer = true;
    UdsSecurityConfig security; // sessions, Security Access, scripted UDS faults
    Name name = makeName(0x00, 0, 0); // the controller's own NAME
    std::vector<Dtc> dtcs; // active faults in its DM1
    DiagnosticConfig diagnostics; // previously active faults, lamps, DM22 answers
    Fault fault = Fault::None;
    // The NAME a contested claim of the tool's address carries: below the
    // tool's (function 0x81) whatever the tool's manufacturer code.
    Name contestName = makeName(0x80, 0, 1);
    ControllerTiming timing;
    // Settings of a kind of its own (name, value), from the command line.
    std::vector<std::pair<std::string, std::string>> settings;
};

// A software-identification text from its fields: the count byte, then
// each field followed by '*'.
std::string softwareIdText(const std::vector<std::string>& fields);

class SimulatedController {
public:
    explicit SimulatedController(ControllerConfig config);
    virtual ~SimulatedController();
    SimulatedController(const SimulatedController&) = delete;
    SimulatedController& operator=(const SimulatedController&) = delete;

    // Joins the bus (under vbus::rootFolder(), or `root` when not empty)
    // and starts the thread. False with the reason when it cannot join or
    // runs already.
    bool start(const std::string& bus, std::string* error = nullptr, const std::string& root = {});
    // Stops and joins the thread and leaves the bus. Safe to call twice.
    // A kind with state of its own calls it in its destructor.
    void stop();
    bool isRunning() const { return running.load(); }

    const std::string& kind() const { return cfg.kind; }
    uint8_t address() const { return cfg.address; }
    // "efan@0x4E"
    std::string label() const;

    // Thread-safe: they take effect on the controller's thread (at once
    // when it is not running). A new fault governs sending at once.
    void setFault(Fault fault);
    Fault fault() const { return currentFault.load(); }
    // The new active faults; those that stop being active move to the
    // previously active list.
    void setDtcs(std::vector<Dtc> dtcs);
    void setSoftwareId(std::string text, TransportMode mode);
    // Runs `task` on the controller's thread (at once when not running).
    void post(std::function<void()> task);
    // The session and Security Access services (thread-safe); null without
    // a UDS server.
    UdsDiagnosticServices* udsDiagnostics() { return diagnostics.get(); }
    // Lets `install` add services to the controller's UDS server; before
    // start only. The services run on the controller's thread.
    void installUdsServices(const std::function<void(UdsServer&, SimulatedController&)>& install);
    // On the controller's thread (from a service): the next segmented UDS
    // reply to `peer` breaks off after this many consecutive frames.
    void cutNextUdsReply(uint8_t peer, std::size_t consecutiveFrames);
    // Thread-safe (not from the controller's own thread): the block size
    // and separation time of the controller's flow controls from the next
    // UDS exchange on; returns once they apply.
    void setIsoTpTiming(IsoTpTiming timing);
    // On the controller's thread (from a service): the block size of its
    // flow controls.
    uint8_t isoTpBlockSize() const { return cfg.timing.isoTp.blockSize; }
    // Thread-safe: consecutive frames of UDS requests that came closer to
    // the one before than the separation time of our flow control.
    int udsSeparationShortfalls() const { return separationShortfalls.load(); }
    // On the controller's thread (from a service): once the reply under way
    // is out, the controller restarts: silent for `pause`, then back in the
    // default UDS session with Security Access locked.
    void restartAfterReply(std::chrono::milliseconds pause);

protected:
    // Registration: in the constructor of a kind, before start.
    using MessageHandler = std::function<void(const Message&)>;
    // Messages of this group addressed to the controller or to everyone,
    // single frames and completed transfers alike.
    void onMessage(uint32_t pgn, MessageHandler handler);
    // Messages to `destination` reach the handlers too (a controller that
    // also listens to frames sent to another address).
    void listenTo(uint8_t destination) { extraDestinations.push_back(destination); }
    // J1939 requests of this group, directed or global; the argument is the
    // request (its source is the requester).
    void onRequest(uint32_t pgn, MessageHandler handler);
    // A periodic timer; returns its id. The first tick is one period after start.
    int addTimer(std::chrono::milliseconds period, std::function<void()> tick);
    UdsServer& udsServer() { return uds; }

    // On the controller's thread only.
    ControllerConfig& config() { return cfg; }
    Clock::time_point now() const { return Clock::now(); }
    bool silent() const { return fault() == Fault::Silent; }
    bool garbage() const { return fault() == Fault::Garbage; }
    // Sends a message of any length: one frame up to eight bytes, else by
    // transport, broadcast or to its destination. Nothing while silent.
    void sendMessage(const Message& message, bool broadcast, Corruption corruption = Corruption::None);
    void sendFrame(const vbus::Frame& frame);
    // A UDS response to `peer` through its ISO 15765-2 channel.
    void sendUds(uint8_t peer, const Bytes& payload);

    // What the controller sends; a kind may override them.
    virtual void sendSoftwareId(const Message& request);
    virtual void sendDm1();
    virtual void handleUds(const UdsRequest& request);
    // Called on the controller's thread when a fault starts (also at start
    // for the configured one) and when it ends.
    virtual void onFaultStarted(Fault fault);
    virtual void onFaultEnded(Fault fault);

private:
    // Diagnostics (DiagnosticFaults.cpp): DM2, DM3, DM11 and DM22 answers.
    void installDiagnostics();
    void applyActiveDtcs(std::vector<Dtc> dtcs);
    Bytes dm1Data() const;
    void sendAck(const Message& request, uint32_t pgn);
    std::optional<Clock::time_point> scheduleStart;

    void run();
    void runPosted();
    void applyFault(Fault old, Fault fault);
    void handleFrame(const vbus::Frame& frame);
    void dispatch(const Message& message);
    void handleRequest(const Message& request);
    void handleAddressClaim(const Message& claim);
    void sendOwnClaim();
    void sendContestClaim();
    IsoTpChannel& isoTp(uint8_t peer);
    std::optional<Clock::time_point> nextDeadline() const;
    void wait(std::optional<Clock::time_point> until);

    ControllerConfig cfg;
    UdsServer uds;
    std::unique_ptr<UdsDiagnosticServices> diagnostics;
    TransportProtocol transport;
    std::map<uint8_t, std::unique_ptr<IsoTpChannel>> isoTpChannels;
    std::atomic<int> separationShortfalls { 0 };
    std::map<uint32_t, MessageHandler> messageHandlers;
    std::map<uint32_t, MessageHandler> requestHandlers;
    std::vector<uint8_t> extraDestinations;

    struct Timer {
        std::chrono::milliseconds period;
        std::function<void()> tick;
        Clock::time_point next;
    };
    std::vector<Timer> timers;

    std::atomic<Fault> currentFault { Fault::None };
    // Held across a send's fault check and the send, and by setFault, so no
    // frame checked before a new silence goes out after setFault returns.
    std::mutex sendLock;
    std::optional<Clock::time_point> restartUntil; // restarting: silent until then
    bool contestLost = false; // a lower NAME than ours claimed the tool's address

    std::unique_ptr<vbus::Member> member;
    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<bool> stopRequested { false };
    int wakeFd = -1;

    // Start, stop and tasks run at once on a stopped controller.
    std::mutex lifeMutex;
    std::mutex postedMutex;
    std::vector<std::function<void()>> posted; // guarded by postedMutex
};

} // namespace bench
