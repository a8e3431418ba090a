// The E-Fan page: its parts in place, the 19 fan pages in index order, the
// fan-page choice from the dropdown and from elsewhere (one broadcast per
// change), the units choice, hidden pages kept live, and the gauge edge
// following the page width.

#include "EFanPage.h"
#include "CANClient.h"
#include "DM1FaultBox.h"
#include "FanPages.h"
#include "GlobalSignals.h"
#include "J1939Gauges.h"
#include "ManualModeGroupBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QTest>

namespace {

class EFanPageTest : public ::testing::Test {
protected:
    CANClient client;
    EFanPage page { &client };
    testsupport::GuiSpy pages { &GlobalSignals().GUI, &GUISignalsContainer::FanPageSelected };
    testsupport::GuiSpy units { &GlobalSignals().GUI, &GUISignalsContainer::UnitsSelected };
};

TEST_F(EFanPageTest, HoldsTheNineteenPagesAndItsParts)
{
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Tarvik E-Fan"));
    ASSERT_EQ(page.FanPages->count(), 19);
    ASSERT_EQ(page.fanConfigDropdown->count(), 19);
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(page.FanPages->widget(i)->objectName(), fanPageTable()[size_t(i)].className);
        EXPECT_EQ(page.fanConfigDropdown->itemText(i), fanPageTable()[size_t(i)].caption);
    }
    EXPECT_EQ(page.FanPages->currentIndex(), 0);
    EXPECT_EQ(page.fanConfigDropdown->itemText(17), QStringLiteral("RAD - 1 E-Fan"));
    EXPECT_TRUE(page.unitsRadioButtons->us->isChecked());
    EXPECT_EQ(page.unitsRadioButtons->us->text(), QString::fromUtf8("°F/mph"));
    EXPECT_EQ(page.unitsRadioButtons->si->text(), QString::fromUtf8("°C/kmh"));
    EXPECT_TRUE(page.isAncestorOf(page.faultBox));
    EXPECT_TRUE(page.isAncestorOf(page.j1939Gauges));
    EXPECT_TRUE(page.isAncestorOf(page.manualModeGroupBox));
}

TEST_F(EFanPageTest, PickingAPageShowsItAndAppliesItsManualRows)
{
    page.fanConfigDropdown->setCurrentIndex(17);
    EXPECT_EQ(page.FanPages->currentIndex(), 17);
    ASSERT_EQ(pages.count(), 1);
    EXPECT_EQ(pages.at(0).at(0).toInt(), 17);
    EXPECT_FALSE(page.manualModeGroupBox->manual_RAD->isHidden());
    EXPECT_TRUE(page.manualModeGroupBox->manual_CAC->isHidden());
    EXPECT_TRUE(page.manualModeGroupBox->manual_OC->isHidden());

    // From elsewhere (the saved page at start): the dropdown follows and
    // nothing is broadcast again.
    emit GlobalSignals().GUI.FanPageSelected(5);
    EXPECT_EQ(page.fanConfigDropdown->currentIndex(), 5);
    EXPECT_EQ(page.fanConfigDropdown->currentText(), QStringLiteral("Hybrid - O-U/S-S (9 Fan)"));
    EXPECT_EQ(page.FanPages->currentIndex(), 5);
    EXPECT_EQ(pages.count(), 2);

    // An index outside the pages changes nothing and is not passed on.
    emit GlobalSignals().GUI.FanPageSelected(25);
    emit GlobalSignals().GUI.FanPageSelected(-1);
    EXPECT_EQ(page.fanConfigDropdown->currentIndex(), 5);
    EXPECT_EQ(page.FanPages->currentIndex(), 5);
    EXPECT_EQ(pages.count(), 4);
}

TEST_F(EFanPageTest, UnitsChoiceIsBroadcastOnce)
{
    page.show();
    QTest::mouseClick(page.unitsRadioButtons->si, Qt::LeftButton);
    ASSERT_EQ(units.count(), 1);
    EXPECT_FALSE(units.at(0).at(0).toBool());
    emit GlobalSignals().GUI.UnitsSelected(true);
    EXPECT_TRUE(page.unitsRadioButtons->us->isChecked());
    EXPECT_EQ(units.count(), 2);
    emit GlobalSignals().GUI.UnitsSelected(true);
    EXPECT_EQ(units.count(), 3);
}

TEST_F(EFanPageTest, HiddenPagesKeepTheirGaugesCurrent)
{
    emit GlobalSignals().RP1210.Bank1Update(72);
    page.fanConfigDropdown->setCurrentIndex(11);
    auto* shown = static_cast<FanPage*>(page.FanPages->currentWidget());
    EXPECT_EQ(shown->gauge(13)->displayValue(), QStringLiteral("72%"));
}

TEST_F(EFanPageTest, TheGaugeEdgeFollowsThePageWidth)
{
    page.show();
    auto fanEdge = [&] { return page.FanPages->page(0)->gauge(5)->maximumWidth(); };
    for (const auto& [width, edge] : { std::pair { 1600, 150 }, std::pair { 2600, 200 },
             std::pair { 2000, 166 }, std::pair { 1500, 150 } }) {
        SCOPED_TRACE(width);
        page.resize(width, 1200);
        ASSERT_TRUE(testsupport::waitUntil([&] { return fanEdge() == edge; }, 3000)) << fanEdge();
        // Every page, hidden ones too.
        EXPECT_EQ(page.FanPages->page(11)->gauge(13)->maximumWidth(), edge);
        EXPECT_EQ(page.j1939Gauges->getGaugeSize(), edge);
    }
}

} // namespace
