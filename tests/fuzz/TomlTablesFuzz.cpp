// The TOML tables (the BTMS fault table, the histogram master list):
// whatever the bytes, reading gives a table or a reason, never a partial
// master list. An input of odd length is read as a fault table, one of even
// length as a master list (the seeds are sized so), so that each input is
// parsed once.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "dtc/DM1Metadata.h"
#include "uds/HistogramData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QString error;
    if (size % 2 == 1) {
        const auto table = DM1Metadata::parseTable(bytes, QStringLiteral("fuzz.toml"), &error);
        FUZZ_CHECK(table);
        if (!error.isEmpty())
            FUZZ_CHECK(table->isEmpty());
        return 0;
    }
    const auto groups
        = Histogram::parseDIDParameterHistogramBytes(bytes, QStringLiteral("fuzz.toml"), &error);
    FUZZ_CHECK(groups.empty() || error.isEmpty());
    for (const auto& g : groups)
        FUZZ_CHECK(!g.roles.empty());
    return 0;
}
