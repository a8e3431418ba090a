#pragma once

// The command line of tarvik-bench, parsed into the controllers to run.

#include "SimulatedController.h"

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct BenchOptions {
    std::string bus; // the bus to join
    std::vector<ControllerConfig> controllers; // in the order given
    std::string logPath; // candump log; "-" standard output; empty: none
    std::chrono::milliseconds duration { 0 }; // run this long; 0: until stopped
    bool help = false;
};

constexpr const char* kDefaultControllers
    = "efan,ecp,mcp,rooftop,btms,engine,transmission,aux-cm1,fan-requests,wave,pcs";

// Parses the arguments after the program name. False with the reason in
// `error` for anything it does not understand.
bool parseBenchOptions(const std::vector<std::string>& args, BenchOptions* options, std::string* error);

// The --help text.
std::string benchUsage();

} // namespace bench
