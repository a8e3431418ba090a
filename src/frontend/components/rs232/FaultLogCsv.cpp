#include "rs232/FaultLogCsv.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace FaultLogCsv {

namespace {

int byteAt(const QByteArray& r, int i)
{
    return static_cast<quint8>(r.at(i));
}

// Little-endian unsigned value of `n` bytes from `first`.
quint32 wordAt(const QByteArray& r, int first, int n)
{
    quint32 w = 0;
    for (int k = n - 1; k >= 0; --k)
        w = (w << 8) | quint32(byteAt(r, first + k));
    return w;
}

QString integer(int value)
{
    return QString::number(value);
}

// The fields of a row, each in double quotes (a quote inside doubled), joined
// with commas and ended with CR LF, appended to `out`.
void appendQuoted(QByteArray& out, const QStringList& fields)
{
    for (int i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        const QByteArray f = fields[i].toUtf8();
        if (f.contains('"')) {
            for (const char c : f) {
                if (c == '"')
                    out += '"';
                out += c;
            }
        } else {
            out += f;
        }
        out += '"';
    }
    out += "\r\n";
}

} // namespace

const QStringList& columnNames()
{
    static const QStringList names = {
        QStringLiteral("Log Number"),
        QStringLiteral("Total Vehicle Distance [miles]"),
        QStringLiteral("% Fan Request"),
        QStringLiteral("Coolant Temp [F]"),
        QStringLiteral("Hybrid %"),
        QStringLiteral("BAE Hybrid %"),
        QStringLiteral("ZF %"),
        QStringLiteral("ZF % (2)"),
        QStringLiteral("Engine Speed [RPM]"),
        QStringLiteral("Ambient Air Temp [F]"),
        QStringLiteral("CAC PWM %"),
        QStringLiteral("RAD PWM %"),
        QStringLiteral("OC PWM %"),
        QStringLiteral("Ignition"),
        QStringLiteral("Reverse"),
        QStringLiteral("Fire"),
        QStringLiteral("Controller Internal Temp [F]"),
        QStringLiteral("Fan 1 Status"),
        QStringLiteral("Fan 2 Status"),
        QStringLiteral("Fan 3 Status"),
        QStringLiteral("Fan 4 Status"),
        QStringLiteral("Fan 5 Status"),
        QStringLiteral("Fan 6 Status"),
        QStringLiteral("Fan 7 Status"),
        QStringLiteral("Fan 8 Status"),
        QStringLiteral("Lamp Status"),
        QStringLiteral("Controller Over-Voltage"),
        QStringLiteral("Controller Under-Voltage"),
        QStringLiteral("Fault Trigger"),
    };
    return names;
}

QString realText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buf[400];
    const double magnitude = std::fabs(value);
    // Plain decimals from 1e-4 up to below 1e16, exponent form outside.
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    const std::to_chars_result res = std::to_chars(
        buf, buf + sizeof buf, value, fixed ? std::chars_format::fixed : std::chars_format::scientific);
    char* end = res.ptr;
    if (fixed && std::find(buf, end, '.') == end && end + 2 <= buf + sizeof buf) {
        *end++ = '.';
        *end++ = '0';
    }
    return QString::fromLatin1(buf, int(end - buf));
}

QString faultTrigger(int code)
{
    switch (code) {
    case 24:
    case 25:
        return QStringLiteral("Fan Failure");
    case 3:
        return QStringLiteral("High Coolant Temp");
    case 28:
    case 29:
        return QStringLiteral("CAN Timeout");
    case 19:
        return QStringLiteral("Under or Over Voltage");
    default:
        return {};
    }
}

QStringList row(const QByteArray& r)
{
    QStringList f;
    if (r.size() < RECORD_SIZE)
        return f;
    f.reserve(29);
    // Each value is computed in the order of the formula, one operation at a time.
    const double distance = double(wordAt(r, 8, 3)) * 0.00310686;
    const double coolant = double(byteAt(r, 32) - 40) * 1.8 + 32;
    const double engine_speed = double(wordAt(r, 95, 2)) / 8;
    const double ambient = (double(wordAt(r, 107, 2)) * 0.03125 - 273) * 1.8 + 32;
    const double internal = double(byteAt(r, 151)) * 1.8 + 32;

    f << integer(byteAt(r, 2));
    f << realText(distance);
    f << realText(byteAt(r, 20) * 0.4);
    f << realText(coolant);
    f << realText(byteAt(r, 44) * 0.4);
    f << realText(byteAt(r, 56) * 0.4);
    f << realText(byteAt(r, 68) * 0.4);
    f << realText(byteAt(r, 80) * 0.4);
    f << realText(engine_speed);
    f << realText(ambient);
    f << integer(byteAt(r, 120));
    f << integer(byteAt(r, 132));
    f << integer(byteAt(r, 144));
    f << integer(byteAt(r, 148));
    f << integer(byteAt(r, 149));
    f << integer(byteAt(r, 150));
    f << realText(internal);
    const int fans = byteAt(r, 152);
    for (int n = 1; n <= 8; ++n)
        f << ((fans >> (n - 1)) & 1 ? QStringLiteral("1") : QStringLiteral("0"));
    f << integer(byteAt(r, 153));
    f << integer(byteAt(r, 154));
    f << integer(byteAt(r, 155));
    const QString trigger = faultTrigger(byteAt(r, 157));
    if (!trigger.isEmpty())
        f << trigger;
    return f;
}

QByteArray fileContents(const QVector<QByteArray>& records)
{
    QByteArray out;
    // A row of numbers is well under 256 bytes.
    out.reserve(512 + 256 * records.size());
    appendQuoted(out, columnNames());
    for (const QByteArray& r : records)
        appendQuoted(out, row(r));
    return out;
}

} // namespace FaultLogCsv
