// Program entry: the log file first, then the shared objects in their fixed
// order, the DPI declaration, the application object (which shows the first
// window), then the event loop.

#include "Application.h"
#include "Backend.h"
#include "LandingPageWindow.h"
#include "Log.h"
#include "Logging.h"
#include "ProcessControl.h"
#include "Settings.h"
#include "Startup.h"
#include "TestHooks.h"

namespace {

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
    Log::info(QString(34, QLatin1Char('-')) + QStringLiteral(" Software started ") + QString(34, QLatin1Char('-')));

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

    ProcessControl::redirectStderrToStdout();
    TestHooks::applyAfterStart(app);
    const int result = app.exec();
    // The event loop ended by itself: every thread is stopped and joined
    // before the process ends.
    app.window->stopAllThreads();
    ProcessControl::exitNow(result);
}
