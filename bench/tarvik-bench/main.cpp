// tarvik-bench: runs a chosen set of simulated controllers on a named virtual
// bus until SIGINT or SIGTERM (or --duration), optionally logging every
// frame in candump's log format. See --help.

#include "BenchOptions.h"
#include "Bootloader.h"
#include "CandumpLogger.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "HistogramBank.h"
#include "ParameterBank.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bench::BenchOptions options;
    std::string error;
    if (!bench::parseBenchOptions(args, &options, &error)) {
        std::fprintf(stderr, "tarvik-bench: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(bench::benchUsage().c_str(), stdout);
        return 0;
    }

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The logger joins first so it sees the controllers' first frames.
    std::unique_ptr<bench::CandumpLogger> logger;
    if (!options.logPath.empty()) {
        logger = bench::CandumpLogger::open(options.bus, options.logPath, &error);
        if (!logger) {
            std::fprintf(stderr, "tarvik-bench: %s\n", error.c_str());
            return 1;
        }
    }

    bench::ControllerBench controllers;
    std::string names;
    for (bench::ControllerConfig& config : options.controllers) {
        const auto settings = config.settings;
        auto controller = bench::makeController(std::move(config));
        // Every controller keeps run-time and duty-cycle histograms.
        bench::HistogramBank::install(*controller);
        // And calibratable parameters, kept until the bench stops.
        bench::ParameterBank::install(*controller);
        // And a bootloader that takes flash downloads.
        bench::Bootloader::installFromSettings(*controller, settings);
        names += (names.empty() ? "" : ", ") + controller->label();
        if (controller->fault() != bench::Fault::None)
            names += std::string(" (") + bench::faultName(controller->fault()) + ")";
        if (!controllers.add(std::move(controller), &error)) {
            std::fprintf(stderr, "tarvik-bench: %s\n", error.c_str());
            return 2;
        }
    }
    if (!controllers.start(options.bus, &error)) {
        std::fprintf(stderr, "tarvik-bench: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "tarvik-bench: running %s on bus \"%s\"\n",
        names.empty() ? "no controller" : names.c_str(), options.bus.c_str());

    int signal = 0;
    if (options.duration.count() > 0) {
        timespec timeout {};
        timeout.tv_sec = time_t(options.duration.count() / 1000);
        timeout.tv_nsec = long(options.duration.count() % 1000) * 1000000;
        while ((signal = sigtimedwait(&stopSignals, nullptr, &timeout)) < 0 && errno == EINTR) { }
    } else {
        while (sigwait(&stopSignals, &signal) != 0) { }
    }

    controllers.stop();
    if (logger)
        logger->stop();
    std::fprintf(stderr, "tarvik-bench: stopped%s\n", signal > 0 ? " by signal" : "");
    return 0;
}
