// Timers that only serve what is on the screen stop while it is hidden: the
// BTMS page's schematic render and the BTMS manual-mode box's availability
// check. Hidden, each would wake the GUI thread ten times a second; the box
// keeps its schedule while checked or with commands out, which still have to
// be sent or ended with the stop frames.

#include "BTMSPage.h"
#include "btms/BTMSManualModeGroupBox.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HiddenTimers, TheBtmsPageRendersOnlyWhileShown)
{
    BTMSPage page;
    EXPECT_FALSE(page.renderTimer.isActive()) << "never shown";
    page.show();
    EXPECT_TRUE(page.renderTimer.isActive());
    page.hide();
    EXPECT_FALSE(page.renderTimer.isActive());
    page.show();
    EXPECT_TRUE(page.renderTimer.isActive());
}

TEST(HiddenTimers, TheManualModeBoxRunsItsTimerWhileShownCheckedOrSending)
{
    GlobalVariables().addToAllAddresses(0xBC);
    GlobalVariables().setIdentifiedSystem(0xBC, QStringLiteral("BTMS"));
    View::setPage(QStringLiteral("btms"));
    std::vector<QByteArray> sent;
    BTMSManualModeGroupBox box(
        [&](quint32, int, int, int, const QByteArray& data, int, bool) {
            sent.push_back(data);
            return AdapterResult::success();
        },
        nullptr);
    emit GlobalSignals().GUI.ManualModeEnabled(true);
    EXPECT_FALSE(box.scheduleRunning()) << "hidden and unchecked";

    box.show();
    EXPECT_TRUE(box.scheduleRunning()) << "shown: it follows the bus";
    EXPECT_TRUE(box.isEnabled());
    box.hide();
    EXPECT_FALSE(box.scheduleRunning());

    // Checked while hidden, it sends; unchecked, its next turn sends the
    // stop frames and the timer ends.
    box.setChecked(true);
    emit box.clicked(true);
    EXPECT_TRUE(box.scheduleRunning());
    box.transmit();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(box.commandsActive());
    box.setChecked(false);
    EXPECT_TRUE(box.scheduleRunning()) << "the stop frames are still owed";
    box.transmit();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], QByteArray(8, char(0xFF)));
    EXPECT_EQ(sent[3], QByteArray(8, char(0xFF)));
    EXPECT_FALSE(box.commandsActive());
    EXPECT_FALSE(box.scheduleRunning());
}

} // namespace
