#include "btms/ColorFunctions.h"

#include "Log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace {

int colourPart(double part)
{
    if (std::isnan(part)) {
        Log::error(QStringLiteral("In to_rgb: a colour part is not a number"));
        return 0;
    }
    return int(std::clamp(std::trunc(part), 0.0, 255.0));
}

std::optional<std::array<int, 3>> parseColour(const QString& colour)
{
    if (colour.size() != 7 || colour.at(0) != QLatin1Char('#'))
        return std::nullopt;
    std::array<int, 3> parts {};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        parts[i] = colour.mid(1 + 2 * i, 2).toInt(&ok, 16);
        // toInt accepts a sign; a part is two hexadecimal digits only.
        if (!ok || !colour.at(1 + 2 * i).isLetterOrNumber() || !colour.at(2 + 2 * i).isLetterOrNumber())
            return std::nullopt;
    }
    return parts;
}

} // namespace

QString to_rgb(double red, double green, double blue)
{
    const std::array<int, 3> parts { colourPart(red), colourPart(green), colourPart(blue) };
    QString text(QLatin1Char('#'));
    for (int p : parts)
        text += QStringLiteral("%1").arg(p, 2, 16, QLatin1Char('0'));
    return text;
}

QString mix_colors(const QString& a, const QString& b, double strength)
{
    const std::optional<std::array<int, 3>> from = parseColour(a);
    const std::optional<std::array<int, 3>> to = parseColour(b);
    if (!from || !to) {
        Log::error(QStringLiteral("In mix_colors: not a colour: ") + (from ? b : a));
        return QStringLiteral("#000000");
    }
    std::array<double, 3> mixed {};
    for (int i = 0; i < 3; ++i)
        mixed[i] = (*from)[i] + ((*to)[i] - (*from)[i]) * strength;
    return to_rgb(mixed[0], mixed[1], mixed[2]);
}
