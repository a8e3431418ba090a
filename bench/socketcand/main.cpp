// tarvik-socketcand: serves one virtual bus over the socketcand protocol on
// 127.0.0.1, so that python-can and other socketcand clients join it.
// Runs until SIGINT or SIGTERM.

#include "SocketcandBridge.h"
#include "VBus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <time.h>

namespace {

void usage(const char* program)
{
    std::fprintf(stderr,
        "usage: %s [--bus NAME] [--port N] [--vbus-dir DIR]\n"
        "  --bus NAME      virtual bus to serve (default: $TARVIK_VBUS_NAME or \"default\")\n"
        "  --port N        TCP port on 127.0.0.1 (default 29536; 0: a free one, printed)\n"
        "  --vbus-dir DIR  folder of the virtual buses (default: $TARVIK_VBUS_DIR or the\n"
        "                  per-user folder in $TMPDIR)\n",
        program);
}

} // namespace

int main(int argc, char** argv)
{
    SocketcandBridge::Options options;
    options.bus = vbus::busNameFromEnvironment();
    options.port = 29536; // socketcand's usual port
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bus" && hasValue) {
            options.bus = argv[++i];
        } else if (arg == "--port" && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) {
                std::fprintf(stderr, "%s: bad port %s\n", argv[0], argv[i]);
                return 2;
            }
            options.port = uint16_t(port);
        } else if (arg == "--vbus-dir" && hasValue) {
            options.vbusRoot = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }

    // The signals are taken by sigtimedwait below; blocked before the serving
    // thread starts, so that it inherits the mask and never sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto bridge = SocketcandBridge::start(options, &error);
    if (!bridge) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf(
        "tarvik-socketcand: bus \"%s\" on 127.0.0.1:%u\n", bridge->bus().c_str(), unsigned(bridge->port()));
    std::fflush(stdout);

    int status = 0;
    while (true) {
        const timespec tick { 1, 0 }; // also notices a serving thread that failed
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (!bridge->isRunning()) {
            status = 1;
            break;
        }
    }
    bridge->stop();
    std::printf("tarvik-socketcand: stopped\n");
    return status;
}
