// The dial gauge widgets: each variant's defaults, values through their
// units, the error states, a units change, and pixel checks of the painted
// dial: the needle points where its value says, the time-out and fan-
// failure states look different from the normal one, and the dial is whole
// at the smallest and largest edge.

#include "GaugeTestSupport.h"
#include "TestSupport.h"
#include "efan/FunctionHelpers.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using gaugetest::Kind;

namespace {

TEST(GaugeWidget, VariantDefaults)
{
    auto fan = gaugetest::make(Kind::Fan);
    EXPECT_EQ(fan->objectName(), QStringLiteral("FanGauge"));
    EXPECT_EQ(fan->upperText(), QStringLiteral("Fan 1"));
    EXPECT_TRUE(fan->reverseMarker());
    EXPECT_EQ(fan->ringColor(), QColor(Qt::red));
    EXPECT_EQ(fan->size(), QSize(150, 150));

    auto rpm = gaugetest::make(Kind::Rpm);
    EXPECT_EQ(rpm->objectName(), QStringLiteral("RpmGauge"));
    EXPECT_EQ(rpm->tickCount(), 9);
    EXPECT_EQ(rpm->lowerText(), QStringLiteral("RPM"));

    auto coolant = gaugetest::make(Kind::Coolant);
    EXPECT_EQ(coolant->objectName(), QStringLiteral("CoolantGauge"));
    EXPECT_EQ(coolant->firstTickPosition(), -1);
    EXPECT_DOUBLE_EQ(coolant->needleAngle(), 300);
    EXPECT_EQ(coolant->lowerText(), QString::fromUtf8("°F"));
    EXPECT_EQ(coolant->units(), IMPERIAL);

    auto percent = gaugetest::make(Kind::Percent);
    EXPECT_EQ(percent->objectName(), QStringLiteral("GaugeWidget"));
    EXPECT_EQ(percent->ringColor(), QColor(Qt::blue));
    EXPECT_FALSE(percent->value().has_value());
    EXPECT_TRUE(percent->displayValue().isEmpty());

    FanGauge seven(7);
    EXPECT_EQ(seven.upperText(), QStringLiteral("Fan 7"));
}

struct ValueCase {
    const char* name;
    Kind kind;
    int units;
    double input;
    const char* text;
    double division; // where the needle points, in divisions from 9 o'clock
};

TEST(GaugeWidget, ValuesThroughTheirUnitsToTextAndNeedle)
{
    const ValueCase cases[] = {
        { "fan in reverse", Kind::Fan, IMPERIAL, -100, "0%", 0 },
        { "fan above", Kind::Fan, IMPERIAL, 150, "100%", 10 },
        { "fan 55.4", Kind::Fan, METRIC, 55.4, "55%", 5.54 },
        { "rpm above", Kind::Rpm, IMPERIAL, 4500, "4000", 8 },
        { "rpm fraction", Kind::Rpm, METRIC, 1500.625, "1501", 3.00125 },
        { "speed US", Kind::Mph, IMPERIAL, 100, "62", 6.2 },
        { "speed SI above", Kind::Mph, METRIC, 160, "150", 10 },
        { "speed SI below", Kind::Mph, METRIC, -5, "0", 0 },
        { "coolant US", Kind::Coolant, IMPERIAL, 100, "212.0", 212.0 / 50 - 1 },
        { "coolant SI", Kind::Coolant, METRIC, 100, "100.0", 3 },
        { "coolant US below 0 °C", Kind::Coolant, IMPERIAL, -10, "14.0", 14.0 / 50 - 1 },
        { "coolant SI below", Kind::Coolant, METRIC, -10, "0.0", -1 },
        { "air SI above", Kind::Air, METRIC, 1774.96875, "200.0", 7 },
        { "air US above", Kind::Air, IMPERIAL, 1774.96875, "400.0", 7 },
        { "air SI tie", Kind::Air, METRIC, 20.25, "20.2", 20.25 / 25 - 1 },
        { "percent in US units", Kind::Percent, IMPERIAL, 42, "42%", 4.2 },
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto gauge = gaugetest::make(c.kind);
        gauge->setUnits(c.units);
        gauge->setValue(c.input);
        EXPECT_EQ(gauge->displayValue(), QString::fromUtf8(c.text));
        EXPECT_NEAR(
            GaugeGeometry::pointingDegrees(gauge->needleAngle()) / DIVISION_DEGREES, c.division, 1e-9);
    }
}

TEST(GaugeWidget, TheNoValueMarkerClearsTheReading)
{
    auto gauge = gaugetest::make(Kind::Coolant);
    gauge->setValue(90);
    ASSERT_EQ(gauge->displayValue(), QStringLiteral("194.0"));
    gauge->setValue(DEFAULT_VALUE_CODE);
    EXPECT_FALSE(gauge->value().has_value());
    EXPECT_TRUE(gauge->displayValue().isEmpty());
    EXPECT_DOUBLE_EQ(gauge->needleAngle(), 300);
    // Units switched after a no-value: still no reading.
    gauge->setUnits(METRIC);
    EXPECT_TRUE(gauge->displayValue().isEmpty());
}

TEST(GaugeWidget, AUnitSwitchShowsTheLastValueInTheNewUnitAtOnce)
{
    CoolantGauge oil;
    oil.setValue(20);
    EXPECT_EQ(oil.displayValue(), QStringLiteral("68.0"));
    oil.setUnits(false);
    EXPECT_EQ(oil.lowerText(), QString::fromUtf8("°C"));
    EXPECT_DOUBLE_EQ(oil.tickIncrement(), 25);
    EXPECT_EQ(oil.displayValue(), QStringLiteral("20.0"));
    EXPECT_NEAR(GaugeGeometry::pointingDegrees(oil.needleAngle()) / DIVISION_DEGREES, 20.0 / 25 - 1, 1e-9);
    oil.setUnits(true);
    EXPECT_EQ(oil.displayValue(), QStringLiteral("68.0"));

    MphGauge speed;
    speed.setValue(160);
    EXPECT_EQ(speed.displayValue(), QStringLiteral("99"));
    speed.setUnits(METRIC);
    EXPECT_EQ(speed.lowerText(), QStringLiteral("km/h"));
    EXPECT_DOUBLE_EQ(speed.maximum(), 150);
    EXPECT_EQ(speed.displayValue(), QStringLiteral("150"));

    // Gauges without units show the same in both.
    FanGauge fan(2);
    fan.setValue(40);
    fan.setUnits(METRIC);
    EXPECT_EQ(fan.displayValue(), QStringLiteral("40%"));
}

TEST(GaugeWidget, ErrorStatesAreStoredAndAValueDoesNotClearThem)
{
    FanGauge fan(1);
    fan.setValue(30);
    fan.setError(ERR_TIMEOUT);
    fan.setValue(70);
    EXPECT_EQ(fan.getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(fan.displayValue(), QStringLiteral("70%"));
    fan.setError(ERR_NONE);
    EXPECT_EQ(fan.displayValue(), QStringLiteral("70%"));
    fan.setError(true);
    EXPECT_EQ(fan.getErrorState(), ERR_TIMEOUT);
    fan.setError(3);
    EXPECT_EQ(fan.getErrorState(), 3);
}

TEST(GaugeWidget, AnEqualValueSchedulesNoRepaint)
{
    int paints = 0;
    struct Counter : QObject {
        int* n;
        explicit Counter(int* c)
            : n(c)
        {
        }
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*n;
            return false;
        }
    } counter(&paints);
    FanGauge fan(1);
    fan.installEventFilter(&counter);
    fan.show();
    fan.setValue(40);
    // Shown, painted, and through the pass that 40 asked for.
    ASSERT_TRUE(testsupport::waitUntil([&] { return paints > 0; }));
    ASSERT_TRUE(gaugetest::waitForRepaintPass(fan));
    paints = 0;
    fan.setValue(40);
    fan.setError(ERR_NONE);
    EXPECT_FALSE(fan.repaintPending());
    // Changes reach the screen in the next gathered pass.
    fan.setValue(41);
    fan.setValue(42);
    ASSERT_TRUE(testsupport::waitUntil([&] { return paints > 0; }));
    EXPECT_EQ(fan.displayValue(), QStringLiteral("42%"));
    // The pass is over and left nothing that paints again.
    ASSERT_TRUE(gaugetest::waitForRepaintPass(fan));
    EXPECT_EQ(paints, 1);
}

TEST(GaugeWidget, AValueTextMetOnceIsNotMeasuredAgainAfterManyOthers)
{
    // An engine speed's and a temperature's texts, thousands of them, at
    // one gauge width: the ones met before keep their widths.
    RpmGauge rpm;
    AirGauge air;
    rpm.resizeGauge(150);
    air.resizeGauge(150);
    const QRect first = rpm.valueTextRect(QStringLiteral("1234"));
    for (int i = 0; i < 4000; ++i) {
        rpm.valueTextRect(QString::number(i + 5000));
        air.valueTextRect(QString::number(i / 10.0 + 500, 'f', 1));
    }
    const int measured = GaugeWidget::valueTextsMeasured();
    EXPECT_EQ(rpm.valueTextRect(QStringLiteral("1234")), first);
    EXPECT_EQ(air.valueTextRect(QStringLiteral("5000")), rpm.valueTextRect(QStringLiteral("5000")));
    EXPECT_EQ(GaugeWidget::valueTextsMeasured(), measured);
}

TEST(GaugeWidget, ResizeGaugeGivesAFixedSquare)
{
    FanGauge fan(1);
    fan.resizeGauge(175);
    EXPECT_EQ(fan.minimumSize(), QSize(175, 175));
    EXPECT_EQ(fan.maximumSize(), QSize(175, 175));
    EXPECT_EQ(fan.getSize(), 175);
}

// ----------------------------------------------------------------- pixels

// The direction (degrees clockwise from 9 o'clock, in steps of 5) with the
// darkest pixels on a circle of 40/150 of the edge: the needle's outline.
double darkestDirection(const QImage& image)
{
    const double radius = 40.0 * image.width() / 150;
    double best = -1;
    int bestDarkness = -1;
    for (int d = 0; d < 360; d += 5) {
        const int dark = gaugetest::darkness(image, gaugetest::dialPoint(image, d, radius));
        if (dark > bestDarkness) {
            bestDarkness = dark;
            best = d;
        }
    }
    return best;
}

double angleGap(double a, double b)
{
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360 - d);
}

TEST(GaugePixels, TheNeedlePointsWhereItsValueSays)
{
    struct Case {
        Kind kind;
        double value;
        double degrees;
    };
    const Case cases[] = {
        { Kind::Percent, 0, 0 },
        { Kind::Percent, 30, 90 },
        { Kind::Percent, 60, 180 },
        { Kind::Percent, 100, 300 },
        { Kind::Fan, 45, 135 },
        { Kind::Fan, -100, 0 },
        { Kind::Fan, 150, 300 },
        { Kind::Rpm, 1000, 60 },
        { Kind::Coolant, 0, -30 + 360 },
    };
    for (int edge : { 150, 200 }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(QStringLiteral("edge %1 value %2").arg(edge).arg(c.value).toStdString());
            auto gauge = gaugetest::make(c.kind);
            gauge->setUnits(METRIC);
            gauge->resizeGauge(edge);
            gauge->setValue(c.value);
            const QImage image = gaugetest::render(*gauge);
            EXPECT_LE(angleGap(darkestDirection(image), c.degrees), 5.0);
            // The opposite side of the dial is plain face there.
            const QPoint opposite = gaugetest::dialPoint(image, c.degrees + 180, 40.0 * edge / 150);
            EXPECT_LT(gaugetest::darkness(image, opposite), 40);
        }
    }
}

struct Look {
    QRgb face; // a face pixel away from needle and texts
    int needleDark; // darkness where the needle would be
    int valueInk; // pixels of the value text darker than grey 150
};

Look lookOf(int state, int edge)
{
    FanGauge fan(3);
    fan.resizeGauge(edge);
    fan.setValue(0); // needle to 9 o'clock
    fan.setError(state);
    const QImage image = gaugetest::render(fan);
    const double s = edge / 150.0;
    Look look;
    look.face = image.pixel(gaugetest::dialPoint(image, 180, 40 * s));
    look.needleDark = gaugetest::darkness(image, gaugetest::dialPoint(image, 0, 40 * s));
    const QRect value = GaugeGeometry::valueRect(edge, edge);
    const QPoint centre = value.center();
    look.valueInk = 0;
    for (int x = centre.x() - int(20 * s); x <= centre.x() + int(20 * s); ++x)
        for (int y = centre.y() - int(8 * s); y <= centre.y() + int(8 * s); ++y) {
            const QRgb p = image.pixel(x, y);
            if (qGray(p) < 150 && qRed(p) < 200)
                ++look.valueInk;
        }
    return look;
}

TEST(GaugePixels, TimeOutAndFanFailureLookDifferentFromNormal)
{
    for (int edge : { 150, 200 }) {
        SCOPED_TRACE(edge);
        const Look normal = lookOf(ERR_NONE, edge);
        const Look timeout = lookOf(ERR_TIMEOUT, edge);
        const Look failed = lookOf(ERR_FAN_FAIL, edge);

        // Normal: white face, the needle's outline, the value text in red
        // (red ink counts only where it is dark, so use the needle check).
        EXPECT_GT(qGray(normal.face), 245);
        EXPECT_GT(normal.needleDark, 100);

        // Time-out: a grey disc, no needle, no value text.
        EXPECT_NEAR(qRed(timeout.face), 192, 12);
        EXPECT_NEAR(qGreen(timeout.face), 192, 12);
        EXPECT_NEAR(qBlue(timeout.face), 192, 12);
        EXPECT_LT(timeout.needleDark, 255 - 192 + 15);
        EXPECT_EQ(timeout.valueInk, 0);

        // Fan failure: a red disc, no needle, the value text in dark grey.
        EXPECT_GT(qRed(failed.face), 200);
        EXPECT_LT(qGreen(failed.face), 120);
        EXPECT_LT(qBlue(failed.face), 120);
        const int failedFaceDark = 255 - qGray(failed.face);
        EXPECT_LT(failed.needleDark, failedFaceDark + 15);
        EXPECT_GT(failed.valueInk, 10);
    }
}

TEST(GaugePixels, TheDialIsWholeAtTheSmallestAndLargestEdge)
{
    for (int edge : { 150, 200 }) {
        SCOPED_TRACE(edge);
        FanGauge fan(12);
        fan.resizeGauge(edge);
        fan.setValue(80);
        const QImage image = gaugetest::render(fan);
        ASSERT_EQ(image.size(), QSize(edge, edge));
        const int mid = edge / 2;
        auto isRing = [&](int x, int y) {
            const QRgb p = image.pixel(x, y);
            return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80;
        };
        // The red ring reaches all four edges, within its 1 px inset...
        EXPECT_TRUE(isRing(2, mid));
        EXPECT_TRUE(isRing(edge - 3, mid));
        EXPECT_TRUE(isRing(mid, 2));
        EXPECT_TRUE(isRing(mid, edge - 3));
        // ...and stays inside them: the corners are background.
        for (QPoint corner :
            { QPoint(0, 0), QPoint(edge - 1, 0), QPoint(0, edge - 1), QPoint(edge - 1, edge - 1) })
            EXPECT_EQ(image.pixel(corner), QColor(Qt::white).rgb());
        // The white face inside the ring, with the black inner outline.
        EXPECT_GT(qGray(image.pixel(mid, int(edge * 0.2))), 240);
        EXPECT_LT(qGray(image.pixel(int(5 * edge / 150.0), mid)), 120);
    }
}

} // namespace
