#include "LandingPageWindow.h"

#include "ControlMainWindow.h"
#include "Log.h"
#include "PageSelection.h"
#include "ProcessControl.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "efan/RP1210Handler.h"
#include "shell/GeneralMenuBar.h"
#include "shell/ScreenFit.h"
#include "shell/StatusBar.h"
#include "shell/StatusTipFilter.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

LandingPageWindow::LandingPageWindow()
    : LandingPageWindow(uds_config())
{
}

LandingPageWindow::LandingPageWindow(UDSConfigSettings& settings)
    : LandingPageWindow(settings, backend())
{
}

LandingPageWindow::LandingPageWindow(UDSConfigSettings& settings, Backend& owner)
    : QMainWindow(nullptr)
    , exitProcess([](int code) { ProcessControl::exitNow(code); })
    , m_settings(settings)
    , m_backend(owner)
{
    setWindowTitle(appname + QLatin1Char(' ') + version);
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    setStyleSheet(QStringLiteral("padding: 10px 10px 10px 10px; font-family: Arial;"));

    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub, &GlobalSignalsContainer::ExitApplication, this, &LandingPageWindow::exitEntireApplication);
    connect(&hub.GUI, &GUISignalsContainer::ShowLandingPage, this, &LandingPageWindow::show);
    connect(&hub.GUI, &GUISignalsContainer::HideLandingPage, this, &QWidget::hide);

    mainWidget = new QWidget(this);
    vlayout1 = new QVBoxLayout(mainWidget);
    vlayout1->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(mainWidget);

    landingMenuBar = new LandingPageMenuBar;
    setMenuBar(landingMenuBar);
    landingMenuBar->installEventFilter(new StatusTipFilter(this));

    pageSelectionBtn = new PageSelection(this, m_settings, m_backend);
    vlayout1->addWidget(pageSelectionBtn);

    statusBarWidget = new StatusBar(this);
    setStatusBar(statusBarWidget);

    setMinimumSize(520, 820);
    ScreenFit::install(this);
}

LandingPageWindow::~LandingPageWindow() = default;

void LandingPageWindow::showBeginning()
{
    if (m_settings.getNotShowLandingPage())
        pageSelectionBtn->controlMW->show();
    else
        show();
}

void LandingPageWindow::show()
{
    activateWindow();
    raise();
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    centerOnScreen();
    QMainWindow::show();
}

void LandingPageWindow::centerOnScreen()
{
    // Before its first show the window takes the size the show would give it
    // (the style sheet applied), and its native window, so that the frame
    // is known where the platform says it at once.
    if (!testAttribute(Qt::WA_Resized)) {
        ensurePolished();
        adjustSize();
        winId();
    }
    QScreen* screen = windowHandle() ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void LandingPageWindow::exitEntireApplication()
{
    stopAllThreads();
    exitProcess(ExitCode::Exit);
}

void LandingPageWindow::closeEvent(QCloseEvent* event)
{
    // The count is taken again here: a tool that never showed its window
    // (a login given up, a failed build) leaves the stored flag stale.
    if (pageSelectionBtn->detectZeroWindowOpen(QString())) {
        Log::debug(QStringLiteral("Exiting the software..."));
        stopAllThreads();
        event->accept();
        exitProcess(ExitCode::LandingPageClosed);
        return;
    }
    emit GlobalSignals().GUI.HideLandingPage();
    event->ignore();
}

void LandingPageWindow::stopAllThreads()
{
    // Each emission runs its slots before it returns, in connection order.
    m_backend.stopCapture();
    emit GlobalSignals().GUI.StopDIDAuthentication();
    // The parts (the E-Fan handler's manual-command sender and gauge
    // time-out thread, then the BTMS manual commands with their stop frames)
    // end first, then the clients and the loop.
    m_backend.stopThreads();
    m_backend.joinThreads(THREAD_STOP_TIMEOUT);
}

bool LandingPageWindow::joinProgramThreads(std::chrono::milliseconds timeout)
{
    return backend().joinThreads(timeout);
}
