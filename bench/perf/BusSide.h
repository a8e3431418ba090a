#pragma once

// The bus side of the benchmark, run as a process of its own so that its
// CPU is not the program's: the five simulated controllers, and a sender of
// numbered frames and of DM1s on the virtual bus named by the environment.
//
// It talks to the benchmark by lines: it writes "priority <text>" (what
// scheduling priority the sender got: raised where permitted, so that the
// load it makes and the host's do not hold it below its rate) and "ready"
// once the controllers run, then reads commands from its standard input:
//   "go <rate> <seconds> <epoch> <dm1 per second>"
//        sends `rate` numbered frames a second for `seconds` (fewer when
//        the sender cannot keep up: it never runs over), and a DM1
//        from address 0x01 `dm1 per second` times a second; writes
//        "dm1 <k> <time us>" for each DM1 (machine-wide monotonic clock,
//        taken just before it went onto the bus), then
//        "sent <frames> <seconds taken> <dm1s>"
//   "quit" stops the controllers and ends.

#include <cstdint>

namespace perf {

// The numbered frames: priority 6, PGN 0xFF80 (proprietary B), source 0x81;
// bytes 0 to 3 the number (big-endian), byte 4 the epoch, then AA 55 FF.
constexpr uint32_t kNumberedId = 0x18FF8081;
constexpr uint32_t kNumberedPgn = 0xFF80;
constexpr uint8_t kNumberedSource = 0x81;

// The measured DM1s: from 0x01 (a fault-box source no simulated controller
// uses), one fault each, SPN kDm1SpnBase + k, FMI 3, occurrence 1.
constexpr uint8_t kDm1Source = 0x01;
constexpr uint32_t kDm1SpnBase = 400000;
constexpr uint32_t kDm1SpnCount = 100000;

// Runs the bus side on the bus of TARVIK_VBUS_DIR / TARVIK_VBUS_NAME;
// returns the process's exit code.
int runBusSide();

} // namespace perf
