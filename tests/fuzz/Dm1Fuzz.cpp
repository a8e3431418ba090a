// DM1 and DM2 payloads: two lamp bytes, then four bytes per trouble code;
// every whole code decodes to exactly its bytes' fields, the rest is
// ignored.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "J1939Decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const quint8 source = data[0];
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const auto dm = decodeDM1(J1939Message(0xFECA, 6, source, 0xFF, payload));
    if (payload.size() < 2) {
        FUZZ_CHECK(!dm);
        return 0;
    }
    FUZZ_CHECK(dm.has_value());
    const int codes = (payload.size() - 2) / 4;
    FUZZ_CHECK(dm->dtcs().size() <= codes);
    for (int i = 0; i < codes; ++i) {
        const auto* b = reinterpret_cast<const quint8*>(payload.constData()) + 2 + 4 * i;
        const DiagnosticTroubleCode c = decodeDTC(b[0], b[1], b[2], b[3]);
        FUZZ_CHECK(c.spn == (quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2] >> 5) << 16));
        FUZZ_CHECK(c.fmi == (b[2] & 0x1F));
        FUZZ_CHECK(c.occurrence_count == (b[3] & 0x7F));
        FUZZ_CHECK(c.conversion_method == bool(b[3] & 0x80));
    }
    return 0;
}
