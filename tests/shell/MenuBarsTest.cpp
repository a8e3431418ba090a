// The menu bars: entries, texts, shortcuts and enabled states; the hub
// signals each entry emits; the login rules shared by every bar; the About
// dialog.

#include "MainWindowMenuBar.h"
#include "MainWindowTestSupport.h"
#include "core/ProgramPaths.h"
#include "shell/GeneralMenuBar.h"
#include "tools/GeneratorAboutDialog.h"
#include "tools/LoginWindowFactory.h"

#include <QAction>
#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace mainwindowtest;

namespace {

// An entry of a menu, or of the bar itself when `menu` is empty.
struct EntryCase {
    QString menu;
    QString text;
    QString toolTip;
    QList<QKeySequence> shortcuts;
    bool enabled;
    bool icon;
};

QMenu* menuTitled(QMenuBar* bar, const QString& title)
{
    for (QAction* a : bar->actions()) {
        if (a->menu() && a->text() == title)
            return a->menu();
    }
    return nullptr;
}

QAction* entry(QMenuBar* bar, const QString& menu, const QString& text)
{
    const QList<QAction*> actions = menu.isEmpty() ? bar->actions() : menuTitled(bar, menu)->actions();
    for (QAction* a : actions) {
        if (a->text() == text && !a->menu())
            return a;
    }
    return nullptr;
}

QStringList texts(const QList<QAction*>& actions)
{
    QStringList out;
    for (const QAction* a : actions) {
        if (!a->isSeparator())
            out << a->text();
    }
    return out;
}

class MenuBarsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        setLoginWindowFactory({});
        closeMessageBoxes();
    }

    PrivateFiles files;
};

TEST_F(MenuBarsTest, MainBarHasTheEntriesWithTheirTextsShortcutsAndStates)
{
    const QList<QKeySequence> none;
    const QList<QKeySequence> close = QKeySequence::keyBindings(QKeySequence::Close);
    const QString file = QStringLiteral("&File"), view = QStringLiteral("&View"),
                  security = QStringLiteral("&Security Access");
    const QList<EntryCase> cases = {
        { file, "Download Fault Log", "Download the fault log of a fan controller over RS-232.", none, true,
            false },
        { file, "Restart/Reset", "Restart " + appname, none, true, false },
        { file, "Exit", "Exit the software", close, true, false },
        { view, "E-Fan Diagnostics Page", "Open the E-Fan Diagnostics Page.", none, true, true },
        { view, "BTMS Diagnostics Page", "Open the BTMS Diagnostics Page.", none, true, true },
        { view, "J1939 Message Generator", "Open the Tarvik J1939 Message Generator.", none, true, true },
        { view, "Calibratable Parameters", "Open the Tarvik Calibratable Parameters.", none, true, true },
        { view, "Run Time and Duty Cycle Reports", "Open the Tarvik Run Time and Duty Cycle Reports.", none,
            true, true },
        { view, "Diagnostic Monitor", "Open the Tarvik Diagnostic Monitor.", none, true, true },
        { view, "Controller Flashing", "Open the Tarvik Controller Flashing Window.", none, true, true },
        { view, "ECP / MCP Status", "Open the ECP / MCP Status window.", none, true, false },
        { view, "Rooftop Harnel Hybrid Cooler Status", "Open the Rooftop Harnel Hybrid Cooler Status window.",
            none, true, false },
        { security, "Login", "Security Access Login.", none, true, false },
        { security, "Logout", "Security Access Logout.", none, false, false },
        { QString(), "Tool Menu", "Tool Menu", none, true, false },
    };

    MainWindowMenuBar bar;
    EXPECT_EQ(texts(bar.actions()), (QStringList { file, view, security, "Tool Menu" }));
    for (const QString& title : { file, view, security }) {
        QStringList expected;
        for (const EntryCase& c : cases) {
            if (c.menu == title)
                expected << c.text;
        }
        QMenu* menu = menuTitled(&bar, title);
        ASSERT_NE(menu, nullptr) << title.toStdString();
        EXPECT_EQ(texts(menu->actions()), expected) << title.toStdString();
        EXPECT_TRUE(menu->toolTipsVisible()) << title.toStdString();
    }
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QAction* a = entry(&bar, c.menu, c.text);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->toolTip(), c.toolTip);
        EXPECT_EQ(a->shortcuts(), c.shortcuts);
        EXPECT_EQ(a->isEnabled(), c.enabled);
        EXPECT_EQ(!a->icon().isNull(), c.icon);
    }
}

TEST_F(MenuBarsTest, EveryMainBarEntryEmitsItsHubSignalsInOrder)
{
    struct Case {
        QString menu;
        QString text;
        QStringList emitted;
        bool enableLogoutFirst = false;
    };
    const QList<Case> cases = {
        { "&File", "Download Fault Log", { "DownloadButtonPressed" } },
        { "&File", "Restart/Reset", { "RestartApplication" } },
        { "&File", "Exit", { "ExitApplication" } },
        { "&View", "E-Fan Diagnostics Page", { "SwitchToEFan" } },
        { "&View", "BTMS Diagnostics Page", { "SwitchToBTMS" } },
        { "&View", "J1939 Message Generator", { "OpenJ1939Generator" } },
        { "&View", "Calibratable Parameters", { "UpdateLastActivityTime", "OpenCalibratableParams" } },
        { "&View", "Run Time and Duty Cycle Reports", { "UpdateLastActivityTime", "OpenHistogram" } },
        { "&View", "Diagnostic Monitor", { "OpenDTCMonitor" } },
        { "&View", "Controller Flashing", { "OpenControllerFlashing" } },
        { "&View", "ECP / MCP Status", { "OpenECPMCPStatus" } },
        { "&View", "Rooftop Harnel Hybrid Cooler Status", { "OpenRooftopStatus" } },
        { "&Security Access", "Login", { "StopDIDAuthentication" } },
        { "&Security Access", "Logout", { "StopDIDAuthentication", "DisableLogoutMenuAction(true)" }, true },
        { QString(), "Tool Menu", { "ShowLandingPage" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        MainWindowMenuBar bar;
        if (c.enableLogoutFirst)
            emit GlobalSignals().GUI.DisableLogoutMenuAction(false);
        HubRecorder recorder;
        QAction* a = entry(&bar, c.menu, c.text);
        ASSERT_NE(a, nullptr);
        a->trigger();
        EXPECT_EQ(recorder.names, c.emitted);
        closeMessageBoxes();
    }
}

TEST_F(MenuBarsTest, GeneralBarEntriesEmitTheirHubSignals)
{
    struct Case {
        std::function<QAction*(GeneralMenuBar&)> action;
        QStringList emitted;
        bool enableLogoutFirst = false;
    };
    const QList<Case> cases = {
        { [](GeneralMenuBar& b) { return b.RestartAction; }, { "RestartApplication" } },
        { [](GeneralMenuBar& b) { return b.ExitAction; }, { "ExitApplication" } },
        { [](GeneralMenuBar& b) { return b.login; }, { "StopDIDAuthentication" } },
        { [](GeneralMenuBar& b) { return b.logout; },
            { "StopDIDAuthentication", "DisableLogoutMenuAction(true)" }, true },
    };
    for (const Case& c : cases) {
        GeneralMenuBar bar;
        if (c.enableLogoutFirst)
            emit GlobalSignals().GUI.DisableLogoutMenuAction(false);
        HubRecorder recorder;
        QAction* a = c.action(bar);
        SCOPED_TRACE(a->text().toStdString());
        a->trigger();
        EXPECT_EQ(recorder.names, c.emitted);
        closeMessageBoxes();
    }
}

TEST_F(MenuBarsTest, GeneralAndLandingBarsHaveTheirEntriesAndStyle)
{
    GeneralMenuBar general;
    EXPECT_EQ(texts(general.actions()), QStringList { "&File" });
    EXPECT_EQ(general.maximumHeight(), 40);
    EXPECT_EQ(general.styleSheet(),
        "font-size: 15px; padding: 8px 5px 8px 5px; background-color: lightgrey; "
        "border-bottom: 1px solid rgba(170, 170, 170, 0.8); border-right: 1px solid rgba(170, 170, 170, "
        "0.8);");
    EXPECT_EQ(texts(general.File->actions()), (QStringList { "Restart/Reset", "Exit" }));
    EXPECT_EQ(texts(general.SecurityAccess->actions()), (QStringList { "Login", "Logout" }));
    for (QMenu* m : { general.File, general.SecurityAccess }) {
        EXPECT_TRUE(m->toolTipsVisible());
        EXPECT_EQ(m->styleSheet(), "padding: 0px;");
    }
    EXPECT_EQ(general.RestartAction->toolTip(), "Restart " + appname);
    EXPECT_EQ(general.ExitAction->toolTip(), "Exit the software");
    EXPECT_EQ(general.ExitAction->shortcuts(), QKeySequence::keyBindings(QKeySequence::Close));
    EXPECT_EQ(general.login->toolTip(), "Security Access Login.");
    EXPECT_TRUE(general.login->isEnabled());
    EXPECT_EQ(general.logout->toolTip(), "Security Access Logout.");
    EXPECT_FALSE(general.logout->isEnabled());

    LandingPageMenuBar landing;
    EXPECT_EQ(texts(landing.actions()), (QStringList { "&File", "&Security Access" }));
    EXPECT_EQ(landing.aboutAction->statusTip(), "View software information.");
    EXPECT_EQ(landing.aboutAction->shortcuts(), QKeySequence::keyBindings(QKeySequence::WhatsThis));
    EXPECT_TRUE(landing.aboutAction->associatedWidgets().isEmpty());
}

TEST_F(MenuBarsTest, AboutDialogIsModalOnTopWithItsText)
{
    LandingPageMenuBar landing;
    landing.aboutAction->trigger();
    GeneratorAboutDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<GeneratorAboutDialog*>(w); d && d->isVisible())
            dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "About Tarvik Veltrane");
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(dialog->minimumWidth(), 400);
    EXPECT_EQ(dialog->maximumWidth(), 400);
    EXPECT_EQ(dialog->label->text(), "Welcome to the Veltrane!\n\nMore information is coming soon.");
    EXPECT_TRUE(dialog->label->wordWrap());
    EXPECT_EQ(dialog->label->textFormat(), Qt::PlainText);
    dialog->close();
}

TEST_F(MenuBarsTest, FailedConnectionDisablesLoginOnEveryBarWithItsOwnTooltip)
{
    MainWindowMenuBar main;
    GeneralMenuBar general;
    emit GlobalSignals().GUI.DisableLogoutMenuAction(false);
    ASSERT_TRUE(main.logout->isEnabled());

    HubRecorder recorder;
    emit GlobalSignals().GUI.DisableLoginMenuAction(true);
    EXPECT_FALSE(main.login->isEnabled());
    EXPECT_FALSE(general.login->isEnabled());
    EXPECT_EQ(main.login->toolTip(), "Please connect a controller to login.");
    EXPECT_EQ(general.login->toolTip(), "Please connect an adapter to login.");
    EXPECT_FALSE(main.logout->isEnabled());
    EXPECT_FALSE(general.logout->isEnabled());
    // Each bar disables Logout and ends the login once.
    EXPECT_EQ(recorder.names,
        (QStringList { "DisableLogoutMenuAction(true)", "StopDIDAuthentication",
            "DisableLogoutMenuAction(true)", "StopDIDAuthentication" }));

    recorder.names.clear();
    emit GlobalSignals().GUI.DisableLoginMenuAction(false);
    EXPECT_TRUE(main.login->isEnabled());
    EXPECT_TRUE(general.login->isEnabled());
    EXPECT_EQ(main.login->toolTip(), "Security Access Login.");
    EXPECT_EQ(general.login->toolTip(), "Security Access Login.");
    EXPECT_FALSE(main.logout->isEnabled());
    EXPECT_TRUE(recorder.names.isEmpty());
}

TEST_F(MenuBarsTest, LogoutShowsOneBoxAndDisablesLogoutOnEveryBar)
{
    struct Case {
        const char* name;
        std::function<QAction*(MainWindowMenuBar&, GeneralMenuBar&)> logout;
    };
    const QList<Case> cases = {
        { "main window", [](MainWindowMenuBar& m, GeneralMenuBar&) { return m.logout; } },
        { "landing page", [](MainWindowMenuBar&, GeneralMenuBar& g) { return g.logout; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowMenuBar main;
        GeneralMenuBar general;
        emit GlobalSignals().GUI.DisableLogoutMenuAction(false);
        const QString logBefore = files.logText();

        c.logout(main, general)->trigger();
        EXPECT_FALSE(main.logout->isEnabled());
        EXPECT_FALSE(general.logout->isEnabled());
        const QList<QMessageBox*> boxes = visibleMessageBoxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first()->windowTitle(), "Tarvik Message");
        EXPECT_EQ(boxes.first()->text(), "Logged out successfully");
        EXPECT_EQ(boxes.first()->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(files.logText(), logBefore) << "logged before the box was dismissed";

        closeMessageBoxes();
        EXPECT_TRUE(files.logText().mid(logBefore.size()).contains(" INFO ("));
        EXPECT_TRUE(files.logText().mid(logBefore.size()).contains("Logged out successfully."));
    }
}

TEST_F(MenuBarsTest, LoginKeepsOnlyTheNewestWindowAndSurvivesAFailure)
{
    QList<QWidget*> built;
    setLoginWindowFactory([&built] {
        auto* w = new QWidget;
        w->setAttribute(Qt::WA_DeleteOnClose);
        built << w;
        return w;
    });
    MainWindowMenuBar main;
    GeneralMenuBar general;

    main.login->trigger();
    main.login->trigger();
    general.login->trigger();
    ASSERT_EQ(built.size(), 3);
    EXPECT_EQ(main.did_auth.data(), built.at(1));
    EXPECT_EQ(general.authWindow.data(), built.at(2));

    setLoginWindowFactory([]() -> QWidget* { throw std::runtime_error("no adapter"); });
    HubRecorder recorder;
    main.login->trigger();
    EXPECT_EQ(recorder.names, QStringList { "StopDIDAuthentication" });
    EXPECT_EQ(main.did_auth.data(), built.at(1));
    EXPECT_TRUE(main.login->isEnabled());
    EXPECT_TRUE(files.logText().contains("ERROR ("));
    EXPECT_TRUE(files.logText().contains("When opening DID Authentication window: no adapter"));

    setLoginWindowFactory({});
    general.login->trigger();
    EXPECT_TRUE(
        files.logText().contains("When opening DID Authentication window: no login window is available"));
    EXPECT_EQ(general.authWindow.data(), built.at(2));
    qDeleteAll(built);
}

TEST_F(MenuBarsTest, DIDLockOutDisablesOneToolEntryAtATime)
{
    struct Case {
        QStringList sent;
        bool calibratableEnabled;
        bool histogramEnabled;
    };
    const QList<Case> cases = {
        { { "did" }, true, false },
        { { "histogram" }, false, true },
        { { "did", "all" }, true, true },
        { { "histogram", "all" }, true, true },
        { { "did", "histogram" }, false, false },
        { { "did", "other" }, true, false },
        { { "other" }, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.join(", ").toStdString());
        MainWindowMenuBar bar;
        for (const QString& s : c.sent)
            emit GlobalSignals().GUI.DisableDIDMenuAction(s);
        EXPECT_EQ(bar.calibratableParamsAction->isEnabled(), c.calibratableEnabled);
        EXPECT_EQ(bar.histogramAction->isEnabled(), c.histogramEnabled);
    }
}

} // namespace
