// The INI codec of the settings, generator and parameter files: whatever it
// reads, it writes back so that it reads the same again, and writing is
// stable.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const IniParseResult first = IniDocument::parse(bytes);
    if (!first.ok()) {
        FUZZ_CHECK(!first.error.isEmpty());
        return 0;
    }
    const QByteArray written = first.document->serialize();
    const IniParseResult again = IniDocument::parse(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again.document == *first.document);
    FUZZ_CHECK(again.document->serialize() == written);
    return 0;
}
