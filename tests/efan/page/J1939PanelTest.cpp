// The J1939 panel: each gauge follows its value and time-out signals, the
// units reach the speed and temperature gauges only, the transmission fan
// request greys only when its seven senders are all silent, and the gauge
// edge and caption font follow the page width.

#include "core/GlobalSignals.h"
#include "efan/J1939Gauges.h"
#include "gauges/GaugeWidget.h"

#include <gtest/gtest.h>

#include <functional>

#include <QLabel>

#include <map>

namespace {

class J1939PanelTest : public ::testing::Test {
protected:
    QWidget page;
    J1939Gauges* panel = new J1939Gauges(&page, &page);
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
};

TEST_F(J1939PanelTest, ValuesAndUnits)
{
    EXPECT_EQ(panel->title(), QStringLiteral("J1939 Signals"));
    EXPECT_EQ(panel->objectName(), QStringLiteral("J1939 Signals GroupBox"));
    emit GlobalSignals().GUI.UnitsSelected(true);
    emit hub.EngineRPMUpdate(1800);
    emit hub.VehicleSpeedUpdate(100);
    emit hub.CoolantTempUpdate(90);
    emit hub.EngineLoadUpdate(57);
    emit hub.IMTUpdate(40);
    emit hub.TransOilTempUpdate(85);
    emit hub.ThermistorTempUpdate(30);
    emit hub.EngineFanRequestUpdate(20);
    emit hub.TransFanRequestUpdate(102);
    EXPECT_EQ(panel->rpmWidget->displayValue(), QStringLiteral("1800"));
    EXPECT_EQ(panel->speedWidget->displayValue(), QStringLiteral("62"));
    EXPECT_EQ(panel->speedWidget->lowerText(), QStringLiteral("MPH"));
    EXPECT_EQ(panel->coolantWidget->displayValue(), QStringLiteral("194.0"));
    EXPECT_EQ(panel->percentWidget1->displayValue(), QStringLiteral("57%"));
    EXPECT_EQ(panel->manifoldWidget->displayValue(), QStringLiteral("104.0"));
    EXPECT_EQ(panel->transWidget->displayValue(), QStringLiteral("185.0"));
    EXPECT_EQ(panel->thermistorWidget->displayValue(), QStringLiteral("86.0"));
    EXPECT_EQ(panel->engineFanWidget->displayValue(), QStringLiteral("20%"));
    EXPECT_EQ(panel->transFanWidget->displayValue(), QStringLiteral("100%"));

    emit GlobalSignals().GUI.UnitsSelected(false);
    EXPECT_EQ(panel->speedWidget->displayValue(), QStringLiteral("100"));
    EXPECT_EQ(panel->speedWidget->lowerText(), QStringLiteral("km/h"));
    EXPECT_EQ(panel->coolantWidget->displayValue(), QStringLiteral("90.0"));
    EXPECT_EQ(panel->coolantWidget->lowerText(), QString::fromUtf8("°C"));
    EXPECT_EQ(panel->thermistorWidget->displayValue(), QStringLiteral("30.0"));
    EXPECT_EQ(panel->rpmWidget->displayValue(), QStringLiteral("1800"));
    EXPECT_EQ(panel->rpmWidget->units(), IMPERIAL);
    EXPECT_EQ(panel->percentWidget1->units(), IMPERIAL);
}

TEST_F(J1939PanelTest, TimeOutFlagsGreyTheirGauges)
{
    emit hub.EngineRPMError(1);
    emit hub.VehicleSpeedError(1);
    emit hub.CoolantTempError(1);
    emit hub.E0FF00_error(1);
    EXPECT_EQ(panel->rpmWidget->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(panel->speedWidget->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(panel->coolantWidget->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(panel->engineFanWidget->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(panel->percentWidget1->getErrorState(), ERR_NONE);
    emit hub.EngineRPMError(0);
    EXPECT_EQ(panel->rpmWidget->getErrorState(), ERR_NONE);
    // The engine's fan request follows only its own message.
    emit hub.E0FF03_error(0);
    EXPECT_EQ(panel->engineFanWidget->getErrorState(), ERR_TIMEOUT);
}

TEST_F(J1939PanelTest, TheTransmissionFanRequestGreysOnlyWhenAllSevenSendersAreSilent)
{
    // Each sender's silence flag, as its handler emits it.
    const std::function<void(int)> flags[] = {
        [&](int v) { emit hub.E00003_error(v); },
        [&](int v) { emit hub.E04E03_error(v); },
        [&](int v) { emit hub.E09903_error(v); },
        [&](int v) { emit hub.E04E27_error(v); },
        [&](int v) { emit hub.E04E80_error(v); },
        [&](int v) { emit hub.E0FF03_error(v); },
        [&](int v) { emit hub.E0FF80_error(v); },
    };
    // Six silent, the global CM1 from 0x80 fresh: live.
    for (int i = 0; i < 6; ++i)
        flags[i](1);
    flags[6](0);
    EXPECT_EQ(panel->transFanWidget->getErrorState(), ERR_NONE);
    // It falls silent too: grey.
    flags[6](1);
    EXPECT_EQ(panel->transFanWidget->getErrorState(), ERR_TIMEOUT);
    // Any one sender back: live again.
    flags[2](0);
    EXPECT_EQ(panel->transFanWidget->getErrorState(), ERR_NONE);
    // The other gauges' flags do not count.
    flags[2](1);
    emit hub.E0FF00_error(0);
    EXPECT_EQ(panel->transFanWidget->getErrorState(), ERR_TIMEOUT);
}

TEST_F(J1939PanelTest, EdgeAndCaptionFontFollowThePageWidth)
{
    page.show();
    struct Case {
        int pageWidth, edge, points;
    };
    for (const Case& c :
        { Case { 1600, 150, 8 }, Case { 2000, 166, 9 }, Case { 2600, 200, 13 }, Case { 1700, 150, 8 } }) {
        SCOPED_TRACE(c.pageWidth);
        EXPECT_EQ(J1939Gauges::gaugeEdge(c.pageWidth), c.edge);
        EXPECT_EQ(J1939Gauges::captionPoints(c.edge), c.points);
        page.resize(c.pageWidth, 900);
        panel->resize(panel->width() + 1, panel->height());
        EXPECT_EQ(panel->getGaugeSize(), c.edge);
        for (QLabel* l : panel->labels)
            EXPECT_EQ(l->font().pointSize(), c.points);
        EXPECT_EQ(panel->transFanWidget->width(), c.edge);
    }
    for (int g : { 150, 160, 175, 183, 190, 200 })
        EXPECT_EQ(J1939Gauges::captionPoints(g),
            (std::map<int, int> {
                 { 150, 8 }, { 160, 9 }, { 175, 10 }, { 183, 11 }, { 190, 12 }, { 200, 13 } })
                .at(g));
}

} // namespace
