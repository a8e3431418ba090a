#include "VendorIniFile.h"

#include <QFile>
#include <QTextCodec>

VendorIniFile VendorIniFile::parse(const QByteArray& raw)
{
    QByteArray bytes = raw;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QTextCodec::ConverterState state;
    // Looked up once: the codec registry is searched by name.
    static QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
    QString text = utf8->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0)
        text = QString::fromLatin1(bytes);

    VendorIniFile ini;
    Section* current = nullptr;
    bool skipping = false; // inside a repeated section: its keys are ignored
    // Lines are taken as references into the text: only names and values
    // that are kept are copied.
    const QChar* chars = text.constData();
    int start = 0;
    const int n = text.size();
    while (start <= n) {
        int end = start;
        while (end < n && chars[end] != QLatin1Char('\n') && chars[end] != QLatin1Char('\r'))
            ++end;
        const QStringRef line = text.midRef(start, end - start).trimmed();
        start = end + 1;
        if (end < n && chars[end] == QLatin1Char('\r') && end + 1 < n && chars[end + 1] == QLatin1Char('\n'))
            ++start;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'));
            if (close < 0)
                continue;
            const QString name = line.mid(1, close - 1).trimmed().toString();
            if (ini.find(name)) {
                skipping = true;
                current = nullptr;
            } else {
                skipping = false;
                ini.m_index.insert(name.toLower(), ini.m_sections.size());
                ini.m_sections.append(Section { name, {}, {} });
                current = &ini.m_sections.last();
            }
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || !current || skipping)
            continue;
        const QString key = line.left(eq).trimmed().toString();
        QStringRef value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        const QString lower = key.toLower();
        if (!current->keyIndex.contains(lower)) {
            current->keyIndex.insert(lower, current->keys.size());
            current->keys.append({ key, value.toString() });
        }
    }
    return ini;
}

std::optional<VendorIniFile> VendorIniFile::read(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return parse(file.readAll());
}

const VendorIniFile::Section* VendorIniFile::find(const QString& section) const
{
    const auto it = m_index.constFind(section.toLower());
    return it == m_index.constEnd() ? nullptr : &m_sections.at(*it);
}

bool VendorIniFile::hasSection(const QString& section) const
{
    return find(section) != nullptr;
}

QStringList VendorIniFile::sections() const
{
    QStringList names;
    for (const Section& s : m_sections)
        names << s.name;
    return names;
}

std::optional<QString> VendorIniFile::value(const QString& section, const QString& key) const
{
    const Section* s = find(section);
    if (!s)
        return std::nullopt;
    const auto it = s->keyIndex.constFind(key.toLower());
    if (it == s->keyIndex.constEnd())
        return std::nullopt;
    return s->keys.at(*it).second;
}

QString VendorIniFile::value(const QString& section, const QString& key, const QString& fallback) const
{
    return value(section, key).value_or(fallback);
}
