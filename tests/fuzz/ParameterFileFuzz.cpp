// Calibratable-parameter files: a file is refused whole with a reason, or
// every line it gives names a DID of the master list with that DID's size,
// kind, unit and scaling and a value the DID can hold (its bytes encode);
// the lines saved as a file and read again are the same lines.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "IniFile.h"
#include "uds/DIDParameterData.h"
#include "uds/ParameterFile.h"

namespace {

DIDRecord record(int did, int sizeBits, const char* type, const char* unit, std::optional<double> factor,
    std::optional<double> offset)
{
    DIDRecord r;
    r.key = QString::number(did);
    r.name = QStringLiteral("DID ") + r.key;
    r.did = did;
    r.sizeBits = sizeBits;
    r.type = QLatin1String(type);
    r.unit = QLatin1String(unit);
    r.factor = factor;
    r.offset = offset;
    return r;
}

// A master list with each kind: scaled and plain numbers of 1 to 4 bytes, a
// boolean and the text DID.
const DIDTable& masterList()
{
    static const DIDTable list = {
        record(256, 16, "UINT", "degC", 0.1, -40.0),
        record(257, 8, "UINT", "%", 0.5, std::nullopt),
        record(258, 32, "UINT", "", std::nullopt, std::nullopt),
        record(259, 24, "UINT", "rpm", 0.0, 12.0),
        record(512, 8, "BOOLEAN", "", std::nullopt, std::nullopt),
        record(DM19_DID, 128, "ASCII", "", std::nullopt, std::nullopt),
    };
    return list;
}

const DIDRecord* masterOf(int did)
{
    for (const DIDRecord& r : masterList())
        if (r.did == did)
            return &r;
    return nullptr;
}

bool sameLine(const ParameterLineData& a, const ParameterLineData& b)
{
    return a.label == b.label && a.value == b.value && a.unit == b.unit && a.did_id == b.did_id
        && a.did_size == b.did_size && a.factor == b.factor && a.offset == b.offset
        && a.did_type == b.did_type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const IniParseResult parsed
        = IniDocument::parse(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!parsed.ok())
        return 0;
    const ParameterFile::Content c = ParameterFile::read(*parsed.document, masterList());
    FUZZ_CHECK(c.sections == parsed.document->sectionNames().size());
    if (!c.ok()) {
        FUZZ_CHECK(c.lines.empty());
        FUZZ_CHECK(c.error.startsWith(QLatin1String("Section [")));
        return 0;
    }
    FUZZ_CHECK(int(c.lines.size()) <= c.sections);
    for (const ParameterLineData& l : c.lines) {
        const DIDRecord* m = masterOf(l.did_id);
        FUZZ_CHECK(m != nullptr);
        FUZZ_CHECK(
            l.did_type == m->kind() && l.unit == m->unit && l.factor == m->factor && l.offset == m->offset);
        FUZZ_CHECK(l.did_size == (l.did_type == DM19 ? DM19_SIZE : m->sizeBytes()));
        if (l.did_type == BOOLEAN)
            FUZZ_CHECK(l.value.toDouble() == TOGGLE_OFF || l.value.toDouble() == TOGGLE_ON);
        QString why;
        const auto bytes = DIDValue::encode(l.did_type, l.value, l.did_size, l.factor, l.offset, &why);
        FUZZ_CHECK(bytes.has_value() && bytes->size() == l.did_size);
    }

    // Saved and opened again: the same lines.
    const QByteArray file = ParameterFile::toConfigParser(c.lines).serialize();
    const IniParseResult reread = IniDocument::parse(file);
    FUZZ_CHECK(reread.ok());
    const ParameterFile::Content back = ParameterFile::read(*reread.document, masterList());
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.lines.size() == c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i)
        FUZZ_CHECK(sameLine(back.lines[i], c.lines[i]));
    return 0;
}
