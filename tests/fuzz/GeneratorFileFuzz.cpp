// Generator message files: each section a file holds fills a message line
// that writes back a section which fills an equal line; no field escapes
// its range. The lines saved as a generator file (sections "0", "1", ...,
// keys in lower case) and opened again are the same lines.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "IniFile.h"
#include "generator/GeneratorRecord.h"

namespace {
// A name as the file format keeps it: blanks at the ends of its lines and
// blank lines at its end do not survive a file (nor do they in other INI
// readers).
QStringList lines(const QString& name)
{
    QStringList out;
    for (const QString& l : name.split(QLatin1Char('\n')))
        out << l.trimmed();
    while (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const IniParseResult parsed
        = IniDocument::parse(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!parsed.ok())
        return 0;
    const IniDocument& doc = *parsed.document;
    IniDocument saved;
    QVector<GeneratorRecord> records;
    for (const QString& name : doc.sectionNames()) {
        QVector<std::pair<QString, QString>> section;
        for (const QString& key : doc.keys(name))
            section.append({ key, doc.value(name, key).value_or(QString()) });
        GeneratorRecord r;
        r.setParams(section);
        FUZZ_CHECK(r.pgn() <= 0xFFFFFF && r.pri() >= 0 && r.pri() <= 7 && r.sa() <= 0xFF && r.da() <= 0xFF);
        FUZZ_CHECK(r.size() >= 1 && r.size() <= 8 && r.dataBytes().size() == r.size());
        FUZZ_CHECK(r.name().size() <= GeneratorRecord::NAME_FIELD_LENGTH);
        FUZZ_CHECK(r.period() >= 0);
        GeneratorRecord back;
        back.setParams(r.toINIDict());
        // Every key reads back as written; a period written "0" (after a
        // negative entry) reads back as the decimal zero "0.0".
        // The group's low byte and the destination are one value: a line
        // whose two differ (the defaults: group 0, destination 0xFF) reads
        // back with the destination in the group.
        FUZZ_CHECK(back.pgn() == ((r.pgn() & 0xFFFF00) | quint32(r.da())));
        auto a = back.toINIDict(), b = r.toINIDict();
        FUZZ_CHECK(a.size() == b.size());
        for (int k = 0; k < a.size(); ++k) {
            if (a[k].first == QLatin1String("Period"))
                FUZZ_CHECK(a[k].second.toDouble() == b[k].second.toDouble());
            else if (a[k].first == QLatin1String("Name"))
                FUZZ_CHECK(lines(a[k].second) == lines(b[k].second));
            else if (a[k].first != QLatin1String("PGN"))
                FUZZ_CHECK(a[k] == b[k]);
        }
        const QString savedName = QString::number(records.size());
        saved.addSection(savedName);
        for (const auto& [key, value] : back.toINIDict())
            saved.setValue(savedName, key.toLower(), value);
        records.append(back);
    }

    const IniParseResult opened = IniDocument::parse(saved.serialize());
    FUZZ_CHECK(opened.ok());
    int i = 0;
    for (const QString& name : opened.document->sectionNames()) {
        FUZZ_CHECK(opened.document->hasKey(name, QStringLiteral("pgn")));
        QVector<std::pair<QString, QString>> section;
        for (const QString& key : opened.document->keys(name))
            section.append({ key, opened.document->value(name, key).value_or(QString()) });
        GeneratorRecord line;
        line.setParams(section);
        FUZZ_CHECK(i < records.size());
        const GeneratorRecord& r = records[i++];
        FUZZ_CHECK(
            line.pgn() == r.pgn() && line.pri() == r.pri() && line.sa() == r.sa() && line.da() == r.da());
        FUZZ_CHECK(line.size() == r.size() && line.data() == r.data() && line.trigger() == r.trigger());
        FUZZ_CHECK(line.period() == r.period() && lines(line.name()) == lines(r.name()));
    }
    FUZZ_CHECK(i == records.size());
    return 0;
}
