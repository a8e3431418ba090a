#include "uds/HistogramData.h"

#include "core/ProgramPaths.h"
#include "uds/UdsFrames.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Histogram {

namespace {

constexpr quint8 kSidRead = 0x22;
constexpr quint8 kSidWrite = 0x2E;
quint32 be32(const QByteArray& b, int at)
{
    const auto* p = reinterpret_cast<const quint8*>(b.constData()) + at;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

double roundTo(double v, int decimals)
{
    // Correctly rounded as printed, like Python's round().
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return std::strtod(buf, nullptr);
}

std::optional<double> numberOf(const toml::node* node)
{
    if (!node)
        return std::nullopt;
    if (auto v = node->value<double>())
        return *v;
    if (node->is_string()) {
        bool ok = false;
        const double d
            = QString::fromStdString(std::string(node->as_string()->get())).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

std::optional<int> didOf(const toml::node* node)
{
    if (!node)
        return std::nullopt;
    // A whole floating-point number counts. It is checked here: toml++
    // converts a floating-point value to an integer before it checks the
    // range, which is undefined for a value beyond 64 bits.
    if (const toml::value<double>* f = node->as_floating_point()) {
        const double d = f->get();
        if (std::isfinite(d) && d >= 0 && d <= 0xFFFF && std::floor(d) == d)
            return int(d);
        return std::nullopt;
    }
    if (auto v = node->value<int64_t>()) {
        if (*v >= 0 && *v <= 0xFFFF)
            return int(*v);
        return std::nullopt;
    }
    if (node->is_string()) {
        const QString t = QString::fromStdString(std::string(node->as_string()->get())).trimmed();
        if (t.isEmpty()
            || !std::all_of(t.begin(), t.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
            return std::nullopt;
        bool ok = false;
        const int v = t.toInt(&ok);
        if (ok && v <= 0xFFFF)
            return v;
    }
    return std::nullopt;
}

QString groupedThousands(quint64 n)
{
    QString digits = QString::number(n);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

} // namespace

const Record* Group::find(Role role) const
{
    for (const auto& [r, record] : roles) {
        if (r == role)
            return &record;
    }
    return nullptr;
}

QString degreeRule(const QString& unit)
{
    if (unit == QLatin1String("C") || unit == QLatin1String("F"))
        return DEGREE_SYMBOL + unit;
    return unit;
}

std::pair<Role, QString> roleOf(const QString& didName)
{
    if (didName.endsWith(QLatin1String(" Total")))
        return { Role::Total, didName.left(didName.size() - 6) };
    if (didName.endsWith(QLatin1String(" Hist Values")))
        return { Role::YAxis, didName.left(didName.size() - 12) };
    if (didName.endsWith(QLatin1String(" Hist xAxis")))
        return { Role::XAxis, didName.left(didName.size() - 11) };
    return { Role::Life, didName.left(std::max(0, int(didName.size()) - 5)) };
}

QString masterListPath()
{
    return QDir(TOML_DIR()).filePath(QStringLiteral("DID_master_list_histogram.toml"));
}

std::vector<Group> parseDIDParameterHistogramData(const QString& path, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return std::vector<Group> {};
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(path + QStringLiteral(": ") + f.errorString());
    return parseDIDParameterHistogramBytes(f.readAll(), path, error);
}

std::vector<Group> parseDIDParameterHistogramBytes(
    const QByteArray& bytes, const QString& path, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return std::vector<Group> {};
    };
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(bytes.constData(), size_t(bytes.size())), path.toStdString());
    } catch (const toml::parse_error& e) {
        return fail(QString::fromStdString(std::string(e.description())));
    }
    // The tables in file order (the document keeps its keys sorted).
    std::vector<std::pair<toml::source_position, const toml::table*>> tables;
    for (const auto& [key, node] : doc) {
        const toml::table* t = node.as_table();
        if (!t)
            return fail(QStringLiteral("entry ") + QString::fromStdString(std::string(key.str()))
                + QStringLiteral(" is no table"));
        tables.emplace_back(node.source().begin, t);
    }
    std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Group> groups;
    for (const auto& [pos, t] : tables) {
        const toml::node* name = t->get("DID Name");
        const toml::node* unit = t->get("Unit");
        if (!name || !name->is_string() || !unit || !unit->is_string())
            return fail(QStringLiteral("a record on line %1 has no \"DID Name\" or \"Unit\"").arg(pos.line));
        Record r;
        r.name = QString::fromStdString(std::string(name->as_string()->get()));
        r.unit = degreeRule(QString::fromStdString(std::string(unit->as_string()->get())));
        const auto did = didOf(t->get("Identifier(Decimal)"));
        if (!did)
            return fail(r.name + QStringLiteral(": \"Identifier(Decimal)\" is no decimal number"));
        r.did = *did;
        const auto factor = numberOf(t->get("Factor"));
        const auto offset = numberOf(t->get("Offset"));
        if (!factor || !offset)
            return fail(r.name + QStringLiteral(": \"Factor\" or \"Offset\" is no number"));
        r.factor = *factor;
        r.offset = *offset;

        const std::pair<Role, QString> filed = roleOf(r.name);
        const Role role = filed.first;
        const QString groupName = filed.second;
        auto g
            = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == groupName; });
        if (g == groups.end()) {
            groups.push_back(Group { groupName, {} });
            g = groups.end() - 1;
        }
        auto slot
            = std::find_if(g->roles.begin(), g->roles.end(), [&](const auto& p) { return p.first == role; });
        if (slot == g->roles.end())
            g->roles.emplace_back(role, r);
        else
            slot->second = r;
    }
    return groups;
}

std::vector<int> readingOrder(const std::vector<Group>& groups)
{
    std::vector<int> dids;
    for (const Group& g : groups) {
        for (const auto& [role, r] : g.roles) {
            if (std::find(dids.begin(), dids.end(), r.did) == dids.end())
                dids.push_back(r.did);
        }
    }
    return dids;
}

std::vector<Tab> tabsOf(const std::vector<Group>& groups)
{
    std::vector<Tab> tabs;
    for (const Group& g : groups) {
        const Record* x = g.find(Role::XAxis);
        const Record* y = g.find(Role::YAxis);
        if (!x || !y)
            continue;
        Tab t;
        t.group = g.name;
        t.x_did = x->did;
        t.y_did = y->did;
        t.x_factor = x->factor;
        t.x_offset = x->offset;
        t.y_factor = y->factor;
        t.y_offset = y->offset;
        t.x_label = x->unit;
        if (const Record* total = g.find(Role::Total); total && total->did != 0)
            t.total_did = total->did;
        if (const Record* life = g.find(Role::Life); life && life->did != 0)
            t.life_did = life->did;
        tabs.push_back(t);
    }
    return tabs;
}

QByteArray getReadMsg(int did)
{
    QByteArray m;
    m.append(char(0x03)).append(char(kSidRead)).append(char((did >> 8) & 0xFF)).append(char(did & 0xFF));
    return fill_bytes(m);
}

QByteArray readFlowControl()
{
    return QByteArray::fromHex("3000020000000000");
}

std::vector<QByteArray> getUDSResetMsg(int did)
{
    QByteArray payload;
    payload.append(char(kSidWrite)).append(char((did >> 8) & 0xFF)).append(char(did & 0xFF));
    payload.append(QByteArray(HISTOGRAM_DATA_LENGTH, char(0xFF)));
    return IsoTp::segment(payload, REQUEST_STUFF_BYTES);
}

Decoded decode(
    const QByteArray& x, const QByteArray& y, double xFactor, double xOffset, double yFactor, double yOffset)
{
    Decoded d;
    const size_t n = size_t(std::min(x.size(), y.size()) / 4);
    d.edges.reserve(n);
    d.values.reserve(n);
    for (int at = 0; at + 4 <= x.size() && at + 4 <= y.size(); at += 4) {
        d.edges.push_back(double(be32(x, at)) * xFactor + xOffset);
        d.values.push_back(double(be32(y, at)) * yFactor + yOffset);
    }
    return d;
}

std::optional<quint64> secondsOf(const QByteArray& record)
{
    if (record.isEmpty() || record.size() > 8)
        return std::nullopt;
    quint64 v = 0;
    for (char c : record)
        v = (v << 8) | quint8(c);
    return v;
}

QString numberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // Built in fixed buffers: labels are made for every edge of every chart.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const int length = int(r.ptr - buf);
    // d[.ddd]e±XX
    const char* e = std::find(buf, r.ptr, 'e');
    const char* exponentText = e + 1;
    if (exponentText < r.ptr && *exponentText == '+')
        ++exponentText;
    int exponent = 0;
    std::from_chars(exponentText, r.ptr, exponent);
    if (exponent < -4 || exponent >= 16)
        return QString::fromLatin1(buf, length);
    const bool negative = buf[0] == '-';
    char digits[32];
    int n = 0;
    for (const char* c = buf + (negative ? 1 : 0); c != e; ++c) {
        if (*c != '.')
            digits[n++] = *c;
    }
    // At most 17 digits, so at most 17 + 5 + 2 characters.
    char out[48];
    int o = 0;
    if (negative)
        out[o++] = '-';
    if (exponent >= 0) {
        const int whole = exponent + 1;
        if (n <= whole) {
            std::memcpy(out + o, digits, size_t(n));
            o += n;
            std::memset(out + o, '0', size_t(whole - n));
            o += whole - n;
            out[o++] = '.';
            out[o++] = '0';
        } else {
            std::memcpy(out + o, digits, size_t(whole));
            o += whole;
            out[o++] = '.';
            std::memcpy(out + o, digits + whole, size_t(n - whole));
            o += n - whole;
        }
    } else {
        out[o++] = '0';
        out[o++] = '.';
        std::memset(out + o, '0', size_t(-exponent - 1));
        o += -exponent - 1;
        std::memcpy(out + o, digits, size_t(n));
        o += n;
    }
    return QString::fromLatin1(out, o);
}

QStringList edgeLabels(const std::vector<double>& edges, const QString& unit)
{
    QStringList labels;
    labels.reserve(int(edges.size()));
    const bool fahrenheit = unit.size() == DEGREE_SYMBOL.size() + 1 && unit.startsWith(DEGREE_SYMBOL)
        && unit.endsWith(QLatin1Char('F'));
    for (size_t i = 0; i < edges.size(); ++i) {
        const double e = fahrenheit ? roundTo(edges[i] * 9 / 5 + 32, 2) : edges[i];
        const QString text = numberText(e);
        const bool last = i + 1 == edges.size();
        if (text == QLatin1String("0.0") || text == QLatin1String("0") || text == QLatin1String("-0.0"))
            labels << QStringLiteral("Off");
        else
            labels << (last ? QStringLiteral("> ") : QStringLiteral("\u2264 ")) + text;
    }
    return labels;
}

Shown autoTimeConversion(const std::vector<double>& seconds)
{
    Shown s;
    const double largest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    double divisor = 1;
    if (largest > 3600) {
        divisor = 3600;
        s.unitWord = QStringLiteral("Hour(s)");
    } else if (largest > 60) {
        divisor = 60;
        s.unitWord = QStringLiteral("Minute(s)");
    } else {
        s.unitWord = QStringLiteral("Second(s)");
    }
    for (double v : seconds)
        s.values.push_back(divisor == 1 ? v : roundTo(v / divisor, 2));
    return s;
}

namespace {
struct Hms {
    quint64 h, m, s;
};
Hms split(double seconds)
{
    const double v = std::max(0.0, seconds);
    const quint64 whole = quint64(std::floor(v));
    return { whole / 3600, (whole % 3600) / 60, whole % 60 };
}
QString two(quint64 n)
{
    const QString t = QString::number(n);
    return t.size() == 1 ? QStringLiteral("0") + t : t;
}
} // namespace

QString format_time_hhmmss(double seconds)
{
    const Hms t = split(seconds);
    return two(t.h) + QLatin1Char(':') + two(t.m) + QLatin1Char(':') + two(t.s);
}

QString format_time_hhmmss_unit(double seconds)
{
    const Hms t = split(seconds);
    return groupedThousands(t.h) + QStringLiteral(" hours, ") + QString::number(t.m)
        + QStringLiteral(" minutes, ") + QString::number(t.s) + QStringLiteral(" seconds");
}

Totals totalsOf(double sumSeconds, std::optional<quint64> runTime, std::optional<quint64> life)
{
    Totals t;
    t.totalText = QStringLiteral("Total Time: ") + format_time_hhmmss_unit(sumSeconds);
    if (!runTime && !life)
        return t;
    t.lifeDisplay = true;
    QString runText, lifeText, remaining;
    if (runTime && life && *life != 0) {
        t.percentage = int(std::min(100.0, double(*runTime) / double(*life) * 100.0));
        // A run time beyond the life leaves nothing remaining.
        remaining = format_time_hhmmss_unit(*runTime >= *life ? 0.0 : double(*life - *runTime));
        runText = format_time_hhmmss(double(*runTime));
        lifeText = format_time_hhmmss(double(*life));
    } else {
        t.percentage = 0;
        remaining = QStringLiteral("0");
        runText = runTime ? QString::number(*runTime) : QStringLiteral("NA");
        lifeText = life ? QString::number(*life) : QStringLiteral("NA");
    }
    t.remaining = QStringLiteral("Remaining Time: ") + remaining;
    t.barFormat = runText + QStringLiteral(" / ") + lifeText + QStringLiteral(" (HH:MM:SS)    ")
        + QString::number(t.percentage) + QLatin1Char('%');
    t.barStyle = QStringLiteral("QProgressBar::chunk{background-color:rgb")
        + (t.percentage == 100 ? QStringLiteral("(249, 0, 48)") : QStringLiteral("(125, 194, 66)"))
        + QStringLiteral(";}");
    return t;
}

QString readErrorText(const QString& text, bool noTabLeft)
{
    if (text.isEmpty())
        return QString();
    QString t = text == QLatin1String("Reserved For Specific Conditions Not Correct")
        ? QStringLiteral("Security Access Denied")
        : text;
    if (noTabLeft)
        t = NOT_SUPPORTED_TEXT;
    return QStringLiteral("Reading error: ") + t;
}

QString writeErrorText(const QString& text)
{
    if (text.isEmpty())
        return QString();
    const QString t = text == QLatin1String("Reserved For Specific Conditions Not Correct")
        ? QStringLiteral("Security Access Denied")
        : text;
    return QStringLiteral("Writing error: ") + t;
}

} // namespace Histogram
