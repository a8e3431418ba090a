#include "btms/BTMSNumberFormat.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace BTMSNumberFormat {

QString shortest(double value)
{
    std::array<char, 64> buffer {};
    const std::to_chars_result r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    QString text = QString::fromLatin1(buffer.data(), int(r.ptr - buffer.data()));
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

double roundPlaces(double value, int places)
{
    if (!std::isfinite(value))
        return value;
    // to_chars with a fixed precision rounds the exact binary value
    // correctly (ties to even); reading the text back gives the nearest double.
    std::array<char, 400> buffer {};
    const std::to_chars_result r = std::to_chars(
        buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, places);
    if (r.ec != std::errc())
        return value;
    double rounded = value;
    std::from_chars(buffer.data(), r.ptr, rounded);
    return rounded;
}

double roundTens(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18)
        return value;
    // value = n + f with n whole and 0 <= f < 1, both exact; n = 10 q + u.
    const double n = std::floor(value);
    const double f = value - n;
    const auto ni = static_cast<std::int64_t>(n);
    std::int64_t q = ni / 10;
    std::int64_t u = ni % 10;
    if (u < 0) {
        u += 10;
        q -= 1;
    }
    const double rest = double(u) + f; // 0 <= rest < 10, exact
    if (rest > 5.0 || (rest == 5.0 && (q % 2 != 0)))
        q += 1;
    return double(q) * 10.0;
}

QString places2(double value)
{
    return shortest(roundPlaces(value, 2));
}

QString places1(double value)
{
    return shortest(roundPlaces(value, 1));
}

QString tens(double value)
{
    return shortest(roundTens(value));
}

QString whole(double value)
{
    const double r = std::nearbyint(value);
    if (std::isfinite(r) && std::fabs(r) < 9.0e18)
        return QString::number(static_cast<qint64>(r));
    return QString::number(r, 'f', 0);
}

} // namespace BTMSNumberFormat
