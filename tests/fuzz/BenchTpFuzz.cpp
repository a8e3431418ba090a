// The bench's transport protocol fed arbitrary frames from a peer (each:
// 4-byte identifier, length, up to 8 bytes; one byte moves the clock): it
// delivers only messages J1939-21 allows and never sends without end.

#include "FuzzCheck.h"
#include "TransportProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace bench;
    size_t sent = 0, frames = 0;
    bool sizesOk = true;
    TransportProtocol tp(
        0x4E, TransportTiming {}, [&](const vbus::Frame&) { ++sent; },
        [&](const Message& m) {
            if (m.data.size() < 9 || m.data.size() > 1785)
                sizesOk = false;
        });
    auto now = Clock::time_point {} + std::chrono::seconds(1);
    size_t i = 0;
    while (i + 6 <= size) {
        vbus::Frame f;
        f.id = (uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 | uint32_t(data[i + 2]) << 8
                   | data[i + 3])
            & 0x1FFFFFFF;
        f.extended = true;
        f.dlc = std::min<uint8_t>(data[i + 4] & 0x0F, 8);
        const uint8_t step = data[i + 5];
        i += 6;
        for (int k = 0; k < f.dlc && i < size; ++k)
            f.data[k] = data[i++];
        ++frames;
        tp.onFrame(f, now);
        now += std::chrono::milliseconds(step * 8);
        tp.poll(now);
    }
    // Let every session run out.
    for (int k = 0; k < 64; ++k) {
        now += std::chrono::milliseconds(500);
        tp.poll(now);
    }
    FUZZ_CHECK(sizesOk);
    // Each peer frame may be answered by a few frames; a transfer never
    // answers forever.
    FUZZ_CHECK(sent <= 4 * frames + 64);
    return 0;
}
