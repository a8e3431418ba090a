#pragma once

// Inactivity auto-logout after a Security Access login.
//
// The watchdog `UserSessionControl` (hidden, built once by the main window)
// checks every CHECKING_PERIOD how long ago the last activity was, on the
// monotonic clock. At INACTIVITY_PERIOD or more it stops checking and opens
// the inactivity dialog, which counts down TIME_BEFORE_LOGOUT seconds and
// offers "Stay" or "Log off". When the countdown runs out the user is
// logged out and told so in a message box.
//
// Logging out means emitting StopDIDAuthentication and
// DisableLogoutMenuAction(true) (group GUI). A logout from anywhere (that
// StopDIDAuthentication) closes a pending dialog and ends the watch until the
// next login; a new login closes a pending dialog and restarts the count,
// and a login without auto-logout ends the watch.
//
// Everything runs on the GUI thread; hub signals from other threads arrive
// queued.

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;

// Seconds without activity before the dialog opens.
inline constexpr int INACTIVITY_PERIOD = 600;
// INACTIVITY_PERIOD in whole minutes, for the logout message.
inline constexpr int INACTIVITY_MINUTE = INACTIVITY_PERIOD / 60;
// Interval of the watchdog's check, in ms.
inline constexpr int CHECKING_PERIOD = 10000;
// Countdown step of the dialog, in ms.
inline constexpr int CHECKING_PERIOD1 = 1000;
// First value of the countdown, in seconds.
inline constexpr int TIME_BEFORE_LOGOUT = 60;

class AllSignalsClass : public QObject {
    Q_OBJECT

public:
    explicit AllSignalsClass(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // The countdown ran out.
    void AutoLogout();
    // The user chose to stay.
    void StaySignin();
};

// The one instance of the signals above.
AllSignalsClass& AllSignals();

class InactivityAlertDialogWindow : public QDialog {
    Q_OBJECT

public:
    // Starts the countdown (one step every `step_ms`) and shows itself, not
    // modal. `level` is the user's access level. Deletes itself when closed.
    explicit InactivityAlertDialogWindow(
        const QString& level, int step_ms = CHECKING_PERIOD1, QWidget* parent = nullptr);

    int remainingTime() const { return remaining_; }
    bool callStaySignin() const { return call_stay_signin; }
    QString countdownText() const;
    QString levelText() const;

    // Closes the dialog as neither "Stay" nor "Log off" (a logout or a login
    // elsewhere made it stale).
    void dismiss();

public slots:
    // "Stay": the countdown stops, StaySignin is emitted, the dialog closes.
    void staySignin();
    // "Log off": the dialog closes and the user is logged out, without a box.
    void logout();
    // One countdown step; on the step after the label showed 0 the dialog
    // closes and AutoLogout is emitted.
    void updateRemainingTime();
    // The title-bar close button and Escape count as "Stay" while the
    // dialog is waiting for an answer.
    void reject() override;

private:
    void showRemaining();

    int remaining_ = TIME_BEFORE_LOGOUT;
    bool call_stay_signin = true;
    QLabel* countdown_label;
    QLabel* level_label;
    QTimer countdown_timer;
};

class UserSessionControl : public QWidget {
    Q_OBJECT

public:
    struct Options {
        int checkingPeriodMs = CHECKING_PERIOD;
        int countdownStepMs = CHECKING_PERIOD1;
        // Whether auto-logout is set; the settings store's `auto_logout` when empty.
        std::function<bool()> autoLogoutEnabled;
    };

    explicit UserSessionControl(QWidget* parent = nullptr);
    UserSessionControl(const Options& options, QWidget* parent);

    bool isWatching() const { return check_timer.isActive(); }
    // The dialog opened last, while it is open.
    InactivityAlertDialogWindow* dialog() const { return dialog_; }
    // The box of the last automatic logout, while it is open.
    QWidget* logoutBox() const { return logout_box; }

public slots:
    // Login (or "Stay"): activity now, a pending dialog closed, and the check
    // (re)started when auto-logout is set, stopped otherwise.
    void startTimer();
    void updateLastActivityTime();
    // One check: at INACTIVITY_PERIOD or more since the last activity the
    // check stops and the dialog opens.
    void checkInactivity();
    // Opens a new inactivity dialog (closing a pending one).
    void logoutComfirmationWindow();
    // The countdown ran out: log out and say so in a message box; once the
    // user closes the box, INFO "Auto logged out inactive user successfully.".
    void autoLogout();
    // Stops the check.
    void endUserSession();

private:
    // A logout from anywhere: close a pending dialog and stop the check.
    void loggedOut();

    Options options_;
    QTimer check_timer;
    QPointer<InactivityAlertDialogWindow> dialog_;
    QPointer<QWidget> logout_box;
};
