#pragma once

// Logs every frame on a bus in candump's log format, one line per frame:
//   (1436509052.249713) busname 18EEFFF9#0000000000810000
// The identifier has 8 hexadecimal digits for a 29-bit frame and 3 for an
// 11-bit frame; a remote frame shows "R" (and its length when not 0), an
// error frame the error flag 0x20000000 in its identifier. Times are the
// frames' bus time stamps moved onto the wall clock, so lines keep the bus
// order and spacing.
//
// The logger is a member of its own: it sees every frame of every other
// member, the tool's included, from the moment it joined.

#include "VBus.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace bench {

// "(%010llu.%06llu) " then the bus name, a blank and the frame.
constexpr const char* kCandumpTimeFormat = "(%010llu.%06llu) ";
constexpr uint32_t kCandumpErrorFlag = 0x20000000;

// "18EEFFF9#0000000000810000", "123#R4".
std::string candumpFrame(const vbus::Frame& frame);
// The whole line without its newline; `wallMinusMonotonicUs` moves the
// bus time stamp onto the wall clock.
std::string candumpLine(const vbus::Frame& frame, const std::string& bus, int64_t wallMinusMonotonicUs);
// Wall-clock microseconds minus vbus::nowUs(), now.
int64_t wallMinusMonotonicUs();

class CandumpLogger {
public:
    // Joins `bus` (under `root` when not empty) and writes to `path`
    // ("-": standard output), truncating it. Null with the reason on failure.
    static std::unique_ptr<CandumpLogger> open(const std::string& bus, const std::string& path,
        std::string* error = nullptr, const std::string& root = {});
    ~CandumpLogger();
    CandumpLogger(const CandumpLogger&) = delete;
    CandumpLogger& operator=(const CandumpLogger&) = delete;

    // Writes what has arrived, stops the thread and closes the file.
    void stop();
    uint64_t lines() const { return written.load(); }

private:
    CandumpLogger() = default;
    void run();

    std::unique_ptr<vbus::Member> member;
    std::string bus;
    FILE* out = nullptr;
    bool ownsFile = false;
    int64_t offsetUs = 0;
    std::thread thread;
    std::atomic<bool> stopping { false };
    std::atomic<uint64_t> written { 0 };
};

} // namespace bench
