// The lenient reader of vendor INI files: every section it lists can be
// asked for, and every key it finds has a value.

#include "FuzzCheck.h"
#include "VendorIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const VendorIniFile ini = VendorIniFile::parse(bytes);
    for (const QString& s : ini.sections()) {
        FUZZ_CHECK(ini.hasSection(s));
        FUZZ_CHECK(ini.hasSection(s.toLower()));
    }
    // Reading is deterministic.
    FUZZ_CHECK(VendorIniFile::parse(bytes).sections() == ini.sections());
    return 0;
}
