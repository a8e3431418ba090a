#include "MainWindowMenuBar.h"

#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "shell/GeneralMenuBar.h"
#include "tools/LoginWindowFactory.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QVector>

#include <initializer_list>

namespace {

using GuiSignal = void (GUISignalsContainer::*)();

// An entry that emits the given hub signals, in order, when triggered.
QAction* addEmittingAction(
    QMenu* menu, const QString& text, const QString& tooltip, std::initializer_list<GuiSignal> signalList)
{
    QAction* action = menu->addAction(text);
    action->setToolTip(tooltip);
    const QVector<GuiSignal> toEmit(signalList);
    QObject::connect(action, &QAction::triggered, menu, [toEmit] {
        GUISignalsContainer& gui = GlobalSignals().GUI;
        for (GuiSignal s : toEmit)
            emit(gui.*s)();
    });
    return action;
}

} // namespace

MainWindowMenuBar::MainWindowMenuBar(QWidget* parent)
    : QMenuBar(parent)
    , file(makeShellMenu(QStringLiteral("&File"), this))
    , page(makeShellMenu(QStringLiteral("&View"), this))
    , security_access(makeShellMenu(QStringLiteral("&Security Access"), this))
{
    GlobalSignalsContainer& hub = GlobalSignals();

    // File. The fault-log download is offered here: no page has a control for it.
    downloadFaultLogAction = addEmittingAction(file, QStringLiteral("Download Fault Log"),
        QStringLiteral("Download the fault log of a fan controller over RS-232."),
        { &GUISignalsContainer::DownloadButtonPressed });
    restartAction = file->addAction(QStringLiteral("Restart/Reset"));
    restartAction->setToolTip(QStringLiteral("Restart ") + appname);
    connect(restartAction, &QAction::triggered, this, [&hub] { emit hub.RestartApplication(); });
    exitAction = file->addAction(QStringLiteral("Exit"));
    exitAction->setToolTip(QStringLiteral("Exit the software"));
    exitAction->setShortcuts(QKeySequence::Close);
    connect(exitAction, &QAction::triggered, this, [&hub] { emit hub.ExitApplication(); });

    // View
    using G = GUISignalsContainer;
    efanAction = addEmittingAction(page, QStringLiteral("E-Fan Diagnostics Page"),
        QStringLiteral("Open the E-Fan Diagnostics Page."), { &G::SwitchToEFan });
    btmsAction = addEmittingAction(page, QStringLiteral("BTMS Diagnostics Page"),
        QStringLiteral("Open the BTMS Diagnostics Page."), { &G::SwitchToBTMS });
    generatorAction = addEmittingAction(page, QStringLiteral("J1939 Message Generator"),
        QStringLiteral("Open the Tarvik J1939 Message Generator."), { &G::OpenJ1939Generator });
    calibratableParamsAction = addEmittingAction(page, QStringLiteral("Calibratable Parameters"),
        QStringLiteral("Open the Tarvik Calibratable Parameters."),
        { &G::UpdateLastActivityTime, &G::OpenCalibratableParams });
    histogramAction = addEmittingAction(page, QStringLiteral("Run Time and Duty Cycle Reports"),
        QStringLiteral("Open the Tarvik Run Time and Duty Cycle Reports."),
        { &G::UpdateLastActivityTime, &G::OpenHistogram });
    dtcMonitorAction = addEmittingAction(page, QStringLiteral("Diagnostic Monitor"),
        QStringLiteral("Open the Tarvik Diagnostic Monitor."), { &G::OpenDTCMonitor });
    controllerFlashingAction = addEmittingAction(page, QStringLiteral("Controller Flashing"),
        QStringLiteral("Open the Tarvik Controller Flashing Window."), { &G::OpenControllerFlashing });
    // The status windows of the E-Fan side: discovery opens them when it
    // finds their controllers; once closed, here is where they open again.
    page->addSeparator();
    ecpMcpStatusAction = addEmittingAction(page, QStringLiteral("ECP / MCP Status"),
        QStringLiteral("Open the ECP / MCP Status window."), { &G::OpenECPMCPStatus });
    rooftopStatusAction = addEmittingAction(page, QStringLiteral("Rooftop Harnel Hybrid Cooler Status"),
        QStringLiteral("Open the Rooftop Harnel Hybrid Cooler Status window."), { &G::OpenRooftopStatus });
    efanAction->setIcon(QIcon(EFAN_ICON()));
    btmsAction->setIcon(QIcon(BTMS_ICON()));
    generatorAction->setIcon(QIcon(J1939_GENERATOR_ICON()));
    calibratableParamsAction->setIcon(QIcon(CALIBRATABLE_PARAMS_ICON()));
    histogramAction->setIcon(QIcon(HISTOGRAM_ICON()));
    dtcMonitorAction->setIcon(QIcon(DTC_MONITOR_ICON()));
    controllerFlashingAction->setIcon(QIcon(CONTROLLER_FLASHING_ICON()));

    // Security Access
    SecurityAccessMenu::addEntries(
        security_access, this, LOGIN_TOOLTIP, &login, &logout, [this] { openDIDUserAuthentication(); },
        [this] { userLogout(); });

    addMenu(file);
    addMenu(page);
    addMenu(security_access);
    toolMenuAction = addAction(QStringLiteral("Tool Menu"));
    connect(toolMenuAction, &QAction::triggered, this, [&hub] { emit hub.GUI.ShowLandingPage(); });

    connect(&hub.GUI, &G::DisableDIDMenuAction, this, &MainWindowMenuBar::disableDIDMenuAction);
    connect(&hub.GUI, &G::DisableLoginMenuAction, this, &MainWindowMenuBar::disableLogin);
    connect(&hub.GUI, &G::DisableLogoutMenuAction, this, &MainWindowMenuBar::disableLogout);
}

void MainWindowMenuBar::openDIDUserAuthentication()
{
    if (QWidget* window = SecurityAccessMenu::openLogin())
        did_auth = window;
}

void MainWindowMenuBar::disableLogin(bool disable)
{
    SecurityAccessMenu::setLoginDisabled(login, disable, LOGIN_TOOLTIP, LOGIN_DISABLED_TOOLTIP);
}

void MainWindowMenuBar::disableLogout(bool disable)
{
    logout->setEnabled(!disable);
}

void MainWindowMenuBar::userLogout()
{
    SecurityAccessMenu::logoutDone(window());
}

void MainWindowMenuBar::disableDIDMenuAction(const QString& window_to_keep)
{
    if (window_to_keep == QLatin1String("did")) {
        histogramAction->setEnabled(false);
    } else if (window_to_keep == QLatin1String("histogram")) {
        calibratableParamsAction->setEnabled(false);
    } else if (window_to_keep == QLatin1String("all")) {
        histogramAction->setEnabled(true);
        calibratableParamsAction->setEnabled(true);
    }
}
