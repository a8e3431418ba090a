// The landing body: the tiles and the check box, what each tile does, the
// tools that are not available yet, opening and raising tool windows, the
// lock-out of the two UDS report tools, the close decision with windows
// counted by identity, and the resize rule.

#include "LandingTestSupport.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "dtc/DTCMonitorButton.h"
#include "shell/ToolWindows.h"
#include "shell/TrackedWindows.h"

#include <QCheckBox>
#include <QLabel>
#include <QResizeEvent>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace landingtest;

namespace {

class PageSelectionTest : public LandingFixture {
protected:
    void press(QWidget* tile) { QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10)); }
    void closeMain()
    {
        main()->close();
        settle();
    }
};

struct TileCase {
    QString title;
    QString description;
    QString icon;
};

TEST_F(PageSelectionTest, EightTilesInOneColumnWithTheCheckBox)
{
    build();
    const QList<TileCase> cases {
        { "E-Fan Diagnostics", "View and control E-Fan operation and diagnostics", EFAN_ICON() },
        { "BTMS Diagnostics", "View and control BTMS operation and diagnostics", BTMS_ICON() },
        { "J1939 Generator", "Send custom messages on the vehicle databus", J1939_GENERATOR_ICON() },
        { "Calibratable Parameters", "Read and write Tarvik ECU configuration parameters",
            CALIBRATABLE_PARAMS_ICON() },
        { "Run Time and Duty Cycle Reports", "View total run time and component life of major components",
            HISTOGRAM_ICON() },
        { "Diagnostic Monitor", "View diagnostic messages (DM1/DM2) and indicator lamps",
            DTC_MONITOR_ICON() },
        { "Controller Flashing", "Reprogram a connected Tarvik ECU", CONTROLLER_FLASHING_ICON() },
        { "Connect Adapter", "Select and connect to an RP1210 Adapter", ADAPTER_CONNECTION_ICON() },
    };
    const QList<PageSelectionButton*> tiles = body()->tiles();
    ASSERT_EQ(tiles.size(), cases.size());
    for (int i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(cases[i].title.toStdString());
        PageSelectionButton* t = tiles[i];
        EXPECT_EQ(t->text, PageSelectionButton::caption(cases[i].title, cases[i].description, 15));
        EXPECT_EQ(t->textLabel->text(), t->text);
        EXPECT_TRUE(t->text.contains(QStringLiteral("font-size: 15px")));
        EXPECT_TRUE(t->text.contains(QStringLiteral("font-weight: bold")));
        EXPECT_EQ(t->iconPath, cases[i].icon);
        EXPECT_TRUE(QFile::exists(t->iconPath)) << t->iconPath.toStdString();
        EXPECT_TRUE(t->image->renderer()->isValid());
        EXPECT_EQ(t->image->size(), QSize(70, 70));
        EXPECT_EQ(t->objectName(), QStringLiteral("page_selection_button"));
        EXPECT_EQ(t->layout()->contentsMargins(), QMargins(10, 0, 0, 0));
    }

    auto* column = qobject_cast<QVBoxLayout*>(body()->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->contentsMargins(), QMargins(5, 5, 5, 5));
    EXPECT_EQ(column->spacing(), 0);
    ASSERT_EQ(column->count(), 10);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(column->itemAt(i)->widget(), tiles[i]);
    ASSERT_NE(column->itemAt(7)->spacerItem(), nullptr);
    EXPECT_EQ(column->itemAt(7)->spacerItem()->sizeHint().height(), 40);
    EXPECT_EQ(column->itemAt(8)->widget(), body()->adapterBtn);
    EXPECT_EQ(column->itemAt(9)->widget(), body()->doNotShowCheckbox);
    EXPECT_EQ(body()->doNotShowCheckbox->text(), QStringLiteral("Don't show this window next time"));
}

TEST_F(PageSelectionTest, ToolTilesStayDisabledUntilTheirToolIsAvailable)
{
    build();
    EXPECT_TRUE(body()->efanBtn->isEnabled());
    EXPECT_TRUE(body()->btmsBtn->isEnabled());
    EXPECT_TRUE(body()->adapterBtn->isEnabled());
    for (PageSelectionButton* t :
        { body()->generatorBtn, body()->didBtn, body()->histBtn, body()->dtcMonitorBtn, body()->flashingBtn })
        EXPECT_FALSE(t->isEnabled());

    // A press on a disabled tile does nothing; the View menu's signal only logs.
    landing->showBeginning();
    press(body()->generatorBtn);
    emit GlobalSignals().GUI.OpenJ1939Generator();
    emit GlobalSignals().GUI.OpenDTCMonitor();
    EXPECT_TRUE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("HideLandingPage")), 0);
    EXPECT_TRUE(GlobalVariables().zero_children_window_open.load());
    EXPECT_EQ(files.logText().count(QStringLiteral("J1939 Generator is not available in this version")), 1);
    EXPECT_TRUE(files.logText().contains(QStringLiteral("DTC Monitor is not available in this version")));

    // A tool installed before the landing page is built gets its tile.
    landing.reset();
    installTool(Tool::DTCMonitor);
    build();
    EXPECT_TRUE(body()->dtcMonitorBtn->isEnabled());
    EXPECT_FALSE(body()->generatorBtn->isEnabled());
}

TEST_F(PageSelectionTest, TheCheckBoxShowsTheSettingAndSavesEveryChangeAtOnce)
{
    build(true);
    EXPECT_TRUE(body()->doNotShowCheckbox->isChecked());
    body()->doNotShowCheckbox->setChecked(false);
    EXPECT_EQ(files.fileValue("View", "not_show_landing_page"), QStringLiteral("0"));
    body()->doNotShowCheckbox->setChecked(true);
    EXPECT_EQ(files.fileValue("View", "not_show_landing_page"), QStringLiteral("1"));
}

TEST_F(PageSelectionTest, TheDashboardTilesShowTheirPageInTheMainWindowAndHideTheLandingPage)
{
    build();
    landing->showBeginning();
    press(body()->btmsBtn);
    EXPECT_TRUE(main()->isVisible());
    EXPECT_TRUE(View::pageIs(QStringLiteral("btms")));
    EXPECT_FALSE(landing->isVisible());
    EXPECT_FALSE(GlobalVariables().zero_children_window_open.load());

    landing->show();
    press(body()->efanBtn);
    EXPECT_TRUE(View::pageIs(QStringLiteral("efan")));
    EXPECT_FALSE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("HideLandingPage")), 2);
}

TEST_F(PageSelectionTest, AMinimisedMainWindowStaysMinimisedWhenItsPageIsChosen)
{
    build();
    landing->showBeginning();
    main()->showMinimized();
    press(body()->btmsBtn);
    EXPECT_TRUE(main()->isMinimized());
    EXPECT_TRUE(View::pageIs(QStringLiteral("btms")));
    EXPECT_FALSE(landing->isVisible());
}

TEST_F(PageSelectionTest, ConnectAdapterOnlyAsksForTheAdapterWindow)
{
    build();
    landing->showBeginning();
    GlobalVariables().zero_children_window_open = true;
    press(body()->adapterBtn);
    EXPECT_EQ(recorder.count(QStringLiteral("ConnectButtonPressed")), 1);
    EXPECT_EQ(recorder.count(QStringLiteral("HideLandingPage")), 0);
    EXPECT_TRUE(landing->isVisible());
    EXPECT_TRUE(GlobalVariables().zero_children_window_open.load());
}

TEST_F(PageSelectionTest, ClosingTheLastTrackedWindowBringsTheLandingPageBack)
{
    build();
    landing->showBeginning();
    press(body()->efanBtn);
    ASSERT_FALSE(landing->isVisible());

    closeMain();
    EXPECT_FALSE(main()->isVisible());
    EXPECT_TRUE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 1);
    EXPECT_TRUE(GlobalVariables().zero_children_window_open.load());
    EXPECT_TRUE(exits.isEmpty());
}

TEST_F(PageSelectionTest, WithTheLandingPageSwitchedOffClosingTheLastWindowEndsTheProgram)
{
    build();
    landing->showBeginning();
    body()->doNotShowCheckbox->setChecked(true);
    press(body()->efanBtn);

    closeMain();
    EXPECT_EQ(exits, QList<int> { 1 });
    EXPECT_EQ(recorder.count(QStringLiteral("KillThreads")), 1);
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 0);
}

TEST_F(PageSelectionTest, StartedOnTheMainWindowTheToolMenuAndThenAClosedMainWindowShowTheLandingPage)
{
    build(true);
    landing->showBeginning();
    ASSERT_TRUE(main()->isVisible());
    ASSERT_FALSE(landing->isVisible());
    // Closing the main window with the landing page hidden ends the program ...
    // ... but after "Tool Menu" the landing page is not hidden any more.
    emit GlobalSignals().GUI.ShowLandingPage();
    ASSERT_TRUE(landing->isVisible());

    closeMain();
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_TRUE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 2);
}

TEST_F(PageSelectionTest, StartedOnTheMainWindowClosingItEndsTheProgramWithCodeOne)
{
    build(true);
    landing->showBeginning();
    closeMain();
    EXPECT_EQ(exits, QList<int> { 1 });
}

TEST_F(PageSelectionTest, ClosingTheMainWindowWhileAToolIsOpenWaitsForTheTool)
{
    installTool(Tool::J1939Generator);
    build();
    landing->showBeginning();
    ASSERT_TRUE(body()->generatorBtn->isEnabled());
    press(body()->generatorBtn);
    QWidget* generator = PageSelection::toolWindow(Tool::J1939Generator);
    ASSERT_NE(generator, nullptr);
    EXPECT_TRUE(generator->isVisible());
    EXPECT_FALSE(landing->isVisible());
    press(body()->efanBtn);

    closeMain();
    EXPECT_FALSE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 0);

    generator->close();
    settle();
    EXPECT_TRUE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 1);
}

TEST_F(PageSelectionTest, AnOpenToolIsRaisedAndRestoredInsteadOfBuiltAgain)
{
    installTool(Tool::DTCMonitor);
    build();
    landing->showBeginning();
    emit GlobalSignals().GUI.OpenDTCMonitor();
    QWidget* monitor = PageSelection::toolWindow(Tool::DTCMonitor);
    ASSERT_NE(monitor, nullptr);
    monitor->showMinimized();
    ASSERT_TRUE(monitor->isMinimized());

    press(body()->dtcMonitorBtn);
    EXPECT_EQ(built[int(Tool::DTCMonitor)], 1);
    EXPECT_EQ(PageSelection::toolWindow(Tool::DTCMonitor), monitor);
    EXPECT_FALSE(monitor->isMinimized());

    // A closed window counts as closed: the next open builds a new one.
    monitor->close();
    settle();
    press(body()->dtcMonitorBtn);
    EXPECT_EQ(built[int(Tool::DTCMonitor)], 2);
    EXPECT_NE(PageSelection::toolWindow(Tool::DTCMonitor), monitor);
}

TEST_F(PageSelectionTest, TheTwoReportToolsLockEachOtherOut)
{
    installTool(Tool::CalibratableParameters);
    installTool(Tool::Histogram);
    build();
    landing->showBeginning();
    ASSERT_TRUE(body()->didBtn->isEnabled());
    ASSERT_TRUE(body()->histBtn->isEnabled());

    press(body()->didBtn);
    EXPECT_EQ(recorder.count(QStringLiteral("DisableDIDMenuAction(did)")), 1);
    EXPECT_TRUE(body()->didBtn->isEnabled());
    EXPECT_FALSE(body()->histBtn->isEnabled());

    emit GlobalSignals().GUI.DisableDIDMenuAction(QStringLiteral("all"));
    EXPECT_TRUE(body()->histBtn->isEnabled());
    emit GlobalSignals().GUI.OpenHistogram();
    EXPECT_FALSE(body()->didBtn->isEnabled());
    body()->disableDIDMenuAction(QStringLiteral("anything else"));
    EXPECT_FALSE(body()->didBtn->isEnabled());
    EXPECT_TRUE(body()->histBtn->isEnabled());
    body()->disableDIDMenuAction(QStringLiteral("all"));
    EXPECT_TRUE(body()->didBtn->isEnabled());
}

TEST_F(PageSelectionTest, ReleasingTheLockOutNeverEnablesAToolThatIsNotAvailable)
{
    build();
    body()->disableDIDMenuAction(QStringLiteral("all"));
    EXPECT_FALSE(body()->didBtn->isEnabled());
    EXPECT_FALSE(body()->histBtn->isEnabled());
}

TEST_F(PageSelectionTest, AToolWindowThatFailsToBuildReleasesTheLockOutAndLeavesTheLandingPage)
{
    installTool(Tool::Histogram);
    PageSelection::setToolWindowFactory(
        Tool::CalibratableParameters, []() -> QWidget* { throw std::runtime_error("no master list"); });
    build();
    landing->showBeginning();

    press(body()->didBtn);
    EXPECT_TRUE(
        files.logText().contains(QStringLiteral("When opening Calibratable Parameters: no master list")));
    EXPECT_EQ(recorder.names.filter(QStringLiteral("DisableDIDMenuAction")),
        (QStringList { "DisableDIDMenuAction(did)", "DisableDIDMenuAction(all)" }));
    EXPECT_TRUE(body()->histBtn->isEnabled());
    EXPECT_TRUE(landing->isVisible());
    EXPECT_TRUE(GlobalVariables().zero_children_window_open.load());
    EXPECT_EQ(PageSelection::toolWindow(Tool::CalibratableParameters), nullptr);
}

TEST_F(PageSelectionTest, WindowsAreCountedByIdentityNotByTheNameTheyReport)
{
    installTool(Tool::DTCMonitor);
    build();
    landing->showBeginning();
    press(body()->dtcMonitorBtn);
    QWidget* tracked = PageSelection::toolWindow(Tool::DTCMonitor);
    ASSERT_NE(tracked, nullptr);
    // A second monitor opened elsewhere (a dashboard button) reports the same name.
    FakeToolWindow other(QStringLiteral("DTC Monitor"));
    TrackedWindows::add(&other);

    other.close();
    settle();
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 0);
    EXPECT_FALSE(GlobalVariables().zero_children_window_open.load());

    // A window that reports its close but stays open still counts.
    FakeToolWindow stubborn(QStringLiteral("J1939 Generator"), true);
    TrackedWindows::add(&stubborn);
    tracked->close();
    settle();
    stubborn.close();
    settle();
    EXPECT_TRUE(stubborn.isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 0);
    EXPECT_FALSE(landing->isVisible());

    stubborn.hide();
    emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("J1939 Generator"));
    settle();
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 1);
    EXPECT_TRUE(landing->isVisible());
}

TEST_F(PageSelectionTest, TheFlashingLoginReportsNoWindowAndItsCloseWithoutSuccessShowsTheLandingPage)
{
    build();
    landing->hide();
    emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("Security Access Done"));
    settle();
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 0);

    emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("Security Access Close"));
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 1);
    EXPECT_TRUE(landing->isVisible());

    // With the main window on screen it changes nothing.
    main()->show();
    landing->hide();
    emit GlobalSignals().GUI.CloseOneWindow(QStringLiteral("Security Access Close"));
    settle();
    EXPECT_EQ(recorder.count(QStringLiteral("ShowLandingPage")), 1);
    EXPECT_FALSE(landing->isVisible());
}

TEST_F(PageSelectionTest, TilesFitTheirIconAndTitleToTheBodyHeight)
{
    build();
    PageSelectionButton* tile = body()->efanBtn;
    const QString built = tile->text;

    tile->resizeContent(520, 1000);
    EXPECT_EQ(tile->image->size(), QSize(85, 85));
    EXPECT_EQ(tile->textLabel->text(), PageSelectionButton::withTitleSize(built, 19));
    EXPECT_TRUE(tile->textLabel->text().contains(QStringLiteral("font-size: 19px")));
    EXPECT_TRUE(
        tile->textLabel->text().contains(QStringLiteral("View and control E-Fan operation and diagnostics")));

    // 1160 px and more: the tile keeps what the last smaller height gave it.
    tile->resizeContent(520, 1160);
    EXPECT_EQ(tile->image->size(), QSize(85, 85));
    EXPECT_TRUE(tile->textLabel->text().contains(QStringLiteral("font-size: 19px")));

    tile->resizeContent(520, 300);
    EXPECT_EQ(tile->image->size(), QSize(15, 15));
    EXPECT_TRUE(tile->textLabel->text().contains(QStringLiteral("font-size: 15px")));
    EXPECT_EQ(tile->text, built);

    // The body passes its own size to every tile.
    QResizeEvent resized(QSize(520, 1000), body()->size());
    QCoreApplication::sendEvent(body(), &resized);
    for (PageSelectionButton* t : body()->tiles())
        EXPECT_EQ(t->image->size(), QSize(85, 85));
}

TEST_F(PageSelectionTest, OneRegistryServesTheTileTheViewMenuAndTheDashboardButton)
{
    int builds = 0;
    registerToolWindow(ToolWindow::DTCMonitor, [this, &builds] {
        ++builds;
        auto* w = new FakeToolWindow(toolWindowName(ToolWindow::DTCMonitor));
        toolWindows << w;
        w->show();
        return w;
    });
    build();
    landing->showBeginning();
    EXPECT_TRUE(body()->dtcMonitorBtn->isEnabled());
    EXPECT_FALSE(body()->histBtn->isEnabled());

    emit GlobalSignals().GUI.OpenDTCMonitor(); // a View-menu entry
    EXPECT_EQ(builds, 1);
    QWidget* tracked = PageSelection::toolWindow(Tool::DTCMonitor);
    ASSERT_NE(tracked, nullptr);
    press(body()->dtcMonitorBtn); // open already: raised, not built again
    EXPECT_EQ(builds, 1);

    {
        DTCMonitorButton button; // the dashboard's button builds a window per click
        button.click();
        button.click();
        EXPECT_EQ(builds, 3);
        EXPECT_EQ(button.openWindows().size(), 2);
        toolWindows.erase(std::remove_if(toolWindows.begin(), toolWindows.end(),
                              [&](QWidget* w) { return button.openWindows().contains(w); }),
            toolWindows.end());
    }

    registerToolWindow(ToolWindow::DTCMonitor, {});
    EXPECT_FALSE(isToolWindowAvailable(ToolWindow::DTCMonitor));
    DTCMonitorButton later;
    later.click();
    EXPECT_EQ(builds, 3);
    EXPECT_TRUE(files.logText().contains(QStringLiteral("no diagnostic monitor is available")));
}

TEST(ToolWindows, BuildFailuresAreTyped)
{
    using Failure = ToolWindowBuild::Failure;
    registerToolWindow(ToolWindow::ControllerFlashing, {});
    EXPECT_EQ(buildToolWindow(ToolWindow::ControllerFlashing).failure, Failure::NotAvailable);
    registerToolWindow(ToolWindow::ControllerFlashing, []() -> QWidget* { return nullptr; });
    EXPECT_EQ(buildToolWindow(ToolWindow::ControllerFlashing).failure, Failure::NothingBuilt);
    registerToolWindow(
        ToolWindow::ControllerFlashing, []() -> QWidget* { throw std::runtime_error("no file"); });
    const ToolWindowBuild threw = buildToolWindow(ToolWindow::ControllerFlashing);
    EXPECT_EQ(threw.failure, Failure::Threw);
    EXPECT_EQ(threw.what, QStringLiteral("no file"));
    registerToolWindow(ToolWindow::ControllerFlashing, []() -> QWidget* { throw 7; });
    EXPECT_EQ(buildToolWindow(ToolWindow::ControllerFlashing).failure, Failure::ThrewUnknown);
    registerToolWindow(ToolWindow::ControllerFlashing, {});
}

} // namespace
