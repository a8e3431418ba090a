#include "dtc/DTCFunctions.h"

#include "Log.h"
#include "adapters/RP1210Support.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "dtc/DM1Metadata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace {

QString dataPath(const QString& dataDir, const QString& file)
{
    return QDir(dataDir.isEmpty() ? TOML_DIR() : dataDir).filePath(file);
}

// Parses a TOML file; nothing, with the error's text, when it cannot.
std::optional<toml::table> readToml(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + f.errorString();
        return std::nullopt;
    }
    const QByteArray bytes = f.readAll();
    try {
        return toml::parse(std::string_view(bytes.constData(), size_t(bytes.size())), path.toStdString());
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        *error = path + QStringLiteral(":") + QString::number(where.line) + QStringLiteral(": ")
            + QString::fromStdString(std::string(e.description()));
        return std::nullopt;
    }
}

QString qstr(std::string_view s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

// The entries of a table in the order the file has them (toml++ keeps its
// keys sorted).
std::vector<std::pair<QString, const toml::node*>> inFileOrder(const toml::table& table)
{
    std::vector<std::pair<QString, const toml::node*>> out;
    std::vector<std::pair<toml::source_position, std::size_t>> order;
    for (const auto& [key, node] : table) {
        order.push_back({ node.source().begin, out.size() });
        out.push_back({ qstr(key.str()), &node });
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
    });
    std::vector<std::pair<QString, const toml::node*>> sorted;
    sorted.reserve(out.size());
    for (const auto& o : order)
        sorted.push_back(out[o.second]);
    return sorted;
}

// A flat table of texts in file order; entries that are no text are skipped.
OrderedTextTable readFlatTable(const QString& path, const char* what, bool reversed)
{
    OrderedTextTable table;
    QString error;
    const std::optional<toml::table> parsed = readToml(path, &error);
    if (!parsed) {
        Log::error(QStringLiteral("%1: %2").arg(QLatin1String(what), error));
        return table;
    }
    for (const auto& [key, node] : inFileOrder(*parsed)) {
        const auto* s = node->as_string();
        if (!s)
            continue;
        const QString value = qstr(s->get());
        const QString k = reversed ? value : key;
        const QString v = reversed ? key : value;
        if (!table.values.contains(k))
            table.keys << k;
        table.values.insert(k, v);
    }
    return table;
}

struct ModuleTables {
    OrderedTextTable fmiDescription;
    OrderedTextTable descriptionFmi;
    OrderedTextTable sourceAddressName;
};

ModuleTables& tables()
{
    static ModuleTables t;
    return t;
}

// The E-Fan fault file, read again whenever it changed on disk.
class EFanTable {
public:
    struct Entry {
        std::optional<QString> faultType;
        std::optional<QString> description;
    };

    std::optional<Entry> lookup(const QString& path, quint32 spn, quint32 fmi)
    {
        std::lock_guard<std::mutex> g(lock);
        const QFileInfo info(path);
        File& f = files[path];
        if (!f.loaded || f.exists != info.exists() || f.size != info.size()
            || f.modified != info.lastModified()) {
            f.loaded = true;
            f.exists = info.exists();
            f.size = info.size();
            f.modified = info.lastModified();
            f.entries.clear();
            QString error;
            const std::optional<toml::table> parsed = readToml(path, &error);
            if (!parsed) {
                f.error = error;
            } else {
                f.error.clear();
                for (const auto& [spnKey, spnNode] : *parsed) {
                    const toml::table* fmis = spnNode.as_table();
                    if (!fmis)
                        continue;
                    for (const auto& [fmiKey, fmiNode] : *fmis) {
                        const toml::table* fault = fmiNode.as_table();
                        if (!fault)
                            continue;
                        Entry e;
                        if (const auto* t = fault->get_as<std::string>("Fault Type"))
                            e.faultType = qstr(t->get());
                        if (const auto* d = fault->get_as<std::string>("Description"))
                            e.description = qstr(d->get());
                        f.entries[qstr(spnKey.str()) + QLatin1Char('.') + qstr(fmiKey.str())] = e;
                    }
                }
            }
        }
        if (!f.error.isEmpty()) {
            Log::error(QStringLiteral("In translateEFanSPN: ") + f.error);
            return std::nullopt;
        }
        const auto it = f.entries.find(QString::number(spn) + QLatin1Char('.') + QString::number(fmi));
        if (it == f.entries.end())
            return std::nullopt;
        return it->second;
    }

private:
    struct File {
        bool loaded = false;
        bool exists = false;
        qint64 size = -1;
        QDateTime modified;
        QString error;
        std::map<QString, Entry> entries;
    };
    std::mutex lock;
    std::map<QString, File> files;
};

EFanTable& efanTable()
{
    static EFanTable t;
    return t;
}

bool routerRegistered = false;

} // namespace

OrderedTextTable parseFMIGuidance(const QString& path)
{
    return readFlatTable(path, "parseFMIGuidance", false);
}

OrderedTextTable parseFMIGuidanceDesc(const QString& path)
{
    return readFlatTable(path, "parseFMIGuidanceDesc", true);
}

OrderedTextTable parseSourceAddressName(const QString& path)
{
    return readFlatTable(path, "parseSourceAddressName", false);
}

const OrderedTextTable& FMI_DESCRIPTION()
{
    return tables().fmiDescription;
}

const OrderedTextTable& DESCRIPTION_FMI()
{
    return tables().descriptionFmi;
}

const OrderedTextTable& SOURCE_ADDRESS_NAME()
{
    return tables().sourceAddressName;
}

void loadDTCMonitorTables(const QString& dataDir)
{
    const QString fmiFile = dataPath(dataDir, QStringLiteral("FMI_Guidance.toml"));
    ModuleTables& t = tables();
    t.fmiDescription = parseFMIGuidance(fmiFile);
    t.descriptionFmi = parseFMIGuidanceDesc(fmiFile);
    t.sourceAddressName
        = parseSourceAddressName(dataPath(dataDir, QStringLiteral("Source_address_name.toml")));
}

void loadDTCMonitorModule(const QString& dataDir)
{
    loadDTCMonitorTables(dataDir);
    dm22Replies();
    if (!routerRegistered) {
        routerRegistered = true;
        // DM22 replies go to the plain routers; one router for the run hands
        // them to whichever monitor windows are open.
        TarvikClient().addRouter(
            std::make_shared<MessageRouter>([](const J1939Message& m) { emit dm22Replies().DM22Reply(m); },
                std::vector<quint32> { dtc::DM22_TO_TOOL_PGN }));
    }
}

QString translateEFanSPN(quint32 spn, quint32 fmi, const QString& dataDir)
{
    const std::optional<EFanTable::Entry> e
        = efanTable().lookup(dataPath(dataDir, QStringLiteral("EFan_DM1.toml")), spn, fmi);
    if (!e || !e->faultType || !e->description)
        return {};
    return QStringLiteral("Name         : ") + *e->faultType + QLatin1Char('\n')
        + QStringLiteral("Description: ") + *e->description;
}

QString translateBTMSSPN(quint32 spn, quint32 fmi, const QString& dataDir)
{
    const DM1Metadata table(dataPath(dataDir, DM1Metadata::DEFAULT_TOML));
    if (!table.hasFault(spn, fmi))
        return {};
    const DM1Fault f = table.getFault(spn, fmi);
    return QStringLiteral("Name         : ") + f.name.value_or(QString()) + QLatin1Char('\n')
        + QStringLiteral("Description: ") + f.description + QLatin1Char('\n')
        + QStringLiteral("Strategy     : ") + f.action;
}

QString spnText(quint32 spn)
{
    // Made for every DTC of every DM1/DM2: one allocation, not three.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "0x%X", unsigned(spn));
    return QString::fromLatin1(text, n);
}

QString fmiText(quint8 fmi)
{
    const auto it = FMI_DESCRIPTION().values.constFind(QString::number(fmi));
    if (it != FMI_DESCRIPTION().values.constEnd())
        return *it;
    return QStringLiteral("0x") + QString::number(fmi, 16).toUpper();
}

QString systemOf(int address)
{
    const std::map<int, QString> systems = GlobalVariables().addrSysDict();
    const auto it = systems.find(address);
    return it == systems.end() ? QStringLiteral("E-Fan") : it->second;
}

QString describeDTC(const QString& system, quint32 spn, quint8 fmi)
{
    if (system == QLatin1String("E-Fan"))
        return translateEFanSPN(spn, fmi);
    if (system == QLatin1String("BTMS"))
        return translateBTMSSPN(spn, fmi);
    return {};
}

namespace {

// One DTC field of four bytes at `field`.
DecodedDTC decodeField(const QString& system, const char* field)
{
    const auto b = [&](int i) { return quint32(quint8(field[i])); };
    DecodedDTC d;
    d.spn = b(0) | (b(1) << 8) | ((b(2) >> 5) << 16);
    d.fmi = quint8(b(2) & 0x1F);
    d.cm = (b(3) >> 7) != 0;
    d.oc = quint8(b(3) & 0x7F);
    d.spnText = spnText(d.spn);
    d.fmiText = fmiText(d.fmi);
    d.ocText = QString::number(d.oc);
    if (!d.isNoDTC())
        d.description = describeDTC(system, d.spn, d.fmi);
    return d;
}

} // namespace

std::optional<DecodedDTC> parseDTCMessage(const QString& system, const QByteArray& value)
{
    if (value.size() < 4)
        return std::nullopt;
    return decodeField(system, value.constData());
}

std::vector<DecodedDTC> splitDTCs(const QString& system, const QByteArray& data)
{
    std::vector<DecodedDTC> out;
    if (data.size() >= 6)
        out.reserve(std::size_t(data.size() - 2) / 4);
    for (int i = 2; i + 4 <= data.size(); i += 4)
        out.push_back(decodeField(system, data.constData() + i));
    return out;
}

QString hexAddress(int address)
{
    return QString::number(address, 16).toUpper();
}

QString addressText(int address)
{
    return QStringLiteral("0x") + hexAddress(address);
}

QString nodeName(int address)
{
    const auto it = SOURCE_ADDRESS_NAME().values.constFind(hexAddress(address));
    if (it != SOURCE_ADDRESS_NAME().values.constEnd())
        return *it;
    return QStringLiteral("Proprietary_0x") + hexAddress(address);
}

QString rowID(int address, int position1)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%02X.%02d", unsigned(address & 0xFF), position1);
    return QString::fromLatin1(text, n);
}

std::optional<std::pair<quint8, int>> parseRowID(const QString& id)
{
    const int point = id.indexOf(QLatin1Char('.'));
    if (point != 2)
        return std::nullopt;
    bool okA = false, okP = false;
    const uint address = id.left(2).toUInt(&okA, 16);
    const int position = id.mid(3).toInt(&okP, 10);
    if (!okA || !okP || position < 1)
        return std::nullopt;
    return std::make_pair(quint8(address), position - 1);
}

std::optional<DM22Request> generateDM22Request(quint8 address, int position, quint32 spn, quint8 fmi)
{
    if (spn > 0x7FFFF || fmi > 0x1F || position < 0) {
        Log::error(QStringLiteral("In generateDM22Request: SPN %1, FMI %2 or position %3 out of range")
                       .arg(QString::number(spn), QString::number(fmi), QString::number(position)));
        return std::nullopt;
    }
    DM22Request r;
    r.address = address;
    r.position = position;
    r.data = QByteArray(8, char(0xFF));
    r.data[0] = char(dtc::DM22_CLEAR_ACTIVE);
    r.data[5] = char(spn & 0xFF);
    r.data[6] = char((spn >> 8) & 0xFF);
    r.data[7] = char((((spn >> 16) & 0x7) << 5) | (fmi & 0x1F));
    return r;
}

QByteArray requestData(quint32 pgn)
{
    QByteArray d(3, 0);
    d[0] = char(pgn & 0xFF);
    d[1] = char((pgn >> 8) & 0xFF);
    d[2] = char((pgn >> 16) & 0xFF);
    return d;
}

bool dm22ReplyIsPositive(const QByteArray& data)
{
    // A reply shorter than its eight bytes is no reply (as for its text).
    if (data.size() < 8)
        return false;
    const quint8 c = quint8(data[0]);
    return c == dtc::DM22_ACTIVE_ACK || c == dtc::DM22_PREVIOUSLY_ACTIVE_ACK;
}

QString dm22ReplyText(const QByteArray& data)
{
    if (data.size() < 8)
        return {};
    const quint8 control = quint8(data[0]);
    if (control == dtc::DM22_ACTIVE_ACK || control == dtc::DM22_PREVIOUSLY_ACTIVE_ACK)
        return QStringLiteral("Cleared");
    if (control != dtc::DM22_ACTIVE_NACK && control != dtc::DM22_PREVIOUSLY_ACTIVE_NACK)
        return {};
    switch (quint8(data[1])) {
    case 0x00:
        return QStringLiteral("General negative acknowledgement");
    case 0x01:
        return QStringLiteral("Access denied");
    case 0x02:
        return QStringLiteral("DTC unknown or does not exist");
    case 0x03:
        return QStringLiteral("DTC no longer previously active");
    case 0x04:
        return QStringLiteral("DTC no longer active");
    default:
        return QStringLiteral("Refused, reason 0x") + QString::number(quint8(data[1]), 16).toUpper();
    }
}

std::optional<std::pair<quint32, quint8>> dm22ReplyDTC(const QByteArray& data)
{
    if (data.size() < 8)
        return std::nullopt;
    const auto b = [&](int i) { return quint32(quint8(data[i])); };
    return std::make_pair(b(5) | (b(6) << 8) | ((b(7) >> 5) << 16), quint8(b(7) & 0x1F));
}

DMRequestSender::DMRequestSender()
    : send([](quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size) {
        return TarvikClient().tx(pgn, pri, sa, da, data, size);
    })
{
}

DMRequestSender::DMRequestSender(Send s)
    : send(std::move(s))
{
}

AdapterResult DMRequestSender::request(quint32 pgn, quint8 destination) const
{
    return send(dtc::DM_REQUEST_PGN, dtc::DM_PRIORITY, DIAGNOSTIC_TOOL_SA, destination, requestData(pgn), 3);
}

AdapterResult DMRequestSender::dm22(const DM22Request& clear) const
{
    return send(dtc::DM22_PGN, dtc::DM_PRIORITY, DIAGNOSTIC_TOOL_SA, clear.address, clear.data, clear.size());
}

DM22Replies& dm22Replies()
{
    static DM22Replies* replies = new DM22Replies;
    return *replies;
}
