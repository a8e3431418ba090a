// The software-identification reply of a controller: the texts taken from
// it never carry control characters.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "connection/ConnectionHandler.h"

namespace {
bool clean(const QString& t)
{
    for (QChar c : t)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const auto id = ConnectionHandler::parseSoftwareIdentification(data[0], payload);
    FUZZ_CHECK(clean(id.pn));
    FUZZ_CHECK(clean(id.rev));
    FUZZ_CHECK(clean(id.system));
    return 0;
}
