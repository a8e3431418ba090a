#include "dtc/DM1Metadata.h"

#include "Log.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <toml++/toml.h>

#include <map>
#include <mutex>

namespace {

QString text(const toml::node* node)
{
    if (node && node->is_string())
        return QString::fromStdString(std::string(node->as_string()->get()));
    return {};
}

// Reads the table file; empty with an error text when it cannot be read.
std::shared_ptr<const DM1Metadata::Table> loadTable(const QString& path, QString* error)
{
    auto table = std::make_shared<DM1Metadata::Table>();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return table;
    }
    return DM1Metadata::parseTable(f.readAll(), path, error);
}

} // namespace

std::shared_ptr<const DM1Metadata::Table> DM1Metadata::parseTable(
    const QByteArray& bytes, const QString& path, QString* error)
{
    auto table = std::make_shared<DM1Metadata::Table>();
    toml::table parsed;
    try {
        parsed = toml::parse(std::string_view(bytes.constData(), size_t(bytes.size())), path.toStdString());
    } catch (const toml::parse_error& e) {
        *error = QString::fromStdString(std::string(e.description()));
        return table;
    }
    for (const auto& [spnKey, spnNode] : parsed) {
        const toml::table* fmis = spnNode.as_table();
        if (!fmis)
            continue; // "title", "version" and other entries that are not faults
        QHash<QString, DM1Fault> byFmi;
        for (const auto& [fmiKey, fmiNode] : *fmis) {
            const toml::table* fault = fmiNode.as_table();
            if (!fault)
                continue;
            DM1Fault f;
            if (const toml::node* n = fault->get("name"); n && n->is_string())
                f.name = text(n);
            f.description = text(fault->get("description"));
            f.action = text(fault->get("action"));
            byFmi.insert(QString::fromStdString(std::string(fmiKey.str())), f);
        }
        table->insert(QString::fromStdString(std::string(spnKey.str())), byFmi);
    }
    return table;
}

namespace {

// The loaded tables by path, with the file's state when it was loaded.
struct Cache {
    struct Entry {
        QDateTime modified;
        qint64 size = -1;
        bool exists = false;
        std::shared_ptr<const DM1Metadata::Table> table;
    };
    std::mutex lock;
    std::map<QString, Entry> entries;
};

Cache& cache()
{
    static Cache c;
    return c;
}

std::shared_ptr<const DM1Metadata::Table> tableFor(const QString& path)
{
    const QFileInfo info(path);
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.entries.find(path);
    if (it != c.entries.end() && it->second.exists == info.exists() && it->second.size == info.size()
        && it->second.modified == info.lastModified())
        return it->second.table;

    QString error;
    Cache::Entry e;
    e.exists = info.exists();
    e.size = info.size();
    e.modified = info.lastModified();
    e.table = loadTable(path, &error);
    if (!error.isEmpty())
        Log::error(QStringLiteral("Failed to load DM1 toml from default file path: %1").arg(error));
    c.entries[path] = e;
    return e.table;
}

} // namespace

const QString DM1Metadata::DEFAULT_TOML = QStringLiteral("btms_default.toml");

DM1Metadata::DM1Metadata()
    : DM1Metadata(uds_config().getDM1BTMStoml())
{
    // The settings remember the table last loaded (in memory; the next save
    // of any key writes it).
    if (isLoaded())
        uds_config().setDM1BTMStoml(path_);
}

DM1Metadata::DM1Metadata(const QString& path)
    : path_(path)
    , table(tableFor(path))
{
}

bool DM1Metadata::hasFault(const QString& spn, const QString& fmi) const
{
    if (!table)
        return false;
    const auto it = table->constFind(spn);
    return it != table->constEnd() && it->contains(fmi);
}

bool DM1Metadata::hasFault(quint32 spn, quint32 fmi) const
{
    return hasFault(QString::number(spn), QString::number(fmi));
}

DM1Fault DM1Metadata::getFault(quint32 spn, quint32 fmi) const
{
    if (!hasFault(spn, fmi))
        return {};
    return table->value(QString::number(spn)).value(QString::number(fmi));
}
