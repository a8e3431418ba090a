#pragma once

// A set of simulated controllers run together on one bus: what the
// tarvik-bench program and the integration tests start.

#include "SimulatedController.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

class ControllerBench {
public:
    ControllerBench() = default;
    ~ControllerBench();
    ControllerBench(const ControllerBench&) = delete;
    ControllerBench& operator=(const ControllerBench&) = delete;

    // Adds a controller (before start). False when another one has its address.
    bool add(std::unique_ptr<SimulatedController> controller, std::string* error = nullptr);

    // Starts every controller on `bus` (under `root` when not empty); on a
    // failure the ones started are stopped again.
    bool start(const std::string& bus, std::string* error = nullptr, const std::string& root = {});
    // Stops every controller and joins its thread.
    void stop();

    // By kind name ("efan"), label ("efan@0x4E") or address ("0x4E"); null when none.
    SimulatedController* find(const std::string& target) const;
    const std::vector<std::unique_ptr<SimulatedController>>& controllers() const { return all; }

private:
    std::vector<std::unique_ptr<SimulatedController>> all;
};

// "0x4E", "4Eh" or "78" as an address; nothing when it is not one.
std::optional<uint8_t> parseAddress(const std::string& text);

} // namespace bench
