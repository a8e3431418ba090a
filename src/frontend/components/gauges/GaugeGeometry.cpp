#include "gauges/GaugeGeometry.h"

#include "efan/FunctionHelpers.h"

#include <charconv>
#include <cmath>

namespace GaugeGeometry {

namespace {

// M_PI is a POSIX name that strict C++17 does not define on every platform.
constexpr double kPi = 3.14159265358979323846;

double radiansOf(int k)
{
    return (k * DIVISION_DEGREES) * (kPi / 180.0);
}

} // namespace

bool isNoValue(double v)
{
    return std::isnan(v) || v == DEFAULT_VALUE_CODE;
}

Needle needleFor(double v, const Scale& scale)
{
    if (v < 0)
        return { 0, scale.needleOrigin };
    if (v > scale.max_val)
        return { scale.max_val, scale.needleOrigin - DIVISION_DEGREES * (scale.num_ticks - 1) };
    return { v,
        scale.needleOrigin - DIVISION_DEGREES * (v / scale.divisionUnit) / scale.tick_value_increment };
}

QString valueText(double value, int decimals, bool percent)
{
    // to_chars rounds the exact binary value (an exact half to even) and,
    // unlike printf, ignores the locale. A negative zero loses its sign.
    char buffer[400];
    const auto result = std::to_chars(
        buffer, buffer + sizeof buffer, value == 0 ? 0.0 : value, std::chars_format::fixed, decimals);
    QString text
        = result.ec == std::errc() ? QString::fromLatin1(buffer, int(result.ptr - buffer)) : QString();
    if (percent)
        text += QLatin1Char('%');
    return text;
}

double X(int k, double W, double inset)
{
    return W / 2 - (W / 2 - inset) * std::cos(radiansOf(k));
}

double Y(int k, double H, double inset)
{
    return H / 2 - (H / 2 - inset) * std::sin(radiansOf(k));
}

QPoint tickLabelCentre(int k, int w, int h)
{
    const double s = scaleOf(w);
    const int inset = scaled(TICK_LABEL_OFFSET, s);
    return QPoint(int(X(k, w - TICK_LABEL_X_OFFSET, inset) - TICK_LABEL_X_OFFSET / 2.0), int(Y(k, h, inset)));
}

QPoint tickMarkOuter(int k, int w, int h)
{
    const double s = scaleOf(w);
    return QPoint(int(X(k, w, 4 * s)), int(Y(k, h, 4 * s)));
}

QPoint tickMarkInner(int k, int w, int h)
{
    const double s = scaleOf(w);
    const double inset = 4 * s + scaled(TICK_LENGTH, s);
    return QPoint(int(X(k, w, inset)), int(Y(k, h, inset)));
}

QString tickLabel(int i, double increment)
{
    const double v = i * increment;
    if (increment == std::floor(increment))
        return QString::number(qint64(v));
    return QString::number(v, 'f', 1);
}

QPoint reverseAnchor(int w, int h)
{
    const int inset = scaled(REVERSE_OFFSET, scaleOf(w));
    return QPoint(int(X(11, w, inset)), int(Y(11, h, inset)));
}

QPoint reverseCorner(int w, int h)
{
    const QPoint a = reverseAnchor(w, h);
    return QPoint(int(a.x() - 50.0 * w / 250), int(a.y() - 50.0 * h / 250));
}

QRect outerRingRect(int w, int h)
{
    const double s = scaleOf(w);
    return QRect(int(1 * s), int(1 * s), int(w - 2 * s), int(h - 2 * s));
}

QRect innerRingRect(int w, int h)
{
    const double s = scaleOf(w);
    return QRect(int(4 * s), int(4 * s), int(w - 8 * s), int(h - 8 * s));
}

QRect unitTextRect(int w, int h)
{
    const double s = scaleOf(w);
    return QRect(0, int(88 * s), w, int(40.0 * h / 150));
}

QRect titleRect(int w, int h)
{
    return QRect(0, 0, w, int(h - 40.0 * h / 150));
}

QRect valueRect(int w, int h)
{
    return QRect(0, int(VALUE_TEXT_OFFSET * h / 150.0), w, h);
}

int fontPoints(double points, int w)
{
    return int(points * scaleOf(w));
}

} // namespace GaugeGeometry
