// A bus member in a process of its own, for tests: joins the bus named on the
// command line, prints "ready", then answers each of `count` frames with the
// same identifier and format and every data byte inverted. Exit code 0 when
// all were answered, 2 when none came for 10 s, 1 on a join failure.

#include "VBus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BUS COUNT\n", argv[0]);
        return 1;
    }
    std::string error;
    auto member = vbus::Member::join(argv[1], &error);
    if (!member) {
        std::fprintf(stderr, "join failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const long count = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < count; ++i) {
        auto frame = member->receive(std::chrono::seconds(10));
        if (!frame)
            return 2;
        vbus::Frame reply = *frame;
        reply.timestampUs = 0;
        for (int b = 0; b < reply.dlc; ++b)
            reply.data[b] = uint8_t(~reply.data[b]);
        if (!member->send(reply))
            return 1;
    }
    return 0;
}
