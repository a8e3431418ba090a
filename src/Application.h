#pragma once

// The Qt application object. Built in full it runs the program's start:
// the splash picture, the single-instance handoff (the newest instance
// wins), the landing window and through it the whole shell, the first
// status text and the first window shown. It answers the hub's restart
// request, and a newer instance's request to quit.
//
// A failure that escapes a slot or an event handler on the GUI thread is
// logged at CRITICAL and the event loop goes on.

#include <QApplication>
#include <QString>

#include <functional>

class LandingPageWindow;
class QSplashScreen;
class SingleInstance;

class Application : public QApplication {
    Q_OBJECT
public:
    // Full: the whole start. Bare: only the Qt application and the failure
    // logging (test programs).
    enum class Start { Full, Bare };

    Application(int& argc, char** argv, Start start = Start::Full);
    ~Application() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // The own process id, taken at construction.
    const qint64 pid;
    // The one landing window; null in a bare application or after a failed start.
    LandingPageWindow* window = nullptr;

    // The landing window could not be built; startError() says why.
    bool startFailed() const { return !m_startError.isEmpty(); }
    QString startError() const { return m_startError; }

    // Asks every other instance of this program (same executable, user and
    // session) to quit, terminates the ones still running after the grace
    // period, then listens for the next instance's request.
    void closeSameApplication();

    // What the restart needs of the system; tests replace it.
    struct RestartActions {
        // Starts the new instance; false with the reason in `error`.
        std::function<bool(QString* error)> startNewInstance;
        // Ends this process with the code.
        std::function<void(int code)> exitNow;
        // Shows a failure to the user.
        std::function<void(const QString& text)> showFailure;
    };
    static RestartActions systemRestartActions();
    // The restart: every thread stopped (the capture saved first), the new
    // instance started detached, this process ended with code 0; when the
    // new instance cannot be started, the failure is logged and shown and
    // this process ends with ExitCode::RestartFailed. No other process is
    // touched.
    static void restartWith(
        LandingPageWindow& window, SingleInstance* instance, const RestartActions& actions);

    // A message box for a failure that ends the program. In an unattended
    // run (TestHooks::unattended) the box closes itself at once.
    static void showFailure(const QString& text);
    // A warning the user is told once without stopping the program: a box
    // over `parent` that does not block; it closes itself in an unattended run.
    static void showNotice(const QString& text, QWidget* parent);

    // The program is about to end with nobody to answer its boxes (a newer
    // instance, a termination signal, the display gone): the capture saves
    // its trace without asking, and the log says where.
    void endWithoutUser();

public slots:
    void restart();

private:
    void connectSignals();
    void quitForNewerInstance();

    QSplashScreen* m_splash = nullptr;
    SingleInstance* m_instance = nullptr;
    QString m_startError;
};
