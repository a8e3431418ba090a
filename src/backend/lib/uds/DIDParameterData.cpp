#include "uds/DIDParameterData.h"

#include "core/DebugPrinting.h"
#include "core/ProgramPaths.h"

#include <QDir>
#include <QFile>
#include <QTextCodec>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>

namespace {

const DebugPrinting debug_print(true);

QString textOf(const toml::node* node)
{
    if (!node)
        return QString();
    if (const auto* s = node->as_string())
        return QString::fromStdString(std::string(s->get()));
    if (auto i = node->value_exact<int64_t>())
        return QString::number(*i);
    if (auto d = node->value_exact<double>())
        return QString::number(*d, 'g', 17);
    if (auto b = node->value_exact<bool>())
        return *b ? QStringLiteral("True") : QStringLiteral("False");
    return QString();
}

// "NaN" (or nothing) is no value; a number or a number written as text is
// that number. Anything else is logged and taken as no value.
std::optional<double> scalingOf(const toml::node* node, const QString& key, const QString& table)
{
    if (!node)
        return std::nullopt;
    if (auto d = node->value<double>()) {
        if (std::isfinite(*d))
            return *d;
        return std::nullopt;
    }
    const QString t = textOf(node).trimmed();
    if (t.compare(QLatin1String("NaN"), Qt::CaseInsensitive) == 0 || t.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (ok && std::isfinite(d))
        return d;
    debug_print.error(QStringLiteral("DID master list: ") + table + QStringLiteral(": ") + key
        + QStringLiteral(" is no number, taken as none"));
    return std::nullopt;
}

QVariant valueOf(const toml::node* node)
{
    if (!node)
        return QVariant();
    if (auto i = node->value_exact<int64_t>())
        return QVariant(double(*i));
    if (auto d = node->value_exact<double>())
        return QVariant(*d);
    if (auto b = node->value_exact<bool>())
        return QVariant(*b ? double(TOGGLE_ON) : double(TOGGLE_OFF));
    return QVariant(textOf(node));
}

} // namespace

int DIDRecord::kind() const
{
    if (type == QLatin1String("BOOLEAN"))
        return BOOLEAN;
    if (key == QLatin1String("8192"))
        return DM19;
    return NUMBER;
}

QString didMasterListPath()
{
    return QDir(TOML_DIR()).filePath(QStringLiteral("DID_master_list.toml"));
}

DIDTable parseDIDParameterData(const QString& path, QString* error, QStringList* refused)
{
    const auto fail = [&](const QString& why) {
        debug_print.error(QStringLiteral("In parseDIDParameterData: ") + why);
        if (error)
            *error = why;
        return DIDTable {};
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(path + QStringLiteral(": ") + f.errorString());
    const QByteArray bytes = f.readAll();
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(bytes.constData(), size_t(bytes.size())), path.toStdString());
    } catch (const toml::parse_error& e) {
        return fail(QString::fromStdString(std::string(e.description())));
    }
    // The tables in file order (the document keeps its keys sorted).
    std::vector<std::pair<toml::source_position, std::pair<QString, const toml::table*>>> tables;
    for (const auto& [key, node] : doc) {
        if (const toml::table* t = node.as_table())
            tables.push_back({ node.source().begin, { QString::fromStdString(std::string(key.str())), t } });
    }
    std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    DIDTable out;
    for (const auto& [pos, entry] : tables) {
        const auto& [key, t] = entry;
        DIDRecord r;
        r.key = key;
        r.name = textOf(t->get("DID Name"));
        bool ok = false;
        const QString id = textOf(t->get("Identifier(Decimal)")).trimmed();
        r.did = id.toInt(&ok, 10);
        if (!ok || r.did < 0 || r.did > 0xFFFF) {
            debug_print.error(QStringLiteral("DID master list: ") + key + QStringLiteral(": no identifier"));
            continue;
        }
        r.key = id;
        const QString sizeText = textOf(t->get("Size(Decimal)")).trimmed();
        r.sizeBits = sizeText.toInt(&ok, 10);
        if (!ok || r.sizeBits < 0)
            r.sizeBits = 0;
        r.type = textOf(t->get("Type"));
        if (!ok || r.sizeBits % 8 != 0 || !DIDValue::sizeProblem(r.kind(), r.sizeBytes()).isEmpty()) {
            // A size that does not fit the kind cannot be read or written safely.
            const QString why = QStringLiteral("DID ") + id + QStringLiteral(" (") + r.name
                + QStringLiteral("): size \"") + sizeText + QStringLiteral("\" bits is not one a ")
                + (r.kind() == DM19 ? QStringLiteral("text DID") : QStringLiteral("number or boolean DID"))
                + QStringLiteral(" can have");
            debug_print.error(QStringLiteral("DID master list: ") + why);
            if (refused)
                refused->append(why);
            continue;
        }
        r.unit = textOf(t->get("Unit"));
        if (r.unit == QLatin1String("NaN"))
            r.unit.clear();
        r.factor = scalingOf(t->get("Factor"), QStringLiteral("Factor"), key);
        r.offset = scalingOf(t->get("Offset"), QStringLiteral("Offset"), key);
        r.value = valueOf(t->get("Value"));
        out.push_back(std::move(r));
    }
    return out;
}

namespace DIDValue {

QString sizeProblem(int kind, int sizeBytes)
{
    if (kind == DM19)
        return sizeBytes == DM19_SIZE ? QString() : UNSUPPORTED_SIZE;
    return sizeBytes >= 1 && sizeBytes <= MAX_SINGLE_FRAME_VALUE ? QString() : UNSUPPORTED_SIZE;
}

bool hasScaling(const std::optional<double>& factor)
{
    return factor && *factor != 0.0;
}

double scaled(double raw, const std::optional<double>& factor, const std::optional<double>& offset)
{
    if (!hasScaling(factor))
        return raw;
    return raw * *factor + offset.value_or(0.0);
}

std::optional<std::pair<double, double>> numberRange(
    int sizeBytes, const std::optional<double>& factor, const std::optional<double>& offset)
{
    if (!sizeProblem(NUMBER, sizeBytes).isEmpty())
        return std::nullopt;
    const double a = scaled(-std::ldexp(1.0, 8 * sizeBytes - 1), factor, offset);
    const double b = scaled(std::ldexp(1.0, 8 * sizeBytes - 1) - 1, factor, offset);
    return std::make_pair(std::min(a, b), std::max(a, b));
}

double decodeNumber(
    const QByteArray& bytes, const std::optional<double>& factor, const std::optional<double>& offset)
{
    // Two's complement over all the bytes (at most eight are meaningful).
    const int n = std::min(int(bytes.size()), 8);
    if (n == 0)
        return scaled(0, factor, offset);
    quint64 u = 0;
    for (int i = 0; i < n; ++i)
        u = (u << 8) | quint8(bytes[bytes.size() - n + i]);
    qint64 v = 0;
    if (n == 8) {
        v = qint64(u);
    } else {
        const quint64 sign = quint64(1) << (8 * n - 1);
        v = (u & sign) ? qint64(u) - qint64(sign << 1) : qint64(u);
    }
    return scaled(double(v), factor, offset);
}

std::optional<QByteArray> encodeNumber(double shown, int sizeBytes, const std::optional<double>& factor,
    const std::optional<double>& offset, QString* error)
{
    const auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!sizeProblem(NUMBER, sizeBytes).isEmpty())
        return fail(UNSUPPORTED_SIZE);
    if (!std::isfinite(shown))
        return fail(NOT_A_NUMBER);
    const double raw = hasScaling(factor) ? (shown - offset.value_or(0.0)) / *factor : shown;
    if (!std::isfinite(raw))
        return fail(VALUE_OUT_OF_RANGE);
    const double cut = std::trunc(raw);
    const double lo = -std::ldexp(1.0, 8 * sizeBytes - 1);
    const double hi = std::ldexp(1.0, 8 * sizeBytes - 1) - 1;
    if (cut < lo || cut > hi)
        return fail(VALUE_OUT_OF_RANGE);
    const qint64 v = qint64(cut);
    QByteArray out(sizeBytes, '\0');
    for (int i = 0; i < sizeBytes; ++i)
        out[sizeBytes - 1 - i] = char(quint8(quint64(v) >> (8 * i)));
    return out;
}

int decodeBoolean(const QByteArray& bytes)
{
    for (char c : bytes)
        if (c != 0)
            return TOGGLE_ON;
    return TOGGLE_OFF;
}

std::optional<QByteArray> encodeBoolean(int state, int sizeBytes, QString* error)
{
    if (!sizeProblem(BOOLEAN, sizeBytes).isEmpty()) {
        if (error)
            *error = UNSUPPORTED_SIZE;
        return std::nullopt;
    }
    QByteArray out(sizeBytes, '\0');
    out[sizeBytes - 1] = state != 0 ? 1 : 0;
    return out;
}

QString decodeText(const QByteArray& bytes)
{
    QByteArray b = bytes;
    while (!b.isEmpty() && b.back() == '\0')
        b.chop(1);
    static QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString decoded = utf8->toUnicode(b.constData(), b.size(), &state);
    QString out;
    out.reserve(decoded.size());
    for (QChar c : decoded) {
        // Undecodable bytes came out as NUL; control characters never show.
        if (c.unicode() == 0 || c.category() == QChar::Other_Control)
            continue;
        out.append(c);
    }
    return out;
}

std::optional<QByteArray> encodeText(const QString& text, QString* error)
{
    QByteArray b = text.toUtf8();
    if (b.size() > DM19_SIZE) {
        if (error)
            *error = TEXT_TOO_LONG;
        return std::nullopt;
    }
    b.append(QByteArray(DM19_SIZE - b.size(), '\0'));
    return b;
}

std::optional<QByteArray> encode(int kind, const QVariant& value, int sizeBytes,
    const std::optional<double>& factor, const std::optional<double>& offset, QString* error)
{
    if (kind == DM19)
        return encodeText(value.toString(), error);
    bool ok = false;
    const double d = value.toDouble(&ok);
    if (!ok || value.type() == QVariant::String) {
        // A text is taken only when it reads as a number.
        const double t = value.toString().trimmed().toDouble(&ok);
        if (!ok) {
            if (error)
                *error = NOT_A_NUMBER;
            return std::nullopt;
        }
        return kind == BOOLEAN ? encodeBoolean(int(t), sizeBytes, error)
                               : encodeNumber(t, sizeBytes, factor, offset, error);
    }
    if (kind == BOOLEAN)
        return encodeBoolean(d != 0 ? TOGGLE_ON : TOGGLE_OFF, sizeBytes, error);
    return encodeNumber(d, sizeBytes, factor, offset, error);
}

QVariant decode(int kind, const QByteArray& bytes, const std::optional<double>& factor,
    const std::optional<double>& offset)
{
    if (kind == DM19)
        return decodeText(bytes);
    if (kind == BOOLEAN)
        return double(decodeBoolean(bytes));
    return decodeNumber(bytes, factor, offset);
}

} // namespace DIDValue
