// Program entry: the log file first, then the shared objects in their fixed
// order, the DPI declaration, the application object (which shows the first
// window), then the event loop.

#include "Application.h"
#include "LandingPageWindow.h"
#include "Log.h"
#include "ProcessControl.h"
#include "Settings.h"
#include "Startup.h"
#include "TerminationSignals.h"
#include "TestHooks.h"
#include "core/Backend.h"
#include "core/Logging.h"
#include "core/UDSConfigSettings.h"

#include <cstdlib>

namespace {

Application* s_app = nullptr;

// Runs when something other than the program's own exit ends the process
// through exit(): Qt's display connection does so when the display goes
// away. The threads are stopped and joined (the capture saved first)
// before the static objects they use are destroyed.
void stopThreadsAtStrayExit()
{
    if (!s_app || !s_app->window)
        return;
    Log::warning(QStringLiteral("The program is ending without File > Exit (the display may be gone): "
                                "its threads are stopped first"));
    s_app->endWithoutUser();
    s_app->window->stopAllThreads();
    Log::info(
        QStringLiteral("Process %1 ends after its threads were stopped").arg(ProcessControl::currentPid()));
    Log::closeFile();
}

// A failure before any window was shown: logged, shown, and the program
// ends with a non-zero code.
[[noreturn]] void startupFailed(int& argc, char** argv, const QString& error)
{
    Log::error(error);
    {
        QApplication app(argc, argv);
        Application::showFailure(QStringLiteral("The software cannot start: %1").arg(error));
    }
    ProcessControl::exitNow(ExitCode::StartupFailed);
}

} // namespace

int main(int argc, char** argv)
{
    create_logging_file();
    Log::info(
        QString(34, QLatin1Char('-')) + QStringLiteral(" Software started ") + QString(34, QLatin1Char('-')));

    QString error;
    if (!Settings::load(&error) || !Startup::loadWindowModules(&error))
        startupFailed(argc, argv, error);

    ProcessControl::setSystemDpiAware();

    Application app(argc, argv);
    if (app.startFailed()) {
        // The start-up may have started the connection loop already.
        backend().stopThreads();
        backend().joinThreads(LandingPageWindow::THREAD_STOP_TIMEOUT);
        Log::error(app.startError());
        Application::showFailure(QStringLiteral("The software cannot start: %1").arg(app.startError()));
        ProcessControl::exitNow(ExitCode::StartupFailed);
    }
    Log::info(QStringLiteral("Start-up complete: process %1 shows its first window").arg(app.pid));

    // SIGTERM, SIGINT and SIGHUP end the program as File > Exit does, with
    // no box waiting for a user.
    s_app = &app;
    TerminationSignals::install(&app, [](int, const QString& name) {
        Log::warning(name + QStringLiteral(" received: the program ends as File > Exit does"));
        s_app->endWithoutUser();
        s_app->window->exitEntireApplication();
    });
    // A library that ends the process by itself (the display connection
    // lost) still finds every thread stopped before anything is destroyed.
    std::atexit(stopThreadsAtStrayExit);

    // A damaged or unreadable settings file: the user is told once.
    if (const QString notice = uds_config().startupNotice(); !notice.isEmpty())
        Application::showNotice(notice, app.window);

    ProcessControl::redirectStderrToStdout();
    TestHooks::applyAfterStart(app);
    const int result = app.exec();
    // The event loop ended by itself: every thread is stopped and joined
    // before the process ends.
    app.window->stopAllThreads();
    ProcessControl::exitNow(result);
}
