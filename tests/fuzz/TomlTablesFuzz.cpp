// The TOML tables (the BTMS fault table, the histogram master list):
// whatever the bytes, reading gives a table or a reason, never a partial
// master list.

#include "DM1Metadata.h"
#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "HistogramData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QString error;
    const auto table = DM1Metadata::parseTable(bytes, QStringLiteral("fuzz.toml"), &error);
    FUZZ_CHECK(table);
    if (!error.isEmpty())
        FUZZ_CHECK(table->isEmpty());
    error.clear();
    const auto groups
        = Histogram::parseDIDParameterHistogramBytes(bytes, QStringLiteral("fuzz.toml"), &error);
    FUZZ_CHECK(groups.empty() || error.isEmpty());
    for (const auto& g : groups)
        FUZZ_CHECK(!g.roles.empty());
    return 0;
}
