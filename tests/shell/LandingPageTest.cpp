// The landing window: its parts and properties, the first window shown,
// showing and hiding through the hub, its close (the end of the program or
// only a hide), File > Exit, and the shutdown: its order, the capture saved
// first, and no thread of the program left running.

#include "LandingTestSupport.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/ProgramPaths.h"
#include "shell/GeneralMenuBar.h"
#include "shell/StatusBar.h"
#include "shell/StatusTipFilter.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QStatusTipEvent>
#include <QVBoxLayout>

#include <QCheckBox>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

#include <thread>

using namespace landingtest;

namespace {

class LandingPageWindowTest : public LandingFixture { };

bool centredOnScreen(QWidget* w)
{
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    return (w->frameGeometry().center() - centre).manhattanLength() <= 2;
}

// The threads of this process: id and name.
QMap<QString, QString> threads()
{
    QMap<QString, QString> out;
    for (const QString& tid :
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (f.open(QIODevice::ReadOnly))
            out.insert(tid, QString::fromLocal8Bit(f.readAll()).trimmed());
    }
    return out;
}

TEST_F(LandingPageWindowTest, HoldsItsMenuBarTileBodyAndStatusBarWithTheWindowProperties)
{
    build();
    EXPECT_EQ(landing->windowTitle(), appname + QStringLiteral(" ") + version);
    EXPECT_EQ(landing->windowTitle(), QStringLiteral("Tarvik Kestrion\u00AE Diagnostic Toolkit 2.8.1"));
    const Qt::WindowFlags flags = landing->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(landing->styleSheet(), QStringLiteral("padding: 10px 10px 10px 10px; font-family: Arial;"));
    EXPECT_EQ(landing->minimumSize(), QSize(520, 820));

    EXPECT_EQ(landing->menuBar(), landing->landingMenuBar);
    EXPECT_NE(qobject_cast<LandingPageMenuBar*>(landing->menuBar()), nullptr);
    EXPECT_NE(landing->findChild<StatusTipFilter*>(), nullptr);
    EXPECT_EQ(landing->centralWidget(), landing->mainWidget);
    EXPECT_EQ(landing->vlayout1->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(landing->vlayout1->itemAt(0)->widget(), body());
    EXPECT_EQ(landing->statusBar(), landing->statusBarWidget);

    // Built hidden, with the main window hidden too.
    EXPECT_FALSE(landing->isVisible());
    EXPECT_FALSE(main()->isVisible());
}

TEST_F(LandingPageWindowTest, TheLandingPageComesFirstCentredOnTheScreen)
{
    build(false);
    landing->showBeginning();
    EXPECT_TRUE(landing->isVisible());
    EXPECT_FALSE(main()->isVisible());
    EXPECT_TRUE(centredOnScreen(landing.get()));
}

TEST_F(LandingPageWindowTest, WithTheLandingPageSwitchedOffTheMainWindowComesFirst)
{
    build(true);
    landing->showBeginning();
    EXPECT_TRUE(main()->isVisible());
    EXPECT_FALSE(landing->isVisible());
}

TEST_F(LandingPageWindowTest, ShowLandingPageRestoresAMinimisedLandingPageAndHideLandingPageHidesIt)
{
    build();
    landing->showBeginning();
    landing->move(0, 0);
    landing->showMinimized();
    ASSERT_TRUE(landing->isMinimized());

    emit GlobalSignals().GUI.ShowLandingPage();
    EXPECT_FALSE(landing->isMinimized());
    EXPECT_TRUE(landing->isVisible());
    EXPECT_TRUE(centredOnScreen(landing.get()));

    emit GlobalSignals().GUI.HideLandingPage();
    EXPECT_FALSE(landing->isVisible());
}

TEST_F(LandingPageWindowTest, ClosingWithNoTrackedWindowOpenStopsEverythingAndEndsWithCodeOne)
{
    build();
    landing->showBeginning();
    emit GlobalSignals().RP1210.StartCANCapture();
    recorder.names.clear();

    landing->close();
    EXPECT_EQ(exits, QList<int> { 1 });
    EXPECT_EQ(recorder.names,
        (QStringList { "StopCANCapture", "traceSaved", "StopDIDAuthentication", "KillThreads",
            "DisconnectAdapter", "exit(1)" }));
    EXPECT_TRUE(GlobalVariables().zero_children_window_open.load());
    EXPECT_TRUE(files.logText().contains(QStringLiteral(" DEBUG (LandingPageWindow.cpp:")));
    EXPECT_TRUE(files.logText().contains(QStringLiteral("Exiting the software...")));
}

TEST_F(LandingPageWindowTest, ClosingWhileTheMainWindowIsOpenOnlyHidesTheLandingPage)
{
    build();
    landing->showBeginning();
    main()->show();

    landing->close();
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_FALSE(landing->isVisible());
    EXPECT_EQ(recorder.count(QStringLiteral("HideLandingPage")), 1);
    EXPECT_EQ(recorder.count(QStringLiteral("KillThreads")), 0);
    EXPECT_FALSE(GlobalVariables().zero_children_window_open.load());
}

TEST_F(LandingPageWindowTest, ClosingCountsTheWindowsAgainInsteadOfTrustingAStaleFlag)
{
    // A tool that never showed its window leaves the flag at false.
    build();
    landing->showBeginning();
    GlobalVariables().zero_children_window_open = false;

    landing->close();
    EXPECT_EQ(exits, QList<int> { 1 });
}

TEST_F(LandingPageWindowTest, FileExitWhileCapturingSavesTheTraceBeforeTheAdaptersDisconnectAndEndsWithZero)
{
    build();
    landing->showBeginning();
    emit GlobalSignals().RP1210.StartCANCapture();
    ASSERT_TRUE(main()->can_capture->isCapturing());
    recorder.names.clear();

    emit GlobalSignals().ExitApplication();
    EXPECT_EQ(exits, QList<int> { 0 });
    EXPECT_EQ(recorder.names,
        (QStringList { "StopCANCapture", "traceSaved", "StopDIDAuthentication", "KillThreads",
            "DisconnectAdapter", "exit(0)" }));
    EXPECT_FALSE(main()->can_capture->isCapturing());
    EXPECT_TRUE(QFile::exists(main()->can_capture->lastFile()));
}

TEST_F(LandingPageWindowTest, AfterStopAllThreadsNoThreadOfTheProgramRuns)
{
    // Qt's own threads of a shown window, and a sanitizer's helper thread
    // started with the first thread of the process, come first.
    {
        QWidget warmUp;
        warmUp.show();
        settle();
        std::thread([] {}).join();
    }
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    GeneratorClient().stop_rx();
    const QMap<QString, QString> before = threads();

    build();
    landing->showBeginning();
    settle();
    // The start-up started the connection loop; the receive loops run as
    // they do once an adapter is connected.
    EXPECT_TRUE(ConnectionManager().isThreadAlive());
    TarvikClient().start_rx();
    GeneratorClient().start_rx();
    EXPECT_TRUE(TarvikClient().isReceiving());
    EXPECT_GT(threads().size(), before.size());

    landing->stopAllThreads();
    EXPECT_FALSE(ConnectionManager().isThreadAlive());
    EXPECT_FALSE(TarvikClient().isReceiving());
    EXPECT_FALSE(GeneratorClient().isReceiving());
    // A thread joined may still be listed for a moment after its join (the
    // kernel's last steps of its exit); a thread that still runs stays.
    QMap<QString, QString> after;
    QStringList extra;
    testsupport::waitUntil(
        [&] {
            after = threads();
            extra.clear();
            for (auto it = after.begin(); it != after.end(); ++it) {
                if (!before.contains(it.key()))
                    extra << it.key() + QLatin1Char(' ') + it.value();
            }
            return extra.isEmpty() && after.size() == before.size();
        },
        2000);
    EXPECT_TRUE(extra.isEmpty()) << extra.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_FALSE(files.logText().contains(QStringLiteral("Unclosed thread")));
}

TEST_F(LandingPageWindowTest, MovingOverTheMenusKeepsTheStatusText)
{
    build();
    landing->showBeginning();
    const QString shown = landing->statusBar()->currentMessage();
    ASSERT_FALSE(shown.isEmpty());
    QStatusTipEvent tip(QStringLiteral("View software information."));
    QCoreApplication::sendEvent(landing->menuBar(), &tip);
    EXPECT_EQ(landing->statusBar()->currentMessage(), shown);
}

} // namespace

namespace {

// "Don't show this window next time" draws its box while unchecked: the
// indicator holds pixels clearly darker than the window behind it.
TEST_F(LandingPageWindowTest, DoNotShowBoxDrawsItsIndicatorUnchecked)
{
    build();
    landing->showBeginning();
    settle();
    QCheckBox* box = body()->doNotShowCheckbox;
    ASSERT_FALSE(box->isChecked());
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    ASSERT_TRUE(indicator.isValid());
    // Grabbed through the window, so that the box is drawn over its real background.
    const QPoint at = box->mapTo(landing.get(), indicator.topLeft());
    const QImage image = landing->grab(QRect(at, indicator.size())).toImage();
    const QImage beside
        = landing
              ->grab(
                  QRect(box->mapTo(landing.get(), QPoint(box->width() - 3, box->height() / 2)), QSize(2, 2)))
              .toImage();
    const int background = qGray(beside.pixel(0, 0));
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            darkest = std::min(darkest, qGray(image.pixel(x, y)));
    EXPECT_LT(darkest, background - 60)
        << "no box drawn: darkest " << darkest << ", background " << background;

    // Checked, the box is filled and says so; both states for a look.
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(landing->grab(QRect(box->mapTo(landing.get(), QPoint(0, 0)), box->size()))
                    .save(folder + QStringLiteral("/landing_do_not_show_unchecked.png")));
    box->setChecked(true);
    const QImage checked = landing->grab(QRect(at, indicator.size())).toImage();
    EXPECT_NE(checked, image);
    EXPECT_TRUE(landing->grab(QRect(box->mapTo(landing.get(), QPoint(0, 0)), box->size()))
                    .save(folder + QStringLiteral("/landing_do_not_show_checked.png")));
    box->setChecked(false);
}

TEST_F(LandingPageWindowTest, ScreenshotForALook)
{
    installTool(Tool::J1939Generator);
    build();
    landing->showBeginning();
    const ConnectionStatus found { ConnectionState::ControllerFound,
        QStringLiteral("Vendor CID: 1 Channel: 1 | PN: H8RM0415 Rev: B") };
    emit GlobalSignals().StatusBarUpdate(found.text);
    emit GlobalSignals().ConnectionStatusChanged(found);
    emit GlobalSignals().StatusBarMessagePerSec(312);
    // The offscreen screen is 800 x 600 and a first show keeps a window to
    // two thirds of its screen; a desktop gives the window its natural size.
    landing->resize(landing->sizeHint().expandedTo(landing->minimumSize()));
    settle();
    // At that size every tile's text is whole.
    for (PageSelectionButton* tile : { body()->efanBtn, body()->btmsBtn, body()->generatorBtn, body()->didBtn,
             body()->histBtn, body()->dtcMonitorBtn, body()->flashingBtn, body()->adapterBtn })
        EXPECT_GE(tile->textLabel->width(), tile->textLabel->sizeHint().width()) << tile->text.toStdString();

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QImage image = landing->grab().toImage();
    EXPECT_EQ(image.size(), landing->size() * landing->devicePixelRatioF());
    EXPECT_TRUE(image.save(folder + QStringLiteral("/landing_page.png")));
    // A disabled tile is drawn fainter than an enabled one: its icon fades.
    const QImage enabledTile = body()->generatorBtn->grab().toImage();
    const QImage disabledTile = body()->didBtn->grab().toImage();
    EXPECT_NE(enabledTile, disabledTile);
}

} // namespace
