#include "Application.h"

#include "ControlMainWindow.h"
#include "LandingPageWindow.h"
#include "Log.h"
#include "OsPaths.h"
#include "PageSelection.h"
#include "ProcessControl.h"
#include "SingleInstance.h"
#include "TestHooks.h"
#include "bus/CANDataCapture.h"
#include "connection/StatusBarMessages.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/Logging.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"

#include <QBitmap>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>

#include <exception>
#include <typeinfo>

#if defined(__GNUC__)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace {

QString typeName(const std::type_info& type)
{
#if defined(__GNUC__)
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        const QString result = QString::fromUtf8(name);
        std::free(name);
        return result;
    }
#endif
    return QString::fromUtf8(type.name());
}

// The running executable; a file replaced while the program ran (a new
// build) is started from its path.
QString ownExecutable()
{
    QString exe = OsPaths::executablePath();
    const QString deleted = QStringLiteral(" (deleted)");
    if (exe.endsWith(deleted))
        exe.chop(deleted.size());
    return exe;
}

} // namespace

Application::Application(int& argc, char** argv, Start start)
    : QApplication(argc, argv)
    , pid(QCoreApplication::applicationPid())
{
    if (start == Start::Bare)
        return;

    // The program ends only through Exit, the landing page's close and the
    // restart: never because its last visible window hid.
    setQuitOnLastWindowClosed(false);

    const QPixmap picture(SPLASH_LOGO());
    m_splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
    if (!picture.mask().isNull())
        m_splash->setMask(picture.mask());
    m_splash->show();
    processEvents();

    closeSameApplication();

    try {
        // The connection loop runs before the windows: an adapter tab whose
        // saved settings ask for it asks the loop to connect as it is built.
        backend().start();
        window = new LandingPageWindow(uds_config(), backend());
    } catch (const std::exception& e) {
        m_startError = QStringLiteral("When building the windows: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        m_startError = QStringLiteral("When building the windows: unknown failure");
    }
    if (!window) {
        m_splash->close();
        return;
    }
    connect(m_instance, &SingleInstance::quitRequested, this, &Application::quitForNewerInstance);
    connectSignals();

    window->showBeginning();
    QWidget* shown
        = window->isVisible() ? static_cast<QWidget*>(window) : window->pageSelectionBtn->controlMW;
    m_splash->finish(shown);
}

Application::~Application()
{
    delete window;
    delete m_splash;
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        handle_uncaught_exception(
            QStringLiteral("%1: %2").arg(typeName(typeid(e)), QString::fromUtf8(e.what())));
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("unknown exception"));
    }
    return false;
}

void Application::closeSameApplication()
{
    if (!m_instance)
        m_instance = new SingleInstance(this);
    m_instance->closeOthers(TestHooks::instanceGrace(SingleInstance::GRACE_PERIOD));
    m_instance->listen();
}

void Application::connectSignals()
{
    GlobalSignalsContainer& hub = GlobalSignals();
    connect(&hub, &GlobalSignalsContainer::RestartApplication, this, &Application::restart);
    if (!hub.rp121032_missing) {
        emit hub.StatusBarUpdate(StatusBarMessageHandler::PLEASE_SELECT_DEVICE);
    } else {
        emit hub.StatusBarUpdate(StatusBarMessageHandler::RP121032_MISSING);
        emit hub.GUI.DisableUserConnect();
    }
}

void Application::quitForNewerInstance()
{
    endWithoutUser();
    m_instance->stopListening();
    window->exitEntireApplication();
}

void Application::endWithoutUser()
{
    // Nobody may be there to answer the capture's boxes: the trace is saved
    // and where it went is logged.
    CANDataCapture* capture = window->pageSelectionBtn->controlMW->can_capture;
    connect(capture, &CANDataCapture::traceSaved, this,
        [](const QString& path) { Log::info(QStringLiteral("CAN capture saved in %1").arg(path)); });
    connect(capture, &CANDataCapture::traceFailed, this,
        [](const QString& reason) { Log::error(QStringLiteral("CAN capture not saved: %1").arg(reason)); });
    capture->setUi({});
}

Application::RestartActions Application::systemRestartActions()
{
    RestartActions actions;
    actions.startNewInstance = [](QString* error) {
        const QString exe = ownExecutable();
        if (exe.isEmpty()) {
            *error = QStringLiteral("the program's executable cannot be found");
            return false;
        }
        qint64 started = 0;
        if (!ProcessControl::startDetached(
                exe, QCoreApplication::arguments().mid(1), QDir::currentPath(), &started, error))
            return false;
        Log::info(QStringLiteral("Restart: the new instance runs as process %1").arg(started));
        return true;
    };
    actions.exitNow = [](int code) { ProcessControl::exitNow(code); };
    actions.showFailure = &Application::showFailure;
    return actions;
}

void Application::restartWith(
    LandingPageWindow& window, SingleInstance* instance, const RestartActions& actions)
{
    QString error;
    try {
        window.stopAllThreads();
        // The new instance finds no one to ask and starts at once.
        if (instance)
            instance->stopListening();
        if (actions.startNewInstance(&error)) {
            actions.exitNow(ExitCode::Exit);
            return;
        }
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    } catch (...) {
        error = QStringLiteral("unknown failure");
    }
    Log::error(QStringLiteral("When restarting the software: %1").arg(error));
    actions.showFailure(QStringLiteral("The software could not be restarted: %1").arg(error));
    actions.exitNow(ExitCode::RestartFailed);
}

void Application::restart()
{
    restartWith(*window, m_instance, systemRestartActions());
}

void Application::showNotice(const QString& text, QWidget* parent)
{
    Log::warning(text);
    auto* box = new QMessageBox(QMessageBox::Warning, appname, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    if (TestHooks::unattended()) {
        QTimer::singleShot(0, box, [box] {
            Log::info(
                QStringLiteral("Unattended run: the message box \"%1\" closes by itself").arg(box->text()));
            box->done(QMessageBox::Ok);
        });
    }
}

void Application::showFailure(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, appname, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    if (TestHooks::unattended()) {
        QTimer::singleShot(0, &box, [&box] {
            Log::info(
                QStringLiteral("Unattended run: the message box \"%1\" closes by itself").arg(box.text()));
            box.done(QMessageBox::Ok);
        });
    }
    box.exec();
}
