// The main dashboard window: what it restores at start, page switching
// through `View` and `[View] system`, resizing to the page, closing that
// hides, status tips over the menus, and a screenshot for a look.

#include "ControlMainWindow.h"
#include "EFanPage.h"
#include "MainWindowMenuBar.h"
#include "MainWindowTestSupport.h"
#include "MainWindowViews.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "shell/MainStatusBar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusTipEvent>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

using namespace mainwindowtest;

namespace {

const QString kView = QStringLiteral("View");

// Gives a placeholder page a fixed content size, so its size hints are known.
// Puts a page of exactly `size` in the place of `page` (index `index` of
// the stack), as the dashboard pages will take their places.
void givePageSize(ControlMainWindow& w, QWidget*& page, int index, QSize size)
{
    auto* replacement = new QWidget;
    replacement->setObjectName(page->objectName());
    auto* layout = new QVBoxLayout(replacement);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setFixedSize(size);
    layout->addWidget(content);
    const bool current = w.mainWidget->currentWidget() == page;
    w.mainWidget->insertWidget(index, replacement);
    w.mainWidget->removeWidget(page);
    page->deleteLater();
    page = replacement;
    if (current)
        w.mainWidget->setCurrentWidget(replacement);
}

class ControlMainWindowTest : public ::testing::Test {
protected:
    void TearDown() override { closeMessageBoxes(); }

    // The settings file as the window will read it.
    void save(bool notShowLandingPage, const QString& system, bool usUnits = true, int fanPage = 1)
    {
        UDSConfigSettings& s = *files.settings;
        s.setUSUnits(usUnits);
        s.setLastPage(fanPage);
        s.setSystem(system);
        s.setNotShowLandingPage(notShowLandingPage);
        QString error;
        ASSERT_TRUE(s.writeToFile(&error)) << error.toStdString();
    }

    std::unique_ptr<ControlMainWindow> build()
    {
        return std::make_unique<ControlMainWindow>(*files.settings);
    }

    PrivateFiles files;
};

TEST_F(ControlMainWindowTest, WindowHoldsItsPagesMenusAndStatusBarHidden)
{
    save(false, "efan");
    auto w = build();
    // On a screen that holds the page (see the small-screen test below).
    w->setAvailableArea([] { return QSize(2560, 1440); });
    EXPECT_EQ(w->windowTitle(), appname + " " + version);
    EXPECT_EQ(w->objectName(), "MainWindow");
    EXPECT_EQ(w->centralWidget(), w->mainWidget);
    ASSERT_EQ(w->mainWidget->count(), 2);
    EXPECT_EQ(w->mainWidget->widget(0), w->efan_page);
    EXPECT_EQ(w->mainWidget->widget(1), w->btms_page);
    EXPECT_EQ(w->mainWidget->currentIndex(), 0);
    EXPECT_EQ(w->menuBar(), w->menu_bar);
    EXPECT_EQ(w->statusBar(), w->status);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ControlMainWindowTest, WindowIconComesFromTheWorkingFolder)
{
    const QString source = QStringLiteral(TARVIK_TEST_FIXTURES "/../../src/frontend/img/icon.ico");
    ASSERT_TRUE(QFile::exists(source));
    const QString before = QDir::currentPath();
    for (bool present : { true, false }) {
        SCOPED_TRACE(present);
        QTemporaryDir cwd;
        if (present) {
            ASSERT_TRUE(QFile::copy(source, cwd.filePath("icon.ico")));
        }
        QDir::setCurrent(cwd.path());
        save(false, "efan");
        auto w = build();
        QDir::setCurrent(before);
        EXPECT_EQ(!w->windowIcon().pixmap(32).isNull(), present);
    }
}

TEST_F(ControlMainWindowTest, StartRestoresUnitsThenFanPageAndSavesLaterUnitChoices)
{
    struct Case {
        bool usUnits;
        int fanPage;
    };
    for (const Case& c : { Case { true, 0 }, Case { false, 7 }, Case { true, 18 } }) {
        SCOPED_TRACE(c.fanPage);
        save(false, "efan", c.usUnits, c.fanPage);
        HubRecorder recorder;
        auto w = build();
        EXPECT_EQ(recorder.names,
            (QStringList { QStringLiteral("UnitsSelected(%1)").arg(c.usUnits ? "true" : "false"),
                QStringLiteral("FanPageSelected(%1)").arg(c.fanPage) }));
        EXPECT_EQ(files.fileValue(kView, "fan_page"), QString::number(c.fanPage));
        EXPECT_EQ(files.fileValue(kView, "us_units"), c.usUnits ? "1" : "0");

        emit GlobalSignals().GUI.UnitsSelected(!c.usUnits);
        EXPECT_EQ(files.fileValue(kView, "us_units"), c.usUnits ? "0" : "1");
    }
}

TEST_F(ControlMainWindowTest, ASavedFanPageThatNamesNoPageIsReplacedByMinusOneInTheFile)
{
    save(false, "efan", true, 25);
    auto w = build();
    EXPECT_EQ(w->efanPage->fanConfigDropdown->currentIndex(), -1);
    EXPECT_EQ(w->efanPage->FanPages->currentIndex(), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return files.fileValue(kView, "fan_page") == QStringLiteral("-1");
    })) << files.fileValue(kView, "fan_page").value_or("(none)").toStdString();
    // The user's next pick repairs the file and the shown page.
    w->efanPage->fanConfigDropdown->setCurrentIndex(4);
    EXPECT_EQ(w->efanPage->FanPages->currentIndex(), 4);
    EXPECT_EQ(files.fileValue(kView, "fan_page"), QStringLiteral("4"));
}

TEST_F(ControlMainWindowTest, SavedPageIsShownAtStartWhenTheLandingPageIsOff)
{
    struct Case {
        bool notShowLandingPage;
        QString saved;
        QString viewBefore;
        QString view;
        int index;
        QString fileAfter;
        bool errorLogged;
    };
    const QList<Case> cases = {
        { true, "btms", "efan", "btms", 1, "btms", false },
        { true, "efan", "btms", "efan", 0, "efan", false },
        { true, "xyz", "btms", "efan", 0, "efan", true },
        { true, "", "btms", "efan", 0, "efan", true },
        { false, "btms", "efan", "efan", 0, "btms", false },
        { false, "xyz", "btms", "btms", 0, "xyz", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.saved + (c.notShowLandingPage ? " landing off" : " landing on")).toStdString());
        save(c.notShowLandingPage, c.saved);
        View::setPage(c.viewBefore);
        const QString logBefore = files.logText();
        HubRecorder recorder;
        auto w = build();
        EXPECT_EQ(View::page(), c.view);
        EXPECT_EQ(w->mainWidget->currentIndex(), c.index);
        EXPECT_EQ(files.fileValue(kView, "system"), c.fileAfter);
        EXPECT_EQ(recorder.names.contains("UpdateCANCaptureBtn"), c.view != c.viewBefore);
        const QString logged = files.logText().mid(logBefore.size());
        EXPECT_EQ(logged.contains(" ERROR (") && logged.contains("Failed to load system from uds_config: "),
            c.errorLogged);
    }
}

TEST_F(ControlMainWindowTest, SwitchPageRecordsTheNewPageOnly)
{
    struct Case {
        QString viewBefore;
        QString fileBefore;
        QString name;
        QString view;
        int index;
        QString fileAfter;
        bool changes;
    };
    const QList<Case> cases = {
        { "efan", "efan", "btms", "btms", 1, "btms", true },
        { "btms", "btms", "efan", "efan", 0, "efan", true },
        { "btms", "efan", "btms", "btms", 0, "efan", false },
        { "efan", "btms", "efan", "efan", 0, "btms", false },
        { "efan", "btms", "xyz", "efan", 0, "btms", false },
        { "btms", "efan", "", "btms", 0, "efan", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.viewBefore + " -> " + c.name).toStdString());
        save(false, c.fileBefore);
        auto w = build();
        View::setPage(c.viewBefore);
        const QSize arbitrary = w->minimumSizeHint() + QSize(57, 43); // a size no page asks for
        w->resize(arbitrary);
        HubRecorder recorder;

        w->switchPage(c.name);
        EXPECT_EQ(View::page(), c.view);
        EXPECT_EQ(w->mainWidget->currentIndex(), c.index);
        EXPECT_EQ(files.fileValue(kView, "system"), c.fileAfter);
        EXPECT_EQ(recorder.names, c.changes ? QStringList { "UpdateCANCaptureBtn" } : QStringList {});
        EXPECT_EQ(w->size() == arbitrary, !c.changes);
    }
}

TEST_F(ControlMainWindowTest, FailedSettingsWriteIsShownAndThePageStillSwitches)
{
    // A settings file whose folder is a plain file cannot be written.
    const QString notAFolder = files.dir.filePath("plain-file");
    ASSERT_TRUE(testsupport::writeFile(notAFolder, "x"));
    UDSConfigSettings unwritable(notAFolder + "/uds_config.ini");
    View::setPage("efan");
    ControlMainWindow w(unwritable);
    closeMessageBoxes();

    struct Case {
        const char* name;
        std::function<void()> act;
        QString what;
    };
    const QList<Case> cases = {
        { "page switch", [&w] { w.switchPage("btms"); }, "The page shown could not be saved" },
        { "unit choice", [] { emit GlobalSignals().GUI.UnitsSelected(false); },
            "The unit choice could not be saved" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString logBefore = files.logText();
        c.act();
        const QList<QMessageBox*> boxes = visibleMessageBoxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes.first()->text().startsWith(c.what)) << boxes.first()->text().toStdString();
        EXPECT_TRUE(boxes.first()->text().contains(unwritable.filePath()));
        EXPECT_TRUE(files.logText().mid(logBefore.size()).contains(c.what));
        closeMessageBoxes();
    }
    EXPECT_EQ(View::page(), "btms");
    EXPECT_EQ(w.mainWidget->currentIndex(), 1);
    EXPECT_FALSE(QFileInfo(notAFolder).isDir());
}

TEST_F(ControlMainWindowTest, EveryWayOfSwitchingReachesThePage)
{
    struct Case {
        const char* name;
        QString page;
        int index;
        std::function<void(ControlMainWindow&)> trigger;
    };
    const QList<Case> cases = {
        { "SwitchToBTMS", "btms", 1, [](ControlMainWindow&) { emit GlobalSignals().GUI.SwitchToBTMS(); } },
        { "SwitchToEFan", "efan", 0, [](ControlMainWindow&) { emit GlobalSignals().GUI.SwitchToEFan(); } },
        { "SwitchView", "btms", 1, [](ControlMainWindow&) { emit GlobalSignals().GUI.SwitchView("btms"); } },
        { "View menu BTMS", "btms", 1, [](ControlMainWindow& w) { w.menu_bar->btmsAction->trigger(); } },
        { "View menu E-Fan", "efan", 0, [](ControlMainWindow& w) { w.menu_bar->efanAction->trigger(); } },
        { "BTMS tile", "btms", 1, [](ControlMainWindow& w) { w.switchToBTMS(); } },
        { "E-Fan tile", "efan", 0, [](ControlMainWindow& w) { w.switchToEFan(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(false, "efan");
        auto w = build();
        // Start on the other page, so that the switch shows.
        w->switchPage(c.page == "efan" ? "btms" : "efan");
        c.trigger(*w);
        EXPECT_EQ(View::page(), c.page);
        EXPECT_EQ(w->mainWidget->currentIndex(), c.index);
        EXPECT_EQ(files.fileValue(kView, "system"), c.page);
    }
}

TEST_F(ControlMainWindowTest, SwitchViewFromTheConnectionLoopThreadArrivesQueued)
{
    save(false, "efan");
    auto w = build();
    View::setPage("efan");
    std::thread loop([] { emit GlobalSignals().GUI.SwitchView("btms"); });
    loop.join();
    EXPECT_TRUE(testsupport::waitUntil([&] { return w->mainWidget->currentIndex() == 1; }));
    EXPECT_EQ(View::page(), "btms");
}

TEST_F(ControlMainWindowTest, SwitchResizesToThePageAndCentresTheShownWindow)
{
    save(false, "efan");
    auto w = build();
    const QSize efanSize(420, 260), btmsSize(560, 380);
    givePageSize(*w, w->efan_page, 0, efanSize);
    givePageSize(*w, w->btms_page, 1, btmsSize);
    View::setPage("efan");
    const QRect screen = w->screen()->availableGeometry();

    struct Step {
        QString page;
        QSize pageSize;
        bool shown;
    };
    const QList<Step> steps = {
        { "btms", btmsSize, false },
        { "efan", efanSize, false },
        { "btms", btmsSize, true },
        { "efan", efanSize, true },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE((s.page + (s.shown ? " shown" : " hidden")).toStdString());
        if (s.shown) {
            w->show();
            w->move(screen.topLeft());
        }
        const QPoint before = w->pos();
        w->switchPage(s.page);
        EXPECT_EQ(w->mainWidget->minimumSizeHint(), s.pageSize);
        EXPECT_EQ(w->mainWidget->sizeHint(), w->mainWidget->currentWidget()->sizeHint());
        EXPECT_EQ(w->size(), w->minimumSizeHint());
        if (s.shown) {
            // A hidden window lays out its children when it is shown.
            EXPECT_EQ(w->mainWidget->size(), s.pageSize);
            const QPoint offset = w->frameGeometry().center() - screen.center();
            EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
        } else {
            EXPECT_EQ(w->pos(), before);
        }
    }
}

TEST_F(ControlMainWindowTest, OnASmallScreenThePageScrollsInAWindowThatFitsOnALargeOneNothingChanges)
{
    save(false, "efan");
    auto w = build();
    const QSize laptop(1366, 768);
    w->setAvailableArea([laptop] { return laptop; });
    w->show();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& name : { QStringLiteral("efan"), QStringLiteral("btms") }) {
        SCOPED_TRACE(name.toStdString());

        w->switchPage(name);
        QCoreApplication::processEvents();
        // The window fits the room, frame included.
        EXPECT_LE(w->frameGeometry().width(), laptop.width());
        EXPECT_LE(w->frameGeometry().height(), laptop.height());
        // The page keeps the size it asks for and scrolls inside the window.
        ASSERT_TRUE(w->pageScroll);
        ASSERT_EQ(w->centralWidget(), w->pageScroll);
        EXPECT_EQ(w->pageScroll->widget(), w->mainWidget);
        const QSize page = w->mainWidget->minimumSizeHint();
        EXPECT_GE(w->mainWidget->width(), page.width());
        EXPECT_GE(w->mainWidget->height(), page.height());
        QScrollBar* vertical = w->pageScroll->verticalScrollBar();
        ASSERT_TRUE(testsupport::waitUntil([&] { return vertical->isVisible() && vertical->maximum() > 0; }));
        // Wide enough for the page: only the height scrolls.
        EXPECT_FALSE(w->pageScroll->horizontalScrollBar()->isVisible());
        vertical->setValue(0);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w->grab().save(folder + "/main_window_1366x768_" + name + ".png"));
        // Scrolled to the end, the page's bottom edge is in view.
        vertical->setValue(vertical->maximum());
        QCoreApplication::processEvents();
        QWidget* viewport = w->pageScroll->viewport();
        const QRect shown(w->mainWidget->mapTo(viewport, QPoint(0, 0)), w->mainWidget->size());
        EXPECT_EQ(shown.bottom(), viewport->rect().bottom());
        EXPECT_TRUE(w->grab().save(folder + "/main_window_1366x768_" + name + "_scrolled.png"));
    }

    // A large screen: the page stack is the central widget, the window the
    // page's size, and no scroll bar anywhere.
    w->setAvailableArea([] { return QSize(2560, 1440); });
    for (const QString& name : { QStringLiteral("efan"), QStringLiteral("btms") }) {
        SCOPED_TRACE(name.toStdString());
        w->switchPage(name);
        QCoreApplication::processEvents();
        EXPECT_EQ(w->centralWidget(), w->mainWidget);
        EXPECT_FALSE(w->pageScroll->isVisible());
        EXPECT_EQ(w->size(), w->minimumSizeHint());
        EXPECT_EQ(w->mainWidget->size(), w->mainWidget->minimumSizeHint());
        EXPECT_FALSE(w->pageScroll->verticalScrollBar()->isVisible());
        EXPECT_FALSE(w->pageScroll->horizontalScrollBar()->isVisible());
    }
}

TEST_F(ControlMainWindowTest, CentringChoosesTheScreen)
{
    save(false, "efan");
    auto w = build();
    w->show();
    for (int which : { ControlMainWindow::PRIMARY_SCREEN, ControlMainWindow::CURRENT_SCREEN }) {
        SCOPED_TRACE(which);
        const QScreen* s
            = which == ControlMainWindow::PRIMARY_SCREEN ? QGuiApplication::primaryScreen() : w->screen();
        w->move(s->availableGeometry().topLeft());
        w->centerOnScreen(which);
        const QPoint offset = w->frameGeometry().center() - s->availableGeometry().center();
        EXPECT_LE(offset.manhattanLength(), 2);
    }
}

TEST_F(ControlMainWindowTest, ClosingOnlyHidesAndTheWindowStaysLive)
{
    save(false, "efan");
    auto w = build();
    View::setPage("efan");
    w->show();
    HubRecorder recorder;
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(recorder.names, QStringList { "CloseOneWindow(Main Window)" });

    emit GlobalSignals().StatusBarUpdate("still connected");
    EXPECT_EQ(w->status->currentMessage(), "still connected");
    emit GlobalSignals().GUI.SwitchToBTMS();
    EXPECT_EQ(w->mainWidget->currentIndex(), 1);
    w->show();
    EXPECT_TRUE(w->isVisible());
}

TEST_F(ControlMainWindowTest, MovingOverTheMenusKeepsTheConnectionText)
{
    save(false, "efan");
    auto w = build();
    w->show();
    emit GlobalSignals().StatusBarUpdate("RP1210 adapter connected");

    QList<QMenu*> menus;
    for (QAction* a : w->menu_bar->actions()) {
        a->showStatusText(w->menu_bar);
        if (QMenu* m = a->menu()) {
            menus << m;
            for (QAction* item : m->actions())
                item->showStatusText(m);
        }
    }
    for (QMenu* m : menus) {
        QStatusTipEvent tip(QString {});
        QCoreApplication::sendEvent(m, &tip);
    }
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(w->status->currentMessage(), "RP1210 adapter connected");

    // Elsewhere in the window a status tip does reach the bar.
    QStatusTipEvent elsewhere(QStringLiteral("tip"));
    QCoreApplication::sendEvent(w->mainWidget, &elsewhere);
    EXPECT_EQ(w->status->currentMessage(), "tip");
}

TEST_F(ControlMainWindowTest, DownloadFaultLogEntryReachesTheWindow)
{
    save(false, "efan");
    auto w = build();
    const QString logBefore = files.logText();
    w->menu_bar->downloadFaultLogAction->trigger();
    const QString logged = files.logText().mid(logBefore.size());
    EXPECT_TRUE(logged.contains(" INFO (")) << logged.toStdString();
    EXPECT_TRUE(logged.contains("`Download Fault Log` button clicked.")) << logged.toStdString();
}

TEST_F(ControlMainWindowTest, ScreenshotForALook)
{
    save(false, "efan");
    auto w = build();
    w->show();
    w->resize(960, 600);
    emit GlobalSignals().StatusBarUpdate(
        "RP1210 Adapter Not Detected. Please select a new device, or wait to "
        "attempt to connect automatically.");
    emit GlobalSignals().StatusBarError(QStringLiteral("NO_ERRORS"));
    emit GlobalSignals().StatusBarMessagePerSec(312);
    emit GlobalSignals().StatusBarLogininfo("Access Level: 2 | ");
    QCoreApplication::processEvents();

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QImage window = w->grab().toImage();
    EXPECT_EQ(window.size(), w->size() * w->devicePixelRatioF());
    EXPECT_TRUE(window.save(folder + "/main_window.png"));

    QMenu* view = w->menu_bar->page;
    view->popup(w->mapToGlobal(QPoint(60, w->menu_bar->height())));
    QCoreApplication::processEvents();
    const QImage menu = view->grab().toImage();
    view->hide();
    EXPECT_FALSE(menu.isNull());
    EXPECT_TRUE(menu.save(folder + "/main_window_view_menu.png"));
}

} // namespace
