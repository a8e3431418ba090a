#pragma once

// The BTMS fault table: for an SPN and FMI, whether the table knows the
// fault and its name, description and recommended action. The table file
// (TOML, one [SPN.FMI] table per fault) is loaded once and loaded again
// only when the file changes; every instance shares the loaded table.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

struct DM1Fault {
    std::optional<QString> name;
    QString description;
    QString action;
};

class DM1Metadata {
public:
    // SPN text -> FMI text -> fault.
    using Table = QHash<QString, QHash<QString, DM1Fault>>;

    // The program's table, "btms_default.toml" in the data folder.
    DM1Metadata();
    // The table of `path`.
    explicit DM1Metadata(const QString& path);

    bool hasFault(quint32 spn, quint32 fmi) const;
    bool hasFault(const QString& spn, const QString& fmi) const;
    // The fault when the table has it, else an empty fault.
    DM1Fault getFault(quint32 spn, quint32 fmi) const;

    // Whether a non-empty table was loaded.
    bool isLoaded() const { return table && !table->isEmpty(); }
    const QString& path() const { return path_; }

    static const QString DEFAULT_TOML;

    // A table from the bytes of a table file; empty, with the reason in
    // `error`, when they do not parse. `path` names the file in the reason.
    static std::shared_ptr<const Table> parseTable(
        const QByteArray& bytes, const QString& path, QString* error);

private:
    QString path_;
    std::shared_ptr<const Table> table;
};
