#pragma once

// The calibratable parameters a simulated controller keeps in memory, read
// with ReadDataByIdentifier (0x22) and written with WriteDataByIdentifier
// (0x2E); and ECUReset (0x11, key-off-on 0x02). Written values persist
// until the bench stops (a reset keeps them).
//
// - A read of a DID it does not hold is handed on to the service before it
//   (in the end "request out of range").
// - A write needs Security Access at the configured level (0x33 otherwise),
//   the DID's exact length (0x13), and a value in the DID's range (0x31).
//   Every byte 0xFF restores the DID's default value.
// - A reset needs the same login; it answers 51 02, then the controller
//   restarts: silent for a short pause, back in the default session with
//   Security Access locked.
// - Scripted per DID: a lost read reply, or an NRC answered to its reads or
//   writes. Delays of whole services: UdsDiagnosticServices::setReplyDelay.
//
// Thread-safe: services run on the controller's thread, tests ask from theirs.

#include "UdsServer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class SimulatedController;

constexpr uint8_t kSidWriteDataByIdentifier = 0x2E;
constexpr uint8_t kSidEcuReset = 0x11;

struct ParameterSpec {
    uint16_t did = 0;
    Bytes value; // at start; its size is the DID's size
    int64_t minRaw = 0; // the range of a number or boolean (signed big-endian)
    int64_t maxRaw = 0;
    bool text = false; // any bytes are taken
};

// The bench's parameters: those of the program's master list but one
// (0x2103, which these controllers do not hold), with values of their own.
std::vector<ParameterSpec> standardParameters();

class ParameterBank {
public:
    enum class Fault { None, Lost, Negative };

    explicit ParameterBank(std::vector<ParameterSpec> specs);

    // Adds the services to the controller's UDS server (before start); the
    // services keep the bank alive.
    static std::shared_ptr<ParameterBank> install(
        SimulatedController& controller, std::vector<ParameterSpec> specs = standardParameters());

    std::optional<Bytes> value(uint16_t did) const;
    void setValue(uint16_t did, Bytes value);
    std::vector<uint16_t> dids() const;
    // Reads (or writes) of `did` answered with `nrc`, or their replies lost.
    void setReadFault(uint16_t did, Fault fault, int nrc = 0);
    void setWriteNrc(uint16_t did, int nrc); // 0: none
    // The Security Access level writes and resets need (0: none).
    void setRequiredLevel(int level);
    void setRestartPause(std::chrono::milliseconds pause);
    int writes() const; // accepted writes
    int resets() const;
    int reads() const; // answered reads of held DIDs

private:
    UdsReply read(const UdsRequest& r, const UdsServer::Service& fallback);
    UdsReply write(const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback);
    UdsReply reset(const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback);
    bool allowed(SimulatedController& controller) const;

    struct Entry {
        ParameterSpec spec;
        Bytes value;
    };
    mutable std::mutex lock;
    std::map<uint16_t, Entry> entries;
    std::map<uint16_t, std::pair<Fault, int>> readFaults;
    std::map<uint16_t, int> writeNrcs;
    int requiredLevel = 1;
    std::chrono::milliseconds restartPause { 300 };
    int writeCount = 0;
    int resetCount = 0;
    int readCount = 0;
};

} // namespace bench
