// The gauges' value mapping and geometry as plain functions: the needle
// angle and clamp at the ends of each scale, the value text and its
// rounding, the unit conversions, and the design measures at 150 and 200 px.

#include "gauges/GaugeGeometry.h"
#include "efan/FunctionHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace GaugeGeometry;

namespace {

struct NeedleCase {
    const char* name;
    Scale scale;
    double input;
    double value;
    double angle;
};

const Scale percent { 270, 11, 10, 100, 1 };
const Scale rpm { 270, 9, 0.5, 4000, 1000 };
const Scale mphUs { 270, 11, 10, 100, 1 };
const Scale kmh { 270, 11, 15, 150, 1 };
const Scale fahrenheit { 300, 9, 50, 400, 1 };
const Scale celsius { 300, 9, 25, 200, 1 };

TEST(GaugeGeometry, NeedleAngleAndClampAtTheEndsOfEveryScale)
{
    const NeedleCase cases[] = {
        { "percent 0", percent, 0, 0, 270 },
        { "percent top", percent, 100, 100, -30 },
        { "percent above", percent, 150, 100, -30 },
        { "percent below (reverse)", percent, -100, 0, 270 },
        { "percent middle", percent, 50, 50, 120 },
        { "rpm top", rpm, 4000, 4000, 30 },
        { "rpm above", rpm, 4500, 4000, 30 },
        { "rpm 1500", rpm, 1500, 1500, 180 },
        { "mph top", mphUs, 100, 100, -30 },
        { "km/h above", kmh, 160, 150, -30 },
        { "km/h 75", kmh, 75, 75, 120 },
        { "°F first tick", fahrenheit, 0, 0, 300 },
        { "°F below", fahrenheit, -10, 0, 300 },
        { "°F top", fahrenheit, 400, 400, 60 },
        { "°F above", fahrenheit, 1774.96875 * 1.8 + 32, 400, 60 },
        { "°C top", celsius, 200, 200, 60 },
        { "°C 100", celsius, 100, 100, 180 },
    };
    for (const NeedleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Needle n = needleFor(c.input, c.scale);
        EXPECT_DOUBLE_EQ(n.value, c.value);
        EXPECT_NEAR(n.angle, c.angle, 1e-9);
    }
}

TEST(GaugeGeometry, TheNeedlePointsAtTheDivisionOfItsValue)
{
    // Origin 270: v / increment; origin 300: v / increment - 1.
    EXPECT_NEAR(pointingDegrees(needleFor(100, percent).angle) / DIVISION_DEGREES, 10, 1e-9);
    EXPECT_NEAR(pointingDegrees(needleFor(4500, rpm).angle) / DIVISION_DEGREES, 8, 1e-9);
    EXPECT_NEAR(pointingDegrees(needleFor(0, celsius).angle) / DIVISION_DEGREES, -1, 1e-9);
    EXPECT_NEAR(pointingDegrees(needleFor(100, celsius).angle) / DIVISION_DEGREES, 3, 1e-9);
}

TEST(GaugeGeometry, ValueTextRoundsTheExactValueAndHalvesToEven)
{
    struct Case {
        double v;
        int decimals;
        bool percent;
        const char* text;
    };
    const Case cases[] = {
        { 55.4, 0, true, "55%" },
        { 100, 0, true, "100%" },
        { 0, 0, true, "0%" },
        { 1500.625, 0, false, "1501" },
        { 1500.5, 0, false, "1500" },
        { 2501.5, 0, false, "2502" },
        { 20.25, 1, false, "20.2" },
        { 212, 1, false, "212.0" },
        { 14.000000000000002, 1, false, "14.0" },
        { -0.0, 1, false, "0.0" },
        { 62, 0, false, "62" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueText(c.v, c.decimals, c.percent), QString::fromLatin1(c.text)) << c.v;
}

TEST(GaugeGeometry, UnitConversionsAtTheScaleEnds)
{
    EXPECT_DOUBLE_EQ(kmhToMph(100), 62);
    EXPECT_DOUBLE_EQ(kmhToMph(0), 0);
    EXPECT_NEAR(kmhToMph(161.29032258064515), 100, 1e-9);
    EXPECT_DOUBLE_EQ(celsiusToFahrenheit(100), 212);
    EXPECT_DOUBLE_EQ(celsiusToFahrenheit(-10), 14);
    EXPECT_NEAR(celsiusToFahrenheit(-17.77777777777778), 0, 1e-9);
    EXPECT_NEAR(celsiusToFahrenheit(204.44444444444446), 400, 1e-9);
}

TEST(GaugeGeometry, TheNoValueMarkerAndNaNAreNoReading)
{
    EXPECT_TRUE(isNoValue(DEFAULT_VALUE_CODE));
    EXPECT_TRUE(isNoValue(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(isNoValue(0));
    EXPECT_FALSE(isNoValue(-100));
    EXPECT_FALSE(isNoValue(-3735928558.0));
}

TEST(GaugeGeometry, TickLabelCentresAt150Px)
{
    const QPoint expected[] = { { 27, 101 }, { 21, 75 }, { 27, 48 }, { 46, 29 }, { 73, 22 }, { 98, 29 },
        { 118, 48 }, { 125, 75 }, { 118, 101 }, { 99, 120 }, { 73, 128 }, { 46, 120 }, { 27, 101 } };
    for (int k = -1; k <= 11; ++k)
        EXPECT_EQ(tickLabelCentre(k, 150, 150), expected[k + 1]) << "position " << k;
}

TEST(GaugeGeometry, ReverseMarkerAt150Px)
{
    EXPECT_EQ(reverseAnchor(150, 150), QPoint(55, 86));
    EXPECT_EQ(reverseCorner(150, 150), QPoint(25, 56));
}

TEST(GaugeGeometry, WorkedSizesAt150And200Px)
{
    EXPECT_EQ(outerRingRect(150, 150), QRect(1, 1, 148, 148));
    EXPECT_EQ(outerRingRect(200, 200), QRect(1, 1, 197, 197));
    EXPECT_EQ(innerRingRect(150, 150), QRect(4, 4, 142, 142));
    EXPECT_EQ(innerRingRect(200, 200), QRect(5, 5, 189, 189));
    EXPECT_EQ(unitTextRect(150, 150), QRect(0, 88, 150, 40));
    EXPECT_EQ(unitTextRect(200, 200), QRect(0, 117, 200, 53));
    EXPECT_EQ(titleRect(150, 150), QRect(0, 0, 150, 110));
    EXPECT_EQ(titleRect(200, 200), QRect(0, 0, 200, 146));
    EXPECT_EQ(valueRect(150, 150), QRect(0, 17, 150, 150));
    EXPECT_EQ(valueRect(200, 200), QRect(0, 22, 200, 200));

    EXPECT_EQ(scaled(TICK_LENGTH, scaleOf(200)), 10);
    EXPECT_EQ(scaled(TICK_LABEL_OFFSET, scaleOf(200)), 29);
    EXPECT_EQ(scaled(REVERSE_OFFSET, scaleOf(200)), 69);

    const double fonts[]
        = { TICK_FONT_SIZE, LOWER_TEXT_FONT_SIZE, UPPER_TEXT_FONT_SIZE, VALUE_FONT_SIZE, REVERSE_FONT_SIZE };
    const int at150[] = { 8, 8, 11, 11, 9 };
    const int at200[] = { 11, 11, 15, 14, 12 };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fontPoints(fonts[i], 150), at150[i]);
        EXPECT_EQ(fontPoints(fonts[i], 200), at200[i]);
    }
}

TEST(GaugeGeometry, TickLabels)
{
    EXPECT_EQ(tickLabel(10, 10), QStringLiteral("100"));
    EXPECT_EQ(tickLabel(0, 0.5), QStringLiteral("0.0"));
    EXPECT_EQ(tickLabel(8, 0.5), QStringLiteral("4.0"));
    EXPECT_EQ(tickLabel(3, 0.5), QStringLiteral("1.5"));
    EXPECT_EQ(tickLabel(8, 25), QStringLiteral("200"));
    EXPECT_EQ(tickLabel(10, 15), QStringLiteral("150"));
}

TEST(GaugeGeometry, TickMarksRunInwardFromTheEdge)
{
    // Position 0 at 150 px: from x 4 to x 12 on the horizontal centre line.
    EXPECT_EQ(tickMarkOuter(0, 150, 150), QPoint(4, 75));
    EXPECT_EQ(tickMarkInner(0, 150, 150), QPoint(12, 75));
    // Position 6 (3 o'clock) at 200 px (the sine of 180° is not quite 0, and points truncate).
    EXPECT_EQ(tickMarkOuter(6, 200, 200), QPoint(194, 99));
    EXPECT_EQ(tickMarkInner(6, 200, 200), QPoint(184, 99));
}

} // namespace
