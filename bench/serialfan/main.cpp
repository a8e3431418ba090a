// tarvik-serialfan: a simulated fan controller's RS-232 side on a
// pseudo-terminal, for a tool run by hand or under Wine (whose COM port is
// linked to the printed path). Answers one fault-log download with N blank
// records (log numbers 1..N). Runs until SIGINT or SIGTERM.

#include "SerialFanController.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

int main(int argc, char** argv)
{
    int records = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc) {
            records = std::atoi(argv[++i]);
            if (records < 0 || records > 255) {
                std::fprintf(stderr, "%s: --records takes 0 to 255\n", argv[0]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--records N]\n", argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // Blocked before the controller's thread starts, which inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    bench::SerialFanController::Script script;
    for (int n = 1; n <= records; ++n)
        script.records.push_back(bench::SerialFanController::blankRecord(uint8_t(n)));
    bench::SerialFanController controller(script);
    std::string error;
    if (!controller.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("tarvik-serialfan: port %s\n", controller.portPath().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::printf("tarvik-serialfan: %zu log bytes sent\n", controller.logBytesSent());
    controller.stop();
    return 0;
}
