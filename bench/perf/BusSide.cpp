#include "BusSide.h"

#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "VBus.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace perf {

namespace {

void sleepUntilUs(uint64_t due)
{
    timespec ts {};
    ts.tv_sec = time_t(due / 1000000);
    ts.tv_nsec = long(due % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) { }
}

vbus::Frame numbered(uint32_t n, uint8_t epoch)
{
    vbus::Frame f;
    f.id = kNumberedId;
    f.dlc = 8;
    f.data = { uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), epoch, 0xAA, 0x55, 0xFF };
    return f;
}

vbus::Frame dm1(uint32_t k)
{
    const uint32_t spn = kDm1SpnBase + k % kDm1SpnCount;
    const uint8_t fmi = 3;
    vbus::Frame f;
    f.id = 0x18FECA00u | kDm1Source;
    f.dlc = 8;
    // Lamps (amber on), then the fault: SPN low, middle, high 3 bits with
    // the FMI, occurrence count; the last two bytes unused.
    f.data = { 0x04, 0xFF, uint8_t(spn), uint8_t(spn >> 8), uint8_t(((spn >> 16) & 0x07) << 5 | fmi), 0x01,
        0xFF, 0xFF };
    return f;
}

// Raises the calling thread (the sender) above the host load and the
// controllers' threads: real-time (SCHED_FIFO) where the user may, else the
// lowest nice value its limit allows, else it stays as it is. Called after
// the controllers and the bus member have started their threads, which keep
// the ordinary priority. Says what the sender got.
std::string raiseSenderPriority()
{
    sched_param param {};
    param.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return "real-time (SCHED_FIFO " + std::to_string(param.sched_priority) + ")";
    // On Linux the nice value of one thread is set through its thread id.
    const auto tid = id_t(::syscall(SYS_gettid));
    for (int nice = -10; nice < 0; ++nice) {
        if (::setpriority(PRIO_PROCESS, tid, nice) == 0)
            return "nice " + std::to_string(nice) + " (real-time not permitted)";
    }
    return "ordinary (raising it is not permitted)";
}

// One "go": for `seconds`, the numbered frames at `rate` and the DM1s at
// `dm1Rate`, paced on the monotonic clock by a fixed schedule (frame n is
// due at start + n / rate), so a late wake-up does not move the frames
// after it. Frames due while a send was held up go out at once; what the
// sender could not send by the end is not sent (the "sent" line says how
// many were, and the benchmark judges the rate it reached from it).
void send(vbus::Member& member, double rate, double seconds, uint8_t epoch, double dm1Rate, uint32_t& dm1Next)
{
    const uint64_t total = rate > 0 ? uint64_t(rate * seconds + 0.5) : 0;
    const uint64_t start = vbus::nowUs();
    const uint64_t end = start + uint64_t(seconds * 1e6);
    uint64_t sent = 0;
    uint64_t dm1s = 0;
    while (vbus::nowUs() < end) {
        const uint64_t now = vbus::nowUs();
        const uint64_t dm1Due = dm1Rate > 0 ? start + uint64_t(double(dm1s) * 1e6 / dm1Rate) : UINT64_MAX;
        if (dm1Due <= now && dm1Due < end) {
            const uint32_t k = dm1Next++;
            const uint64_t at = vbus::nowUs();
            member.send(dm1(k));
            const uint64_t done = vbus::nowUs();
            ++dm1s;
            // When it was due to go, and when the bus's send returned.
            std::printf("dm1 %u %llu %llu\n", k, static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(done));
            std::fflush(stdout);
            continue;
        }
        if (sent < total) {
            const uint64_t frameDue = start + uint64_t(double(sent) * 1e6 / rate);
            if (frameDue <= now) {
                member.send(numbered(uint32_t(sent), epoch));
                ++sent;
                continue;
            }
            sleepUntilUs(std::min({ frameDue, dm1Due, end }));
            continue;
        }
        sleepUntilUs(std::min(end, dm1Due));
    }
    std::printf("sent %llu %.6f %llu\n", static_cast<unsigned long long>(sent),
        double(vbus::nowUs() - start) / 1e6, static_cast<unsigned long long>(dm1s));
    std::fflush(stdout);
}

} // namespace

int runBusSide()
{
    // A session of its own: the bus stands for hardware, so the scheduler
    // weighs it apart from the program's processes and the host load.
    setsid();
    const std::string bus = vbus::busNameFromEnvironment();
    bench::ControllerBench controllers;
    for (const char* kind : { "efan", "ecp", "mcp", "rooftop", "btms" }) {
        std::string error;
        if (!controllers.add(bench::makeController(kind), &error)) {
            std::fprintf(stderr, "bus side: %s\n", error.c_str());
            return 1;
        }
    }
    std::string error;
    if (!controllers.start(bus, &error)) {
        std::fprintf(stderr, "bus side: %s\n", error.c_str());
        return 1;
    }
    auto member = vbus::Member::join(bus, &error);
    if (!member) {
        std::fprintf(stderr, "bus side: %s\n", error.c_str());
        return 1;
    }
    // This member only sends: what it receives is dropped once its queue
    // is full, which costs nothing.
    std::printf("priority %s\n", raiseSenderPriority().c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    uint32_t dm1Next = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "go") {
            double rate = 0, seconds = 0, dm1Rate = 0;
            int epoch = 0;
            in >> rate >> seconds >> epoch >> dm1Rate;
            send(*member, rate, seconds, uint8_t(epoch), dm1Rate, dm1Next);
        } else if (command == "quit") {
            break;
        }
    }
    member->close();
    controllers.stop();
    return 0;
}

} // namespace perf
