#include "generator/GeneratorRecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace GeneratorFields {

quint64 BigInt::masked(quint64 mask) const
{
    const quint64 twos = negative ? (~low + 1) : low;
    return twos & mask;
}

quint64 BigInt::limited(quint64 lo, quint64 hi) const
{
    if (negative && (low != 0 || overflow))
        return lo;
    if (overflow || low > hi)
        return hi;
    return low < lo ? lo : low;
}

namespace {

int digitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'Z')
        return u - 'A' + 10;
    return 99;
}

// Digits of `base` from `pos` to the end, single underscores between them
// (and, with `leadingUnderscore`, one before the first). Adds them to `out`.
bool readDigits(const QString& s, int pos, int base, bool leadingUnderscore, BigInt& out)
{
    if (leadingUnderscore && pos < s.size() && s[pos] == QLatin1Char('_'))
        ++pos;
    if (pos >= s.size())
        return false;
    bool lastWasDigit = false;
    for (; pos < s.size(); ++pos) {
        const QChar c = s[pos];
        if (c == QLatin1Char('_')) {
            if (!lastWasDigit)
                return false;
            lastWasDigit = false;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base)
            return false;
        const unsigned __int128 next = static_cast<unsigned __int128>(out.low) * unsigned(base) + unsigned(d);
        if (next >> 64)
            out.overflow = true;
        out.low = static_cast<quint64>(next);
        lastWasDigit = true;
    }
    return lastWasDigit;
}

// The sign, then the rest from `pos`.
int readSign(const QString& s, bool& negative)
{
    negative = false;
    if (!s.isEmpty() && (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-'))) {
        negative = s[0] == QLatin1Char('-');
        return 1;
    }
    return 0;
}

} // namespace

std::optional<BigInt> parseIntLiteral(const QString& text)
{
    const QString s = text.trimmed();
    BigInt v;
    int pos = readSign(s, v.negative);
    if (pos >= s.size())
        return std::nullopt;
    if (s[pos] == QLatin1Char('0') && pos + 1 < s.size()) {
        const QChar p = s[pos + 1].toLower();
        const int base = p == QLatin1Char('x') ? 16
            : p == QLatin1Char('o')            ? 8
            : p == QLatin1Char('b')            ? 2
                                               : 0;
        if (base) {
            if (!readDigits(s, pos + 2, base, true, v))
                return std::nullopt;
            return v;
        }
        // Decimal starting with 0: only zeros (with single underscores) may follow.
        for (int i = pos; i < s.size(); ++i) {
            if (s[i] != QLatin1Char('0') && s[i] != QLatin1Char('_'))
                return std::nullopt;
        }
    }
    if (!readDigits(s, pos, 10, false, v))
        return std::nullopt;
    return v;
}

std::optional<BigInt> parseDecimal(const QString& text)
{
    const QString s = text.trimmed();
    BigInt v;
    const int pos = readSign(s, v.negative);
    if (!readDigits(s, pos, 10, false, v))
        return std::nullopt;
    return v;
}

std::optional<double> parsePeriod(const QString& text)
{
    const QByteArray s = text.trimmed().toLatin1();
    if (s.isEmpty() || text.trimmed().size() != s.size())
        return std::nullopt;
    // Plain decimal or scientific notation only: no hex floats, no words.
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' || c == '_'))
            return std::nullopt;
    }
    QByteArray digits = s;
    // Underscores may separate digits, as in integer literals.
    if (digits.contains('_')) {
        for (int i = 0; i < digits.size(); ++i) {
            if (digits[i] != '_')
                continue;
            const bool ok = i > 0 && i + 1 < digits.size() && std::isdigit(uchar(digits[i - 1]))
                && std::isdigit(uchar(digits[i + 1]));
            if (!ok)
                return std::nullopt;
        }
        digits.replace("_", "");
    }
    char* end = nullptr;
    const double v = std::strtod(digits.constData(), &end);
    if (end != digits.constData() + digits.size() || !std::isfinite(v))
        return std::nullopt;
    if (v <= 0)
        return v < 0 ? -1.0 : 0.0;
    // Correctly rounded to three decimals, as the printed form is.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::strtod(buf, nullptr);
}

QString shortestDecimal(double value)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    QString text = QString::fromLatin1(buf, int(r.ptr - buf));
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

} // namespace GeneratorFields

using namespace GeneratorFields;

namespace {

QString hex(quint64 value, int digits, bool upper)
{
    QString t = QString::number(value, 16).rightJustified(digits, QLatin1Char('0'));
    return QStringLiteral("0x") + (upper ? t.toUpper() : t);
}

quint64 maxData(int size)
{
    return size >= 8 ? std::numeric_limits<quint64>::max() : (quint64(1) << (8 * size)) - 1;
}

} // namespace

bool GeneratorRecord::setName(const QString& text)
{
    m_name = text.left(NAME_FIELD_LENGTH);
    return true;
}

bool GeneratorRecord::setPGN(const QString& text)
{
    const auto v = parseIntLiteral(text);
    if (!v)
        return false;
    m_pgn = quint32(v->masked(0xFFFFFF));
    m_da = int(m_pgn & 0xFF);
    return true;
}

bool GeneratorRecord::setPRI(const QString& text)
{
    const auto v = parseIntLiteral(text);
    if (!v)
        return false;
    m_pri = int(v->limited(0, 7));
    return true;
}

bool GeneratorRecord::setSA(const QString& text)
{
    const auto v = parseIntLiteral(text);
    if (!v)
        return false;
    m_sa = int(v->masked(0xFF));
    return true;
}

bool GeneratorRecord::setDA(const QString& text)
{
    const auto v = parseIntLiteral(text);
    if (!v)
        return false;
    m_da = int(v->masked(0xFF));
    m_pgn = (m_pgn & 0xFFFF00) | quint32(m_da);
    return true;
}

bool GeneratorRecord::setSize(const QString& text)
{
    const auto v = parseDecimal(text);
    if (!v)
        return false;
    return setSize(int(v->limited(1, 8)));
}

bool GeneratorRecord::setSize(int size)
{
    m_size = size < 1 ? 1 : size > 8 ? 8 : size;
    if (m_data > maxData(m_size))
        m_data = maxData(m_size);
    return true;
}

bool GeneratorRecord::setData(const QString& text)
{
    const auto v = parseIntLiteral(text);
    if (!v)
        return false;
    m_data = v->limited(0, maxData(m_size));
    return true;
}

bool GeneratorRecord::setTrigger(const QString& text)
{
    if (text != TRIGGER_SINGLE && text != TRIGGER_CONTINUOUS)
        return false;
    m_trigger = text;
    return true;
}

bool GeneratorRecord::setPeriod(const QString& text)
{
    const auto v = parsePeriod(text);
    if (!v)
        return false;
    // A negative entry is taken as the whole number 0 and shows as "0"; a
    // typed zero is a decimal number and shows as "0.0".
    m_periodNegative = *v < 0;
    m_period = m_periodNegative ? 0.0 : *v;
    return true;
}

QString GeneratorRecord::pgnText() const
{
    return hex(m_pgn, 6, true);
}
QString GeneratorRecord::priText() const
{
    return hex(quint64(m_pri), 1, true);
}
QString GeneratorRecord::saText() const
{
    return hex(quint64(m_sa), 2, true);
}
QString GeneratorRecord::daText() const
{
    return hex(quint64(m_da), 2, true);
}
QString GeneratorRecord::dataText() const
{
    return hex(m_data, 2 * m_size, true);
}
std::optional<QString> GeneratorRecord::refusal() const
{
    if (m_pgn > MAX_PGN)
        return QStringLiteral("Refused: PGN ") + pgnText() + QStringLiteral(" is beyond 18 bits (at most 0x")
            + QString::number(MAX_PGN, 16).toUpper().rightJustified(6, QLatin1Char('0'))
            + QStringLiteral("); nothing was sent");
    return std::nullopt;
}

QString GeneratorRecord::periodText() const
{
    if (m_periodNegative)
        return QStringLiteral("0");
    return shortestDecimal(m_period);
}

QByteArray GeneratorRecord::dataBytes() const
{
    QByteArray bytes(m_size, '\0');
    for (int i = 0; i < m_size; ++i)
        bytes[i] = char((m_data >> (8 * (m_size - 1 - i))) & 0xFF);
    return bytes;
}

const QStringList& GeneratorRecord::INI_KEYS()
{
    static const QStringList keys { QStringLiteral("Name"), QStringLiteral("PGN"), QStringLiteral("PRI"),
        QStringLiteral("SA"), QStringLiteral("DA"), QStringLiteral("Size"), QStringLiteral("Data"),
        QStringLiteral("Trigger"), QStringLiteral("Period") };
    return keys;
}

QVector<std::pair<QString, QString>> GeneratorRecord::toINIDict() const
{
    return { { QStringLiteral("Name"), m_name }, { QStringLiteral("PGN"), hex(m_pgn, 6, false) },
        { QStringLiteral("PRI"), hex(quint64(m_pri), 1, false) },
        { QStringLiteral("SA"), hex(quint64(m_sa), 2, false) },
        { QStringLiteral("DA"), hex(quint64(m_da), 2, false) },
        { QStringLiteral("Size"), QString::number(m_size) },
        { QStringLiteral("Data"), hex(m_data, 2 * m_size, false) }, { QStringLiteral("Trigger"), m_trigger },
        { QStringLiteral("Period"), periodText() } };
}

void GeneratorRecord::setParams(const QVector<std::pair<QString, QString>>& section)
{
    auto find = [&](const QString& key) -> std::optional<QString> {
        for (const auto& [k, v] : section) {
            if (k.compare(key, Qt::CaseInsensitive) == 0)
                return v;
        }
        return std::nullopt;
    };
    if (auto v = find(QStringLiteral("Name")))
        setName(*v);
    if (auto v = find(QStringLiteral("PGN")))
        setPGN(*v);
    if (auto v = find(QStringLiteral("PRI")))
        setPRI(*v);
    if (auto v = find(QStringLiteral("SA")))
        setSA(*v);
    if (auto v = find(QStringLiteral("DA")))
        setDA(*v);
    if (auto v = find(QStringLiteral("Size")))
        setSize(*v);
    else
        setSize(8);
    if (auto v = find(QStringLiteral("Data")))
        setData(*v);
    if (auto v = find(QStringLiteral("Trigger")))
        setTrigger(*v);
    if (auto v = find(QStringLiteral("Period")))
        setPeriod(*v);
}
