// Histogram replies: frames (8 bytes each) reassembled as a read's reply is
// give a payload only of the announced length, which the classifier reads
// for the read's service; records decode to as many edges as values; number
// texts read back as the same number.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "uds/HistogramData.h"
#include "uds/UdsFrames.h"

#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    IsoTp::Reassembler reply;
    for (size_t at = 2; at + 8 <= size; at += 8) {
        const QByteArray frame(reinterpret_cast<const char*>(data + at), 8);
        if (const auto single = IsoTp::singleFramePayload(frame))
            classifyReply(*single, UdsService::ReadDataByIdentifier);
        if (reply.onFrame(frame) == IsoTp::Reassembler::Result::Complete) {
            FUZZ_CHECK(reply.payload().size() == reply.expectedLength());
            FUZZ_CHECK(reply.payload().size() >= 8 && reply.payload().size() <= ISO_TP_MAX_LENGTH);
            classifyReply(reply.payload(), UdsService::ReadDataByIdentifier);
            reply.clear();
        }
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
