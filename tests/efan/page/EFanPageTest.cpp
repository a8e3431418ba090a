// The E-Fan page: its parts in place, the 19 fan pages in index order, the
// fan-page choice from the dropdown and from elsewhere (one broadcast per
// change), the units choice, hidden pages kept live, and the gauge edge
// following the page width.

#include "EFanPage.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "efan/FanPages.h"
#include "efan/J1939Gauges.h"
#include "efan/ManualModeGroupBox.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QScreen>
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
}

TEST_F(EFanPageTest, AnIndexOutsideThePagesShowsNoEntryAndBroadcastsMinusOne)
{
    page.fanConfigDropdown->setCurrentIndex(17);
    ASSERT_EQ(pages.count(), 1);
    auto rowsShown = [&] {
        ManualModeGroupBox& box = *page.manualModeGroupBox;
        return QVector<bool> { box.manual_RAD->isHidden(), box.manual_CAC->isHidden(),
            box.manual_OC->isHidden() };
    };
    const QVector<bool> rows = rowsShown();

    // A hand-edited settings file: the stack and the manual rows stay, the
    // dropdown shows no entry and broadcasts -1 once.
    emit GlobalSignals().GUI.FanPageSelected(25);
    EXPECT_EQ(page.fanConfigDropdown->currentIndex(), -1);
    EXPECT_EQ(page.fanConfigDropdown->currentText(), QString());
    EXPECT_EQ(page.FanPages->currentIndex(), 17);
    EXPECT_EQ(rowsShown(), rows);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pages.count() == 3; }));
    EXPECT_EQ(pages.at(1).at(0).toInt(), 25);
    EXPECT_EQ(pages.at(2).at(0).toInt(), -1);
    EXPECT_EQ(page.FanPages->currentIndex(), 17);
    EXPECT_EQ(rowsShown(), rows);
    // The -1 itself, or another bad index, is not broadcast again.
    emit GlobalSignals().GUI.FanPageSelected(-1);
    emit GlobalSignals().GUI.FanPageSelected(31);
    QCoreApplication::processEvents();
    EXPECT_EQ(pages.count(), 5);

    // The next pick repairs both.
    page.fanConfigDropdown->setCurrentIndex(3);
    EXPECT_EQ(page.FanPages->currentIndex(), 3);
    ASSERT_EQ(pages.count(), 6);
    EXPECT_EQ(pages.at(5).at(0).toInt(), 3);
}

TEST_F(EFanPageTest, TheDropdownListIsAsWideAsItsLongestCaption)
{
    // The page at the size the main window gives it: the box is narrower
    // than its longest captions.
    page.show();
    page.resize(page.minimumSizeHint());
    QCoreApplication::processEvents();
    efanpage::FanConfigDropdown& dropdown = *page.fanConfigDropdown;
    dropdown.setCurrentIndex(18);
    QAbstractItemView* list = dropdown.view();
    const QFontMetrics fm(list->font());
    int longest = 0;
    for (int i = 0; i < dropdown.count(); ++i)
        longest = std::max(longest, fm.horizontalAdvance(dropdown.itemText(i)));
    ASSERT_LT(dropdown.width(), longest) << "the box would hold every caption anyway";

    dropdown.showPopup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return list->isVisible(); }));
    QCoreApplication::processEvents();
    // Every row is as wide as the longest caption with the margins the list
    // draws around it, and the list is no wider than it needs.
    EXPECT_GE(list->viewport()->width(), longest);
    EXPECT_GE(list->viewport()->width(), dropdown.popupRowWidth());
    EXPECT_LE(list->viewport()->width(), dropdown.popupRowWidth() + 2);
    EXPECT_GT(dropdown.popupRowWidth(), longest);
    // Within the screen.
    const QRect popup = list->window()->geometry();
    EXPECT_TRUE(list->window()->screen()->availableGeometry().contains(popup));

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(list->window()->grab().save(folder + "/efan_fan_configuration_list.png"));
    dropdown.hidePopup();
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
