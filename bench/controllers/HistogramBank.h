#pragma once

// The run-time and duty-cycle histograms a simulated controller keeps, read
// with ReadDataByIdentifier (0x22) and reset with WriteDataByIdentifier
// (0x2E). Each histogram has a bin-edge record and a bin-value record (ten
// unsigned 32-bit big-endian numbers each), and may have a total run time
// and a rated life (4-byte whole seconds). The bins and the total grow
// while the bench runs; a write of the value record zeroes it (and the
// total), whatever bytes it carries.
//
// Faults a test scripts per identifier: the reply lost, a reply that breaks
// off after some consecutive frames, or a negative response code.
//
// Thread-safe: services run on the controller's thread, tests ask from theirs.

#include "UdsServer.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class SimulatedController;

struct HistogramSpec {
    std::string name;
    uint16_t xDid = 0;
    uint16_t yDid = 0;
    uint16_t totalDid = 0; // 0: none
    uint16_t lifeDid = 0; // 0: none
    std::array<uint32_t, 10> edges {}; // raw bin edges
    std::array<uint32_t, 10> start {}; // raw bin values at start
    std::array<double, 10> growth {}; // raw counts added per second of bench time
    uint32_t totalStart = 0;
    uint32_t life = 0;
};

// The histograms of the program's master list, with plausible values.
std::vector<HistogramSpec> standardHistograms();

class HistogramBank {
public:
    using Clock = std::chrono::steady_clock;

    enum class ReadFault { None, Lost, Partial, Negative };

    explicit HistogramBank(std::vector<HistogramSpec> specs);

    // Adds the reads and writes to the controller's UDS server (before start);
    // the services keep the bank alive.
    static std::shared_ptr<HistogramBank> install(
        SimulatedController& controller, std::vector<HistogramSpec> specs = standardHistograms());

    // The record of `did` now, or nothing for an identifier it does not hold.
    std::optional<Bytes> record(uint16_t did);
    // Raw bin values of the histogram whose value record is `yDid`.
    std::array<uint32_t, 10> bins(uint16_t yDid) const;
    // Stops or restarts the growth (tests that compare values).
    void setGrowing(bool on);
    // Replaces the raw bins of a histogram.
    void setBins(uint16_t yDid, const std::array<uint32_t, 10>& raw);

    // Scripted faults of reads of `did`: `param` is the number of
    // consecutive frames (Partial) or the NRC (Negative).
    void setReadFault(uint16_t did, ReadFault fault, int param = 0);
    // An NRC answered to writes (0: none).
    void setWriteNrc(int nrc);
    int resets() const;

private:
    struct Histogram {
        HistogramSpec spec;
        std::array<double, 10> bins {};
        double total = 0;
    };
    void advanceLocked(Clock::time_point now);
    UdsReply read(const UdsRequest& r, SimulatedController& controller, const UdsServer::Service& fallback);
    UdsReply write(const UdsRequest& r, const UdsServer::Service& fallback);

    mutable std::mutex lock;
    std::vector<Histogram> histograms;
    Clock::time_point last = Clock::now();
    bool growing = true;
    std::map<uint16_t, std::pair<ReadFault, int>> readFaults;
    int writeNrc = 0;
    int resetCount = 0;
};

} // namespace bench
