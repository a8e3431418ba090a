#include "IniFile.h"

#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Offset of the first byte that is not part of well-formed UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF included), or -1.
int firstInvalidUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int n = bytes.size();
    int i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        if (p[i + 1] < lo || p[i + 1] > hi)
            return i;
        for (int k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return i;
        }
        i += len;
    }
    return -1;
}

// Lines split at CR LF, LF or a lone CR, as references into `text`.
QVector<QStringRef> splitLines(const QString& text)
{
    QVector<QStringRef> lines;
    const QChar* chars = text.constData();
    int start = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = chars[i];
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            lines.append(text.midRef(start, i - start));
            if (c == QLatin1Char('\r') && i + 1 < n && chars[i + 1] == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        lines.append(text.midRef(start));
    return lines;
}

int indentOf(const QStringRef& line)
{
    int i = 0;
    while (i < line.size() && line.at(i).isSpace())
        ++i;
    return i;
}

IniParseResult failure(int line, const QString& what)
{
    IniParseResult r;
    r.line = line;
    // `what` may quote the file's text: joined, never used as a format.
    r.error = QStringLiteral("line ") + QString::number(line) + QStringLiteral(": ") + what;
    return r;
}

} // namespace

IniParseResult IniDocument::parse(const QByteArray& raw)
{
    QByteArray bytes = raw;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);

    const int bad = firstInvalidUtf8(bytes);
    if (bad >= 0) {
        IniParseResult r;
        r.line = bytes.left(bad).count('\n') + 1;
        r.error = QStringLiteral("line %1: not UTF-8 text (byte 0x%2 at offset %3)")
                      .arg(r.line)
                      .arg(static_cast<unsigned char>(bytes.at(bad)), 2, 16, QLatin1Char('0'))
                      .arg(bad);
        return r;
    }

    IniDocument doc;
    Section* current = nullptr;
    // The key whose value later lines may continue, as pieces to be joined.
    QString openKey;
    QStringList pieces;
    int keyIndent = 0;

    const auto closeKey = [&] {
        if (!current || openKey.isEmpty())
            return;
        while (!pieces.isEmpty() && pieces.last().isEmpty())
            pieces.removeLast();
        current->values.insert(openKey, pieces.join(QLatin1Char('\n')));
        openKey.clear();
        pieces.clear();
    };

    // The lines are references into the decoded text; only names and values
    // are copied out of it.
    const QString decoded = QString::fromUtf8(bytes);
    const QVector<QStringRef> lines = splitLines(decoded);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QStringRef& line = lines.at(i);
        const QStringRef text = line.trimmed();

        if (text.startsWith(QLatin1Char('#')) || text.startsWith(QLatin1Char(';')))
            continue;
        if (text.isEmpty()) {
            if (!openKey.isEmpty())
                pieces.append(QString());
            continue;
        }

        const int indent = indentOf(line);
        if (!openKey.isEmpty() && indent > keyIndent) {
            pieces.append(text.toString());
            continue;
        }
        closeKey();
        keyIndent = indent;

        if (text.startsWith(QLatin1Char('['))) {
            if (!text.endsWith(QLatin1Char(']')) || text.size() < 3)
                return failure(lineNo, QStringLiteral("not a section header: ") + text);
            const QString name = text.mid(1, text.size() - 2).toString();
            if (doc.indexOf(name) >= 0)
                return failure(lineNo, QStringLiteral("section [") + name + QStringLiteral("] named twice"));
            current = &doc.appendSection(name);
            continue;
        }

        int delim = -1;
        for (int k = 0; k < text.size(); ++k) {
            if (text.at(k) == QLatin1Char('=') || text.at(k) == QLatin1Char(':')) {
                delim = k;
                break;
            }
        }
        if (!current)
            return failure(lineNo, QStringLiteral("key line before any section: ") + text);
        if (delim < 0)
            return failure(lineNo, QStringLiteral("no \"=\" or \":\" in key line: ") + text);
        const QString key = text.left(delim).trimmed().toString().toLower();
        if (key.isEmpty())
            return failure(lineNo, QStringLiteral("no key name before the delimiter: ") + text);
        if (current->values.contains(key))
            return failure(lineNo,
                QStringLiteral("key ") + key + QStringLiteral(" named twice in section [") + current->name
                    + QLatin1Char(']'));
        current->keys.append(key);
        current->values.insert(key, QString());
        openKey = key;
        pieces.clear();
        pieces.append(text.mid(delim + 1).trimmed().toString());
    }
    closeKey();

    IniParseResult r;
    r.document = std::move(doc);
    return r;
}

IniReadResult IniDocument::readFile(const QString& path)
{
    IniReadResult r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Only a file that is not there is missing; one that is there but
        // cannot be read must not be taken for missing and replaced.
        if (QFileInfo(path).isFile()) {
            r.status = IniReadResult::Status::Unreadable;
            r.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        }
        return r;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        r.status = IniReadResult::Status::Damaged;
        r.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return r;
    }
    IniParseResult parsed = parse(bytes);
    if (!parsed.ok()) {
        r.status = IniReadResult::Status::Damaged;
        r.error = QStringLiteral("%1: %2").arg(path, parsed.error);
        return r;
    }
    r.status = IniReadResult::Status::Ok;
    r.document = std::move(parsed.document);
    return r;
}

QByteArray IniDocument::serialize() const
{
    QString out;
    for (const Section& s : m_sections) {
        out += QLatin1Char('[') + s.name + QStringLiteral("]\r\n");
        for (const QString& key : s.keys) {
            QString value = s.values.value(key);
            value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            value.replace(QLatin1Char('\r'), QLatin1Char('\n'));
            value.replace(QLatin1Char('\n'), QLatin1String("\r\n\t"));
            out += key + QStringLiteral(" = ") + value + QStringLiteral("\r\n");
        }
        out += QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

bool IniDocument::writeFile(const QString& path, QString* error) const
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    };
    QString why;
    if (!AtomicFile::write(path, serialize(), &why))
        return fail(why);
    return true;
}

int IniDocument::indexOf(const QString& section) const
{
    return m_index.value(section, -1);
}

IniDocument::Section& IniDocument::appendSection(const QString& name)
{
    m_index.insert(name, m_sections.size());
    m_sections.append(Section { name, {}, {} });
    return m_sections.last();
}

QStringList IniDocument::sectionNames() const
{
    QStringList names;
    names.reserve(m_sections.size());
    for (const Section& s : m_sections)
        names.append(s.name);
    return names;
}

bool IniDocument::hasSection(const QString& section) const
{
    return indexOf(section) >= 0;
}

bool IniDocument::addSection(const QString& section)
{
    if (hasSection(section))
        return false;
    appendSection(section);
    return true;
}

bool IniDocument::removeSection(const QString& section)
{
    const int i = indexOf(section);
    if (i < 0)
        return false;
    m_sections.remove(i);
    m_index.remove(section);
    // The sections after it moved up by one.
    for (int k = i; k < m_sections.size(); ++k)
        m_index[m_sections.at(k).name] = k;
    return true;
}

QStringList IniDocument::keys(const QString& section) const
{
    const int i = indexOf(section);
    return i < 0 ? QStringList() : m_sections.at(i).keys;
}

bool IniDocument::hasKey(const QString& section, const QString& key) const
{
    const int i = indexOf(section);
    return i >= 0 && m_sections.at(i).values.contains(key.toLower());
}

std::optional<QString> IniDocument::value(const QString& section, const QString& key) const
{
    const int i = indexOf(section);
    if (i < 0)
        return std::nullopt;
    const auto it = m_sections.at(i).values.constFind(key.toLower());
    if (it == m_sections.at(i).values.constEnd())
        return std::nullopt;
    return *it;
}

void IniDocument::setValue(const QString& section, const QString& key, const QString& value)
{
    int i = indexOf(section);
    if (i < 0) {
        appendSection(section);
        i = m_sections.size() - 1;
    }
    Section& s = m_sections[i];
    const QString k = key.toLower();
    if (!s.values.contains(k))
        s.keys.append(k);
    s.values.insert(k, value);
}

bool IniDocument::removeKey(const QString& section, const QString& key)
{
    const int i = indexOf(section);
    if (i < 0)
        return false;
    Section& s = m_sections[i];
    const QString k = key.toLower();
    if (!s.values.remove(k))
        return false;
    s.keys.removeOne(k);
    return true;
}

void IniDocument::merge(const IniDocument& other)
{
    for (const Section& s : other.m_sections) {
        addSection(s.name);
        for (const QString& key : s.keys)
            setValue(s.name, key, s.values.value(key));
    }
}

bool IniDocument::operator==(const IniDocument& other) const
{
    return m_sections == other.m_sections;
}
