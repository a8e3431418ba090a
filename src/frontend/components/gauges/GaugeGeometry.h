#pragma once

// The dial gauges' constants, value mapping and geometry as plain
// functions, so that they can be checked without drawing a pixel.
//
// A division position k (-1 to 11) lies k × 30° clockwise from 9 o'clock.
// A needle angle A points (270 - A)° clockwise from 9 o'clock.
// Every measure is designed at an edge of 150 px and scales by width / 150;
// scaled coordinates, box edges, lengths and font sizes are truncated where
// they are used, pen widths stay fractional.

#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

// Units flags.
inline constexpr int METRIC = 0;
inline constexpr int IMPERIAL = 1;

// Error states of a gauge. ERR_IGNORE is only passed between page layouts:
// it leaves a gauge's state as it is.
inline constexpr int ERR_IGNORE = -1;
inline constexpr int ERR_NONE = 0;
inline constexpr int ERR_TIMEOUT = 1;
inline constexpr int ERR_FAN_FAIL = 2;

inline constexpr double DEFAULT_GAUGE_SIZE = 150.0;
inline constexpr int DEFAULT_NEEDLE_WIDTH = 6;
inline constexpr int DEFAULT_NEEDLE_LENGTH = 42;
inline constexpr const char* DEFAULT_FONT = "Helvetica";
inline constexpr double TICK_FONT_SIZE = 8.5;
inline constexpr double UPPER_TEXT_FONT_SIZE = 11.5;
inline constexpr double LOWER_TEXT_FONT_SIZE = 8.75;
inline constexpr double VALUE_FONT_SIZE = 11;
inline constexpr double REVERSE_FONT_SIZE = 9;
inline constexpr int VALUE_TEXT_OFFSET = 17;
inline constexpr int TICK_LENGTH = 8;
inline constexpr int TICK_LABEL_OFFSET = 22;
inline constexpr int TICK_LABEL_X_OFFSET = 2;
inline constexpr int TICK_DIVISIONS = 12;
inline constexpr int REVERSE_OFFSET = 52;
// Degrees per division.
inline constexpr double DIVISION_DEGREES = 360.0 / TICK_DIVISIONS;

namespace GaugeGeometry {

// What a dial shows: the needle angle of the value 0, the numbered ticks,
// the value per division and the upper clamp.
struct Scale {
    double needleOrigin = 270;
    int num_ticks = 11;
    double tick_value_increment = 10;
    double max_val = 100;
    // The value is divided by this before it is set against the divisions
    // (the rpm dial counts thousands).
    double divisionUnit = 1;
};

// A value after clamping, with its needle angle.
struct Needle {
    double value;
    double angle;
};

// True for the no-value marker and for NaN: such a value is no reading.
bool isNoValue(double v);

// Clamps v to 0 .. max_val and gives the needle angle of the result.
Needle needleFor(double v, const Scale& scale);

// The value text: fixed point with `decimals` decimals, rounded to the
// nearest of the value's exact binary form (an exact half to the even
// neighbour), followed by "%" when `percent`.
QString valueText(double value, int decimals, bool percent);

// Unit conversions of the display (the hub carries metric values).
inline double kmhToMph(double kmh)
{
    return kmh * 0.62;
}
inline double celsiusToFahrenheit(double c)
{
    return c * 1.8 + 32;
}

// Degrees clockwise from 9 o'clock that a needle angle points to.
inline double pointingDegrees(double angle)
{
    return 270 - angle;
}

// Scale factor of a gauge of width w.
inline double scaleOf(int w)
{
    return w / DEFAULT_GAUGE_SIZE;
}
// A design measure at scale s, truncated.
inline int scaled(double measure, double s)
{
    return int(measure * s);
}

// X and Y of the point at division position k, `inset` px in from the edge
// of a W × H box (screen y points down).
double X(int k, double W, double inset);
double Y(int k, double H, double inset);

// Centre of the label of the tick at position k on a w × h gauge.
QPoint tickLabelCentre(int k, int w, int h);
// The two ends of the tick mark at position k.
QPoint tickMarkOuter(int k, int w, int h);
QPoint tickMarkInner(int k, int w, int h);
// The text of tick i: i × increment, without decimals when the increment
// is whole, else with one.
QString tickLabel(int i, double increment);

// The REV marker's anchor and its box corner (position 11).
QPoint reverseAnchor(int w, int h);
QPoint reverseCorner(int w, int h);

// Boxes of the texts and the rings.
QRect outerRingRect(int w, int h);
QRect innerRingRect(int w, int h);
QRect unitTextRect(int w, int h);
QRect titleRect(int w, int h);
QRect valueRect(int w, int h);

// A design point size at width w, truncated.
int fontPoints(double points, int w);

} // namespace GaugeGeometry
