// The gauge layout base: fan numbering and the spare gauge, the update and
// time-out rules of a bank range, the bank filter of fan errors, resizing
// through the hub, and the order of the set-up steps.

#include "gauges/GaugeLayout.h"
#include "core/GlobalSignals.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace {

// Eight fans: 1-2 CAC, 3-8 RAD; it records the order of its set-up hooks.
class EightFanLayout : public GaugeLayout {
public:
    explicit EightFanLayout(QStringList& steps)
        : GaugeLayout(8)
        , steps(steps)
    {
        finishSetUp();
    }
    void Bank1Update(int value, int err_code = ERR_IGNORE) override { GroupUpdate(3, 8, value, err_code); }
    void Bank2Update(int value, int err_code = ERR_IGNORE) override { GroupUpdate(1, 2, value, err_code); }

protected:
    void setupLayout() override
    {
        steps << QStringLiteral("setupLayout:%1").arg(GaugeList.size());
        BankList = { 0, B200, B200, B100, B100, B100, B100, B100, B100 };
    }
    void connectSignals() override
    {
        steps << QStringLiteral("connectSignals");
        GaugeLayout::connectSignals();
    }

private:
    QStringList& steps;
};

class GaugeLayoutTest : public ::testing::Test {
protected:
    QStringList steps;
    EightFanLayout page { steps };
    int state(int n) const { return page.gauge(n)->getErrorState(); }
    QString text(int n) const { return page.gauge(n)->displayValue(); }
};

TEST_F(GaugeLayoutTest, GaugesAreNumberedByFanAndTheSpareIsNeverShown)
{
    EXPECT_EQ(steps, QStringList({ "setupLayout:9", "connectSignals" }));
    ASSERT_EQ(page.gauges().size(), 9u);
    for (int n = 0; n <= 8; ++n)
        EXPECT_EQ(page.gauge(n)->upperText(), QStringLiteral("Fan %1").arg(n));
    EXPECT_TRUE(page.gauge(0)->isHidden());
    EXPECT_EQ(page.gauge(0)->parent(), &page);
    EXPECT_EQ(page.styleSheet(), QStringLiteral("QGroupBox{font-size: 18px}"));
    EXPECT_EQ(GaugeLayout::groupboxFont().pointSize(), 12);
}

TEST_F(GaugeLayoutTest, AFreshValueEndsATimeOutGaugeByGaugeAndKeepsAFanFailure)
{
    page.B100_Timeout();
    for (int n = 3; n <= 8; ++n)
        EXPECT_EQ(state(n), ERR_TIMEOUT);
    page.gauge(3)->setError(ERR_FAN_FAIL);
    page.gauge(8)->setError(ERR_FAN_FAIL);
    page.Bank1Update(55);
    EXPECT_EQ(state(3), ERR_FAN_FAIL);
    EXPECT_EQ(state(8), ERR_FAN_FAIL);
    for (int n = 4; n <= 7; ++n) {
        EXPECT_EQ(state(n), ERR_NONE);
        EXPECT_EQ(text(n), QStringLiteral("55%"));
    }
    // The other bank is untouched.
    EXPECT_TRUE(text(1).isEmpty());
}

TEST_F(GaugeLayoutTest, ATimeOutTickOverridesAFanFailureAndSetsZero)
{
    page.Bank1Update(70);
    page.gauge(5)->setError(ERR_FAN_FAIL);
    page.B100_Timeout();
    page.B100_Timeout();
    for (int n = 3; n <= 8; ++n) {
        EXPECT_EQ(state(n), ERR_TIMEOUT);
        EXPECT_EQ(text(n), QStringLiteral("0%"));
    }
}

TEST_F(GaugeLayoutTest, FanErrorsPassTheBankFilter)
{
    struct Case {
        int fan, state, bank;
        int gauge; // gauge whose state must change, 0 for none
    };
    const Case cases[] = {
        { 1, ERR_FAN_FAIL, B100, 0 }, // fan 1 is CAC here: a RAD bit is dropped
        { 1, ERR_FAN_FAIL, -1, 1 }, // the combined message reaches it
        { 2, ERR_FAN_FAIL, B200, 2 },
        { 4, ERR_FAN_FAIL, B100, 4 },
        { 4, ERR_FAN_FAIL, B300, 0 },
        { 9, ERR_FAN_FAIL, -1, 0 }, // beyond an 8-gauge page
        { 12, ERR_FAN_FAIL, B100, 0 },
        { -1, ERR_FAN_FAIL, -1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("fan %1 bank %2").arg(c.fan).arg(c.bank).toStdString());
        for (int n = 1; n <= 8; ++n)
            page.gauge(n)->setError(ERR_NONE);
        emit GlobalSignals().RP1210.FanErrorWithBank(c.fan, c.state, c.bank);
        for (int n = 1; n <= 8; ++n)
            EXPECT_EQ(state(n), n == c.gauge ? c.state : ERR_NONE) << "gauge " << n;
    }
    // Fan 0 tagged -1 reaches only the spare; tagged with a bank it is dropped.
    page.setError(0, ERR_FAN_FAIL, -1);
    EXPECT_EQ(state(0), ERR_FAN_FAIL);
    page.gauge(0)->setError(ERR_NONE);
    page.setError(0, ERR_FAN_FAIL, B100);
    EXPECT_EQ(state(0), ERR_NONE);
    // No bank given: any bank.
    page.setError(6, ERR_FAN_FAIL);
    EXPECT_EQ(state(6), ERR_FAN_FAIL);
}

TEST_F(GaugeLayoutTest, GaugeUpdateLeavesATimeOutGaugeGrey)
{
    page.B100_Timeout();
    page.GaugeUpdate(3, 44);
    EXPECT_EQ(state(3), ERR_TIMEOUT);
    EXPECT_EQ(text(3), QStringLiteral("44%"));
    page.GaugeUpdate(3, 45, ERR_NONE);
    EXPECT_EQ(state(3), ERR_NONE);
}

TEST_F(GaugeLayoutTest, ResizeThroughTheHubReachesEveryGaugeAndTheSpare)
{
    emit GlobalSignals().GUI.ResizeGaugeLayouts(175);
    for (FanGauge* g : page.gauges()) {
        EXPECT_EQ(g->minimumSize(), QSize(175, 175));
        EXPECT_EQ(g->maximumSize(), QSize(175, 175));
    }
}

TEST(GaugeLayoutBase, APageWithoutABankListTakesNoFanErrors)
{
    GaugeLayout bare(4);
    bare.setError(2, ERR_FAN_FAIL, -1);
    EXPECT_EQ(bare.gauge(2)->getErrorState(), ERR_NONE);
    EXPECT_EQ(GaugeLayout().gaugeCount(), 12);
}

} // namespace
