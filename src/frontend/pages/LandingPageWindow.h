#pragma once

// The program's first window: the column of tool tiles under the landing
// menu bar and above the landing status bar. Building it builds the whole
// shell, since the tile body builds the hidden main window. It decides how
// the program starts (landing page or main window), shows and hides itself
// on request of the other windows, and runs the shutdown: stopAllThreads
// asks the bus side (Backend) to stop every loop of the program and waits,
// within a bound, until each thread has ended.

#include <QMainWindow>

#include <chrono>
#include <functional>

class Backend;
class LandingPageMenuBar;
class PageSelection;
class QVBoxLayout;
class StatusBar;
class UDSConfigSettings;

class LandingPageWindow : public QMainWindow {
    Q_OBJECT
public:
    // How long the shutdown waits for a loop's thread to end.
    static constexpr std::chrono::milliseconds THREAD_STOP_TIMEOUT { 3000 };

    // Builds the window on the program's settings store and bus side, or on
    // `settings` (tests pass a private one); it does not show itself.
    LandingPageWindow();
    explicit LandingPageWindow(UDSConfigSettings& settings);
    LandingPageWindow(UDSConfigSettings& settings, Backend& backend);
    ~LandingPageWindow() override;

    QWidget* mainWidget;
    QVBoxLayout* vlayout1;
    // The tile body; its controlMW is the main window.
    PageSelection* pageSelectionBtn;
    // The landing status bar (also Qt's statusBar()).
    StatusBar* statusBarWidget;
    // The landing menu bar (also Qt's menuBar()).
    LandingPageMenuBar* landingMenuBar;

    // Ends the process with an exit code; by default at once
    // (ProcessControl::exitNow). Tests replace it.
    std::function<void(int code)> exitProcess;

    // Backend::joinThreads of the program's bus side: waits, up to `timeout`
    // each, for the connection loop, the parts and the CAN clients' threads
    // to end after they were told to stop, and joins them. A thread still
    // running then is logged as unclosed; returns false then.
    static bool joinProgramThreads(std::chrono::milliseconds timeout = THREAD_STOP_TIMEOUT);

public slots:
    // Shows the main window when `[View] not_show_landing_page` is set,
    // otherwise the landing page.
    void showBeginning();
    // Raises, restores, centres and shows the landing page.
    void show();
    // Centres the window's frame on its screen's available area.
    void centerOnScreen();
    // File > Exit: stops every thread, then ends the program with code 0.
    void exitEntireApplication();
    // The shutdown sequence: capture saved, login ended, loops stopped,
    // adapters disconnected, threads joined.
    void stopAllThreads();

protected:
    // With no tracked window open: stops every thread and ends the program
    // with code 1. Otherwise the landing page only hides.
    void closeEvent(QCloseEvent* event) override;

private:
    UDSConfigSettings& m_settings;
    Backend& m_backend;
};
