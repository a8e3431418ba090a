#pragma once

// A lenient reader for the INI files that adapter vendors install
// (RP121032.INI and each vendor's own INI).
//
// The program's own INI codec (IniFile.h) is strict on purpose: it refuses
// duplicate keys and sections, unknown lines and text that is not UTF-8,
// because it guards the settings file. Vendor files are written for the
// Windows profile functions and are looser: sections and keys in any case,
// keys or whole sections given twice, lines of no known form, ANSI text.
// This reader takes them as those functions do: names compare without
// regard to case; the first section of a name and the first key of a name
// within it count, later duplicates are ignored; lines that are neither a
// section, a key nor a comment are skipped; text that is not UTF-8 is read
// as Latin-1. A value is the text after the first "=", trimmed, without one
// pair of enclosing double quotes.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class VendorIniFile {
public:
    static VendorIniFile parse(const QByteArray& bytes);
    // Nothing when the file cannot be read.
    static std::optional<VendorIniFile> read(const QString& path, QString* error = nullptr);

    bool hasSection(const QString& section) const;
    // Section names in file order, first spelling, without duplicates.
    QStringList sections() const;
    std::optional<QString> value(const QString& section, const QString& key) const;
    QString value(const QString& section, const QString& key, const QString& fallback) const;

private:
    struct Section {
        QString name;
        QVector<QPair<QString, QString>> keys; // first spelling and value, without duplicates
        QHash<QString, int> keyIndex; // lower-case key -> its place in `keys`
    };
    const Section* find(const QString& section) const;

    QVector<Section> m_sections;
    // Lookups by lower-case name, so that reading a file with many sections
    // or keys does not scan all those before each one.
    QHash<QString, int> m_index;
};
