#include "tools/UserSessionControl.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"
#include "shell/DisplayText.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QIcon programIcon()
{
    return QIcon(QDir(PARENT_PATH()).filePath(QStringLiteral("icon.ico")));
}
} // namespace

AllSignalsClass& AllSignals()
{
    static AllSignalsClass signals_;
    return signals_;
}

InactivityAlertDialogWindow::InactivityAlertDialogWindow(const QString& level, int step_ms, QWidget* parent)
    : QDialog(parent)
    , countdown_label(new QLabel(this))
    , level_label(new QLabel(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Tarvik Session Timeout"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowIcon(programIcon());

    countdown_label->setTextFormat(Qt::PlainText);
    level_label->setTextFormat(Qt::PlainText);
    level_label->setText(QStringLiteral("\nYour current access level is %1.\n"
                                        "Press \"Stay\" button to stay signed in. "
                                        "Otherwise, you will be logged off automatically.")
                             .arg(DisplayText::plain(level)));
    showRemaining();

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("Stay"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Log off"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &InactivityAlertDialogWindow::staySignin);
    connect(buttons, &QDialogButtonBox::rejected, this, &InactivityAlertDialogWindow::logout);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(countdown_label);
    layout->addWidget(level_label);
    layout->addWidget(buttons);

    countdown_timer.setInterval(step_ms);
    connect(&countdown_timer, &QTimer::timeout, this, &InactivityAlertDialogWindow::updateRemainingTime);
    countdown_timer.start();
    show();
}

QString InactivityAlertDialogWindow::countdownText() const
{
    return countdown_label->text();
}

QString InactivityAlertDialogWindow::levelText() const
{
    return level_label->text();
}

void InactivityAlertDialogWindow::showRemaining()
{
    countdown_label->setText(
        QStringLiteral("Your current session will expire in %1 seconds due to inactivity.").arg(remaining_));
}

void InactivityAlertDialogWindow::dismiss()
{
    call_stay_signin = false;
    countdown_timer.stop();
    done(QDialog::Rejected);
}

void InactivityAlertDialogWindow::staySignin()
{
    remaining_ = TIME_BEFORE_LOGOUT;
    call_stay_signin = false;
    countdown_timer.stop();
    emit AllSignals().StaySignin();
    done(QDialog::Accepted);
}

void InactivityAlertDialogWindow::logout()
{
    call_stay_signin = false;
    countdown_timer.stop();
    done(QDialog::Rejected);
    emit GlobalSignals().GUI.StopDIDAuthentication();
    emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
    Log::info(QStringLiteral("Logged out successfully."));
}

void InactivityAlertDialogWindow::updateRemainingTime()
{
    if (remaining_ > 0) {
        --remaining_;
        showRemaining();
        return;
    }
    call_stay_signin = false;
    countdown_timer.stop();
    done(QDialog::Rejected);
    emit AllSignals().AutoLogout();
}

void InactivityAlertDialogWindow::reject()
{
    if (call_stay_signin)
        staySignin();
    else
        QDialog::reject();
}

UserSessionControl::UserSessionControl(QWidget* parent)
    : UserSessionControl(Options {}, parent)
{
}

UserSessionControl::UserSessionControl(const Options& options, QWidget* parent)
    : QWidget(parent)
    , options_(options)
{
    // Never shown, also not with a parent window that is.
    hide();
    if (!options_.autoLogoutEnabled)
        options_.autoLogoutEnabled = [] { return uds_config().getAutoLogout(); };
    check_timer.setInterval(options_.checkingPeriodMs);
    connect(&check_timer, &QTimer::timeout, this, &UserSessionControl::checkInactivity);

    GUISignalsContainer& gui = GlobalSignals().GUI;
    connect(&gui, &GUISignalsContainer::UpdateLastActivityTime, this,
        &UserSessionControl::updateLastActivityTime);
    connect(&gui, &GUISignalsContainer::StartUserSession, this, &UserSessionControl::startTimer);
    connect(&gui, &GUISignalsContainer::EndUserSession, this, &UserSessionControl::endUserSession);
    connect(&gui, &GUISignalsContainer::StopDIDAuthentication, this, &UserSessionControl::loggedOut);
    connect(&AllSignals(), &AllSignalsClass::StaySignin, this, &UserSessionControl::startTimer);
    connect(&AllSignals(), &AllSignalsClass::AutoLogout, this, &UserSessionControl::autoLogout);
}

void UserSessionControl::startTimer()
{
    // Delivered at once on the GUI thread: the activity time is now.
    emit GlobalSignals().GUI.UpdateLastActivityTime();
    if (dialog_)
        dialog_->dismiss();
    if (!options_.autoLogoutEnabled()) {
        // A login without auto-logout is never logged out by an earlier watch.
        check_timer.stop();
        return;
    }
    check_timer.start();
}

void UserSessionControl::updateLastActivityTime()
{
    GlobalVariables().last_active_login = MonotonicClock::now();
}

void UserSessionControl::checkInactivity()
{
    const double idle = MonotonicClock::now() - GlobalVariables().last_active_login.load();
    if (idle < INACTIVITY_PERIOD)
        return;
    check_timer.stop();
    logoutComfirmationWindow();
}

void UserSessionControl::logoutComfirmationWindow()
{
    if (dialog_)
        dialog_->dismiss();
    dialog_
        = new InactivityAlertDialogWindow(GlobalVariables().userSecurityLevel(), options_.countdownStepMs);
}

void UserSessionControl::autoLogout()
{
    const QString level = GlobalVariables().userSecurityLevel();
    emit GlobalSignals().GUI.StopDIDAuthentication();
    emit GlobalSignals().GUI.DisableLogoutMenuAction(true);

    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tarvik Automatic Logout"),
        QStringLiteral("Due to inactivity for %1 minutes, you are securely logged out "
                       "for your protection.\n\nYour access level was %2.\n\n")
            .arg(INACTIVITY_MINUTE)
            .arg(DisplayText::plain(level)),
        QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setWindowIcon(programIcon());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QDialog::finished, this,
        [] { Log::info(QStringLiteral("Auto logged out inactive user successfully.")); });
    logout_box = box;
    box->show();
}

void UserSessionControl::endUserSession()
{
    check_timer.stop();
}

void UserSessionControl::loggedOut()
{
    if (dialog_)
        dialog_->dismiss();
    check_timer.stop();
}
