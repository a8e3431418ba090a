#pragma once

// The INI codec shared by the settings file, the generator files and the
// parameter files.
//
// Layout as written: for each section a "[name]" line, one "key = value"
// line per key (an empty value keeps the blank after "="), then an empty
// line. Further lines of a value that holds line breaks start with a tab.
// Lines end with CR LF; the text is UTF-8 without a byte-order mark.
//
// Reading: "[name]" opens a section (names are case-sensitive); "key = value"
// or "key : value" sets a key of the open section (the first "=" or ":"
// splits the line; keys are held in lower case; blanks around keys and
// values are dropped); a line whose first non-blank character is "#" or ";"
// is a comment; a line indented deeper than the key line before it continues
// that key's value, joined with "\n". Blank lines are skipped, except inside a
// multi-line value, where they are empty lines of the value (trailing ones
// are dropped). LF alone and a lone CR end a line too; a leading byte-order
// mark is ignored. Values are plain text: no interpolation.
//
// Errors: bytes that are not UTF-8, a key before any section, a line of no
// recognised form, a key line without "=" or ":", a section named twice, a
// key named twice in one section.
//
// What the format cannot carry: blanks at either end of a value (or of one
// of its lines), a value line starting with "#" or ";", keys holding "=" or
// ":". Such values do not survive a write and re-read unchanged.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

struct IniParseResult;
struct IniReadResult;

// Ordered sections, each an ordered map from lower-case key to text value.
// New sections and keys go to the end; updating a key keeps its place.
class IniDocument {
public:
    static IniParseResult parse(const QByteArray& bytes);

    // The file at `path`: Missing when it does not exist or cannot be opened,
    // Damaged (with the reason) when it does not parse.
    static IniReadResult readFile(const QString& path);

    QByteArray serialize() const;

    // Replaces the file at `path` atomically with serialize(); on failure
    // the old file stays and `error` holds the reason.
    bool writeFile(const QString& path, QString* error = nullptr) const;

    bool isEmpty() const { return m_sections.isEmpty(); }
    void clear()
    {
        m_sections.clear();
        m_index.clear();
    }

    QStringList sectionNames() const;
    bool hasSection(const QString& section) const;
    // Adds an empty section at the end; false if it exists already.
    bool addSection(const QString& section);
    bool removeSection(const QString& section);

    // Keys of `section` in order; empty when the section is missing.
    QStringList keys(const QString& section) const;
    bool hasKey(const QString& section, const QString& key) const;
    // The value, or nothing when the section or key is missing.
    std::optional<QString> value(const QString& section, const QString& key) const;
    // Sets a key, adding the section and the key at the end when missing.
    void setValue(const QString& section, const QString& key, const QString& value);
    bool removeKey(const QString& section, const QString& key);

    // Reads `other` over this document: its values replace those here, its
    // new sections and keys are appended, and what only this one has stays.
    void merge(const IniDocument& other);

    bool operator==(const IniDocument& other) const;
    bool operator!=(const IniDocument& other) const { return !(*this == other); }

private:
    struct Section {
        QString name;
        QStringList keys; // lower case, in order
        QHash<QString, QString> values;

        bool operator==(const Section& o) const
        {
            return name == o.name && keys == o.keys && values == o.values;
        }
    };

    int indexOf(const QString& section) const;
    Section& appendSection(const QString& name);

    QVector<Section> m_sections;
    // Section name -> its place in m_sections, so that a lookup (and reading
    // a file of many sections) never scans the sections before it.
    QHash<QString, int> m_index;
};

// Outcome of IniDocument::parse: a document, or the reason it could not be
// read ("line N: ...").
struct IniParseResult {
    std::optional<IniDocument> document;
    QString error;
    int line = 0; // 1-based line of the error, 0 for a decode error or success

    bool ok() const { return document.has_value(); }
};

// Outcome of IniDocument::readFile.
struct IniReadResult {
    // Unreadable: the file is there but cannot be opened (permissions).
    enum class Status { Ok, Missing, Damaged, Unreadable };
    Status status = Status::Missing;
    std::optional<IniDocument> document; // set for Ok
    QString error; // set for Damaged and Unreadable
};
