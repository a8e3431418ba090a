// Histogram replies: frames (8 bytes each) assembled for one data
// identifier give a record only of the announced length; records decode to
// as many edges as values; number texts read back as the same number.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "uds/HistogramData.h"

#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int did = data[0] << 8 | data[1];
    Histogram::ReadReply reply(did);
    for (size_t at = 2; at + 8 <= size; at += 8) {
        const auto state = reply.onFrame(QByteArray(reinterpret_cast<const char*>(data + at), 8));
        if (state == Histogram::ReadReply::State::Complete)
            FUZZ_CHECK(reply.record().size() >= 1 && reply.record().size() <= 4092);
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const auto d = Histogram::decode(bytes, bytes.mid(int(size / 2)), 0.1, -40, 1, 0);
    FUZZ_CHECK(d.edges.size() == d.values.size());
    FUZZ_CHECK(d.edges.size() == size_t(std::min(size, size - size / 2) / 4));
    if (size >= 10) {
        double v;
        std::memcpy(&v, data + 2, sizeof v);
        if (std::isfinite(v)) {
            const QString t = Histogram::numberText(v);
            bool ok = false;
            FUZZ_CHECK(t.toDouble(&ok) == v && ok);
        }
    }
    Histogram::edgeLabels(d.edges, QStringLiteral("\u00B0F"));
    return 0;
}
