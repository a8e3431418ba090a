// The J1939 transport-protocol reassembly of the Kvaser and Vector paths,
// fed a stream of frames (each: priority, PGN in 3 bytes, source,
// destination, length, then up to 8 data bytes; one byte moves the clock).
// Ordinary frames pass through unchanged; a completed transfer has a size
// that its sender announced and that J1939-21 allows; every CTS asks for no
// more packets than the sender's RTS allows (the last RTS to the tool that
// announced a valid transfer: one that is refused, or that goes to another
// node, leaves the transfer to the tool and its limit as they were).

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "bus/LongMessageHandler.h"

#include <map>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto now = std::chrono::steady_clock::time_point {};
    std::map<std::pair<int, int>, std::set<int>> announced; // (sa, da) -> sizes
    std::map<int, int> maxPerCts; // sender -> the limit of its transfer to the tool
    bool ctsOk = true;
    LongMessageHandler handler(
        [&](quint32 pgn, quint8, quint8 sa, quint8 da, const QByteArray& d) {
            if (pgn == 0xEC00 && d.size() >= 2 && quint8(d[0]) == 0x11 && sa == 0xF9) {
                auto it = maxPerCts.find(da);
                if (it != maxPerCts.end() && it->second != 0xFF && quint8(d[1]) > it->second)
                    ctsOk = false;
            }
        },
        [&] { return now; });

    size_t i = 0;
    while (i + 7 <= size) {
        const quint8 pri = data[i] & 7;
        const quint32 pgn = (quint32(data[i + 1]) << 16 | quint32(data[i + 2]) << 8 | data[i + 3]) & 0x3FFFF;
        const quint8 sa = data[i + 4], da = data[i + 5];
        const int len = std::min<int>(data[i + 6] & 0x0F, 8);
        i += 7;
        if (i + size_t(len) > size)
            break;
        const QByteArray payload(reinterpret_cast<const char*>(data + i), len);
        i += size_t(len);
        now += std::chrono::milliseconds(pri * 97); // some frames come late

        const bool cm = (pgn & 0x3FF00) == 0xEC00, dt = (pgn & 0x3FF00) == 0xEB00;
        if (cm && len == 8 && (quint8(payload[0]) == 0x10 || quint8(payload[0]) == 0x20)) {
            const int bytes = quint8(payload[1]) | quint8(payload[2]) << 8;
            announced[{ sa, quint8(payload[0]) == 0x20 ? 0xFF : da }].insert(bytes);
            const bool valid = bytes >= 9 && bytes <= 1785 && quint8(payload[3]) == (bytes + 6) / 7;
            if (quint8(payload[0]) == 0x10 && da == 0xF9 && valid && quint8(payload[4]) != 0)
                maxPerCts[sa] = quint8(payload[4]);
        }
        const auto [done, msg] = handler.assemble(pri, pgn, sa, da, payload);
        if (!cm && !dt) {
            FUZZ_CHECK(done);
            FUZZ_CHECK(msg.data() == payload);
            continue;
        }
        if (done && dt) {
            const int n = msg.data().size();
            FUZZ_CHECK(n >= 9 && n <= 1785);
            const auto key = std::make_pair(int(sa), int(da == 0xFF ? 0xFF : da));
            FUZZ_CHECK(announced.count(key) && announced[key].count(n));
        }
    }
    FUZZ_CHECK(ctsOk);
    return 0;
}
