// A gauge repaints only for a value that changes what it shows: the same
// value again, or a value beyond its scale that clamps to the one shown
// (a sensor below zero sends the same value every time), asks for nothing;
// nor does a hidden gauge, which paints in full when shown.

#include "gauges/GaugeWidget.h"

#include <gtest/gtest.h>

namespace {

struct ValueCase {
    const char* what;
    double value;
    bool repaints;
    double shown;
};

TEST(GaugeRepaint, OnlyAValueThatChangesWhatIsShownRepaints)
{
    GaugeWidget gauge; // 0 to 100 %
    gauge.show();
    const ValueCase cases[] = {
        { "a first value", 50, true, 50 },
        { "the same again", 50, false, 50 },
        { "another", 51, true, 51 },
        { "beyond the top: the top", 150, true, 100 },
        { "further beyond: still the top", 170, false, 100 },
        { "the top itself", 100, false, 100 },
        { "below zero: zero", -5, true, 0 },
        { "further below: still zero", -40, false, 0 },
        { "zero itself", 0, false, 0 },
        { "back on the scale", 30, true, 30 },
    };
    for (const ValueCase& c : cases) {
        gauge.takeScheduledRepaint();
        ASSERT_FALSE(gauge.repaintPending()) << c.what;
        gauge.setValue(c.value);
        EXPECT_EQ(gauge.repaintPending(), c.repaints) << c.what;
        ASSERT_TRUE(gauge.value().has_value()) << c.what;
        EXPECT_DOUBLE_EQ(*gauge.value(), c.shown) << c.what;
    }
    // The text follows the clamped value.
    gauge.setValue(150);
    EXPECT_TRUE(gauge.displayValue().startsWith(QStringLiteral("100"))) << gauge.displayValue().toStdString();

    // Hidden, a new value is kept but asks for no repaint pass.
    gauge.takeScheduledRepaint();
    gauge.hide();
    gauge.setValue(20);
    EXPECT_FALSE(gauge.repaintPending());
    EXPECT_DOUBLE_EQ(*gauge.value(), 20);
}

} // namespace
