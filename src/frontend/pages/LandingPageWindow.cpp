#include "LandingPageWindow.h"

#include "BTMSManualModeGroupBox.h"
#include "CANClient.h"
#include "ConnectionHandler.h"
#include "ControlMainWindow.h"
#include "GeneralMenuBar.h"
#include "GlobalSignals.h"
#include "Log.h"
#include "PageSelection.h"
#include "ProcessControl.h"
#include "ProgramPaths.h"
#include "RP1210Handler.h"
#include "StatusBar.h"
#include "StatusTipFilter.h"
#include "UDSConfigSettings.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <thread>

namespace {

constexpr std::chrono::milliseconds kJoinPoll{ 5 };

void logUnclosed(const QString& description)
{
    Log::warning(QStringLiteral("Unclosed thread: %1. Alive: True. Daemon: False").arg(description));
}

} // namespace

LandingPageWindow::LandingPageWindow()
    : LandingPageWindow(uds_config())
{
}

LandingPageWindow::LandingPageWindow(UDSConfigSettings& settings)
    : QMainWindow(nullptr)
    , exitProcess([](int code) { ProcessControl::exitNow(code); })
    , m_settings(settings)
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

    pageSelectionBtn = new PageSelection(this, m_settings);
    vlayout1->addWidget(pageSelectionBtn);

    statusBarWidget = new StatusBar(this);
    setStatusBar(statusBarWidget);

    setMinimumSize(520, 820);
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
    GlobalSignalsContainer& hub = GlobalSignals();
    // Each emission runs its slots before it returns, in connection order.
    emit hub.RP1210.StopCANCapture();
    emit hub.GUI.StopDIDAuthentication();
    // The E-Fan handler's manual-command sender and gauge time-out thread end
    // first; BTMS manual commands end with their stop frames while the bus is
    // still up.
    if (ControlMainWindow* main = pageSelectionBtn->controlMW; main && main->rp1210)
        main->rp1210->killThreads();
    if (ControlMainWindow* main = pageSelectionBtn->controlMW; main && main->btms_manual)
        main->btms_manual->finishManualMode();
    emit hub.KillThreads();
    emit hub.RP1210.DisconnectAdapter();
    joinProgramThreads();
}

bool LandingPageWindow::joinProgramThreads(std::chrono::milliseconds timeout)
{
    bool allEnded = true;
    ConnectionHandler& loop = ConnectionManager();
    loop.stop();
    // The real clock, also while a test holds the program's clock still.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (loop.isThreadAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kJoinPoll);
    if (loop.isThreadAlive()) {
        logUnclosed(QStringLiteral("connection loop"));
        allEnded = false;
    } else {
        loop.shutdown();
    }
    // The connection loop may have started receiving again in the step it
    // was in; stop_rx joins the receive and message-rate threads.
    for (CANClient* client : { &TarvikClient(), &GeneratorClient() }) {
        if (client->isReceiving()) {
            client->stop_rx();
            client->disconnect();
        }
    }
    return allEnded;
}
