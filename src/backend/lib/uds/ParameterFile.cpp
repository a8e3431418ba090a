#include "uds/ParameterFile.h"

#include "generator/GeneratorRecord.h"

#include <cmath>
#include <map>
#include <optional>

namespace {

const QStringList KEYS = { QStringLiteral("label"), QStringLiteral("value"), QStringLiteral("unit"),
    QStringLiteral("did_id"), QStringLiteral("did_size"), QStringLiteral("factor"), QStringLiteral("offset"),
    QStringLiteral("did_type") };

QString numberText(double v)
{
    return GeneratorFields::shortestDecimal(v);
}

QString optionalText(const std::optional<double>& v)
{
    return v ? numberText(*v) : QStringLiteral("None");
}

std::optional<int> wholeNumber(const QString& text)
{
    bool ok = false;
    const int i = text.trimmed().toInt(&ok, 10);
    if (ok)
        return i;
    const double d = text.trimmed().toDouble(&ok);
    if (ok && std::isfinite(d) && d == std::floor(d) && std::abs(d) < 2147483648.0)
        return int(d);
    return std::nullopt;
}

} // namespace

namespace ParameterFile {

std::vector<std::pair<QString, QString>> iniRecord(const ParameterLineData& line)
{
    QString value;
    if (line.did_type == DM19)
        value = line.value.toString();
    else if (line.did_type == BOOLEAN)
        value = QString::number(line.value.toDouble() != 0 ? TOGGLE_ON : TOGGLE_OFF);
    else
        value = numberText(line.value.toDouble());
    return {
        { KEYS[0], line.label },
        { KEYS[1], value },
        { KEYS[2], line.unit.isEmpty() ? QStringLiteral("None") : line.unit },
        { KEYS[3], QString::number(line.did_id) },
        { KEYS[4], QString::number(line.did_size) },
        { KEYS[5], optionalText(line.factor) },
        { KEYS[6], optionalText(line.offset) },
        { KEYS[7], QString::number(line.did_type) },
    };
}

IniDocument toConfigParser(const std::vector<ParameterLineData>& lines)
{
    IniDocument doc;
    int index = 0;
    for (const ParameterLineData& line : lines) {
        const QString section = QString::number(index++);
        doc.addSection(section);
        for (const auto& [key, value] : iniRecord(line))
            doc.setValue(section, key, value);
    }
    return doc;
}

Content read(const IniDocument& document, const DIDTable& masterList)
{
    Content out;
    std::map<int, const DIDRecord*> known;
    for (const DIDRecord& r : masterList)
        known[r.did] = &r;
    const QStringList sections = document.sectionNames();
    out.sections = sections.size();
    // One section's line, or why it cannot be taken.
    const auto lineOf = [&](const QString& s, QString* problem) -> std::optional<ParameterLineData> {
        const auto refuse = [&](const QString& why) -> std::optional<ParameterLineData> {
            *problem = why;
            return std::nullopt;
        };
        for (const QString& key : document.keys(s)) {
            if (!KEYS.contains(key))
                return refuse(QStringLiteral("unknown key \"") + key + QStringLiteral("\""));
        }
        const auto text
            = [&](const char* key) { return document.value(s, QLatin1String(key)).value_or(QString()); };
        const auto did = wholeNumber(text("did_id"));
        if (!did)
            return refuse(QStringLiteral("did_id \"") + text("did_id") + QStringLiteral("\" is no DID"));
        const auto it = known.find(*did);
        if (it == known.end())
            return refuse(QStringLiteral("DID ") + QString::number(*did) + QStringLiteral(" (0x")
                + QString::number(*did, 16).toUpper() + QStringLiteral(") is not in the master list"));
        const DIDRecord& m = *it->second;
        const int kind = m.kind();
        const int size = kind == DM19 ? DM19_SIZE : m.sizeBytes();
        if (document.hasKey(s, QStringLiteral("did_size"))) {
            const auto fileSize = wholeNumber(text("did_size"));
            if (!fileSize || !DIDValue::sizeProblem(kind, *fileSize).isEmpty() || *fileSize != size)
                return refuse(QStringLiteral("did_size \"") + text("did_size")
                    + QStringLiteral("\" is not the size of DID ") + QString::number(*did)
                    + QStringLiteral(" (") + QString::number(size) + QStringLiteral(" bytes)"));
        }
        if (document.hasKey(s, QStringLiteral("did_type"))) {
            const auto fileType = wholeNumber(text("did_type"));
            const int asKind = !fileType ? -1
                : *fileType == NUMBER    ? NUMBER
                : *fileType == BOOLEAN   ? BOOLEAN
                                         : DM19;
            if (asKind != kind)
                return refuse(QStringLiteral("did_type \"") + text("did_type")
                    + QStringLiteral("\" is not the type of DID ") + QString::number(*did)
                    + QStringLiteral(" (") + QString::number(kind) + QStringLiteral(")"));
        }
        ParameterLineData line;
        line.label = text("label");
        line.unit = m.unit;
        line.did_id = m.did;
        line.did_size = size;
        line.factor = m.factor;
        line.offset = m.offset;
        line.did_type = kind;
        const QString value = text("value");
        QString why;
        if (kind == DM19) {
            line.value = value;
            if (!DIDValue::encodeText(value, &why))
                return refuse(QStringLiteral("value \"") + value + QStringLiteral("\": ") + why);
        } else {
            bool ok = false;
            const double d = value.trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(d))
                return refuse(QStringLiteral("value \"") + value + QStringLiteral("\" is not a number"));
            if (kind == BOOLEAN) {
                if (d != 0 && d != 1 && d != 2)
                    return refuse(QStringLiteral("value \"") + value + QStringLiteral("\" is not 0 or 2"));
                line.value = double(d != 0 ? TOGGLE_ON : TOGGLE_OFF);
            } else {
                if (!DIDValue::encodeNumber(d, size, m.factor, m.offset, &why))
                    return refuse(QStringLiteral("value \"") + value + QStringLiteral("\": ") + why);
                line.value = d;
            }
        }
        return line;
    };
    for (const QString& s : sections) {
        if (!document.hasKey(s, QStringLiteral("label")))
            continue;
        QString problem;
        if (std::optional<ParameterLineData> line = lineOf(s, &problem))
            out.lines.push_back(std::move(*line));
        else
            out.skipped << QStringLiteral("Section [") + s + QStringLiteral("]: ") + problem;
    }
    if (out.lines.empty() && !out.skipped.isEmpty())
        out.error = out.skipped.join(QLatin1Char('\n'));
    return out;
}

} // namespace ParameterFile
