// Inactivity auto-logout on the injected monotonic clock.

#include "Log.h"
#include "MonotonicClock.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "tools/UserSessionControl.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

namespace {

constexpr double kStart = 5000.0;

class AutoLogout : public ::testing::Test {
protected:
    void SetUp() override
    {
        MonotonicClock::setManual(kStart);
        GlobalVariables().setUserSecurityLevel(QStringLiteral("Engineer"));
        UserSessionControl::Options options;
        // Long intervals: the tests call the checks and steps themselves.
        options.checkingPeriodMs = 3600 * 1000;
        options.countdownStepMs = 3600 * 1000;
        options.autoLogoutEnabled = [this] { return autoLogoutSet; };
        watchdog = std::make_unique<UserSessionControl>(options, nullptr);
    }
    void TearDown() override
    {
        watchdog.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w))
                delete w;
        GlobalVariables().setUserSecurityLevel(QString());
        MonotonicClock::useSystem();
    }

    void login() { emit GlobalSignals().GUI.StartUserSession(); }
    void at(double secondsAfterStart) { MonotonicClock::setManual(kStart + secondsAfterStart); }
    InactivityAlertDialogWindow* dialog() const { return watchdog->dialog(); }
    QPushButton* button(const QString& text) const
    {
        for (QPushButton* b : dialog()->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    static QString countdown(int seconds)
    {
        return QStringLiteral("Your current session will expire in %1 seconds due to inactivity.")
            .arg(seconds);
    }
    QMessageBox* logoutBox() const { return qobject_cast<QMessageBox*>(watchdog->logoutBox()); }
    // Lets deferred deletions run.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    bool autoLogoutSet = true;
    std::unique_ptr<UserSessionControl> watchdog;
};

TEST_F(AutoLogout, DialogAtTheFirstCheckAfter600sThenLogoutAfter61Steps)
{
    QTemporaryDir dir;
    const QString logFile = dir.filePath(QStringLiteral("log.txt"));
    ASSERT_TRUE(Log::openFile(logFile));
    login();
    EXPECT_TRUE(watchdog->isWatching());
    EXPECT_DOUBLE_EQ(GlobalVariables().last_active_login.load(), kStart);

    at(INACTIVITY_PERIOD - 0.001);
    watchdog->checkInactivity();
    EXPECT_EQ(dialog(), nullptr);

    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_FALSE(watchdog->isWatching());
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(dialog()->isModal());
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Tarvik Session Timeout"));
    EXPECT_EQ(dialog()->countdownText(), countdown(TIME_BEFORE_LOGOUT));
    EXPECT_EQ(dialog()->levelText(),
        QStringLiteral("\nYour current access level is Engineer.\nPress \"Stay\" button to stay signed in. "
                       "Otherwise, you will be logged off automatically."));
    EXPECT_FALSE(dialog()->windowFlags() & Qt::WindowContextHelpButtonHint);

    QSignalSpy stop(&GlobalSignals().GUI, &GUISignalsContainer::StopDIDAuthentication);
    QSignalSpy disableLogout(&GlobalSignals().GUI, &GUISignalsContainer::DisableLogoutMenuAction);
    QPointer<InactivityAlertDialogWindow> d = dialog();
    for (int step = 1; step <= TIME_BEFORE_LOGOUT; ++step) {
        d->updateRemainingTime();
        ASSERT_EQ(d->countdownText(), countdown(TIME_BEFORE_LOGOUT - step));
    }
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(stop.count(), 0);

    d->updateRemainingTime(); // the step after the label showed 0
    EXPECT_FALSE(d && d->isVisible());
    EXPECT_EQ(stop.count(), 1);
    ASSERT_EQ(disableLogout.count(), 1);
    EXPECT_TRUE(disableLogout.at(0).at(0).toBool());

    QMessageBox* box = logoutBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Tarvik Automatic Logout"));
    EXPECT_EQ(box->text(),
        QStringLiteral("Due to inactivity for 10 minutes, you are securely logged out for your "
                       "protection.\n\nYour access level was Engineer.\n\n"));
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(testsupport::readFile(logFile).contains("Auto logged out"));
    box->close();
    Log::closeFile();
    EXPECT_TRUE(testsupport::readFile(logFile).contains("INFO"));
    EXPECT_TRUE(testsupport::readFile(logFile).contains("Auto logged out inactive user successfully."));
    EXPECT_FALSE(watchdog->isWatching());
}

TEST_F(AutoLogout, RunsOnItsOwnTimersWithInjectedIntervals)
{
    watchdog.reset();
    UserSessionControl::Options options;
    options.checkingPeriodMs = 1;
    options.countdownStepMs = 1;
    options.autoLogoutEnabled = [] { return true; };
    watchdog = std::make_unique<UserSessionControl>(options, nullptr);
    login();
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog(), nullptr); // the clock has not moved
    at(INACTIVITY_PERIOD + 5);
    ASSERT_TRUE(testsupport::waitUntil([&] { return logoutBox() != nullptr; }));
    EXPECT_TRUE(logoutBox()->text().contains(QStringLiteral("Your access level was Engineer.")));
}

TEST_F(AutoLogout, ActivityRestartsTheCount)
{
    login();
    at(500);
    emit GlobalSignals().GUI.UpdateLastActivityTime();
    at(500 + INACTIVITY_PERIOD - 1);
    watchdog->checkInactivity();
    EXPECT_EQ(dialog(), nullptr);
    at(500 + INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    EXPECT_NE(dialog(), nullptr);
}

TEST_F(AutoLogout, ActivityWhileTheDialogIsOpenDoesNotCloseIt)
{
    login();
    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    ASSERT_NE(dialog(), nullptr);
    emit GlobalSignals().GUI.UpdateLastActivityTime();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(watchdog->isWatching());
}

// The ways to stay: the button, the title-bar close, Escape.
struct StayCase {
    const char* name;
    std::function<void(InactivityAlertDialogWindow*, QPushButton* stay)> act;
};

// Names the case in test listings.
void PrintTo(const StayCase& c, std::ostream* os)
{
    *os << c.name;
}

class StayChoice : public AutoLogout, public ::testing::WithParamInterface<StayCase> { };

TEST_P(StayChoice, RestartsTheWatchFromThePress)
{
    login();
    at(INACTIVITY_PERIOD + 3);
    watchdog->checkInactivity();
    ASSERT_NE(dialog(), nullptr);
    QPointer<InactivityAlertDialogWindow> d = dialog();
    d->updateRemainingTime();
    QSignalSpy stay(&AllSignals(), &AllSignalsClass::StaySignin);
    QSignalSpy stop(&GlobalSignals().GUI, &GUISignalsContainer::StopDIDAuthentication);

    at(INACTIVITY_PERIOD + 20);
    GetParam().act(d, button(QStringLiteral("Stay")));
    EXPECT_EQ(stay.count(), 1);
    EXPECT_EQ(stop.count(), 0);
    EXPECT_FALSE(d && d->isVisible());
    EXPECT_TRUE(watchdog->isWatching());
    EXPECT_DOUBLE_EQ(GlobalVariables().last_active_login.load(), kStart + INACTIVITY_PERIOD + 20);
    settle();
    EXPECT_TRUE(d.isNull());

    at(INACTIVITY_PERIOD + 20 + INACTIVITY_PERIOD - 1);
    watchdog->checkInactivity();
    EXPECT_EQ(dialog(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, StayChoice,
    ::testing::Values(
        StayCase { "stayButton", [](InactivityAlertDialogWindow*, QPushButton* b) { b->click(); } },
        StayCase { "titleBarClose", [](InactivityAlertDialogWindow* d, QPushButton*) { d->close(); } },
        StayCase { "escape",
            [](InactivityAlertDialogWindow* d, QPushButton*) { QTest::keyClick(d, Qt::Key_Escape); } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoLogout, LogOffLogsOutWithoutABox)
{
    QTemporaryDir dir;
    ASSERT_TRUE(Log::openFile(dir.filePath(QStringLiteral("log.txt"))));
    login();
    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    ASSERT_NE(dialog(), nullptr);
    QSignalSpy stop(&GlobalSignals().GUI, &GUISignalsContainer::StopDIDAuthentication);
    QSignalSpy disableLogout(&GlobalSignals().GUI, &GUISignalsContainer::DisableLogoutMenuAction);
    QSignalSpy stay(&AllSignals(), &AllSignalsClass::StaySignin);
    QPointer<InactivityAlertDialogWindow> d = dialog();
    button(QStringLiteral("Log off"))->click();
    Log::closeFile();

    EXPECT_FALSE(d && d->isVisible());
    EXPECT_EQ(stop.count(), 1);
    ASSERT_EQ(disableLogout.count(), 1);
    EXPECT_TRUE(disableLogout.at(0).at(0).toBool());
    EXPECT_EQ(stay.count(), 0);
    EXPECT_EQ(logoutBox(), nullptr);
    EXPECT_FALSE(watchdog->isWatching());
    EXPECT_TRUE(testsupport::readFile(dir.filePath(QStringLiteral("log.txt"))).contains("INFO"));
    EXPECT_TRUE(
        testsupport::readFile(dir.filePath(QStringLiteral("log.txt"))).contains("Logged out successfully."));
}

TEST_F(AutoLogout, NewLoginClosesAStaleDialogAndRestartsTheCount)
{
    login();
    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    QPointer<InactivityAlertDialogWindow> stale = dialog();
    ASSERT_NE(stale, nullptr);
    QSignalSpy stop(&GlobalSignals().GUI, &GUISignalsContainer::StopDIDAuthentication);
    QSignalSpy autoLogout(&AllSignals(), &AllSignalsClass::AutoLogout);

    at(INACTIVITY_PERIOD + 30);
    login();
    EXPECT_FALSE(stale && stale->isVisible());
    EXPECT_EQ(stop.count(), 0);
    EXPECT_EQ(autoLogout.count(), 0);
    EXPECT_TRUE(watchdog->isWatching());
    settle();
    EXPECT_TRUE(stale.isNull());

    at(INACTIVITY_PERIOD + 30 + INACTIVITY_PERIOD - 1);
    watchdog->checkInactivity();
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(AutoLogout, LogoutElsewhereClosesTheDialogAndEndsTheWatch)
{
    login();
    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    QPointer<InactivityAlertDialogWindow> d = dialog();
    ASSERT_NE(d, nullptr);
    QSignalSpy stay(&AllSignals(), &AllSignalsClass::StaySignin);
    emit GlobalSignals().GUI.StopDIDAuthentication(); // the Logout menu entry
    EXPECT_FALSE(d && d->isVisible());
    EXPECT_EQ(stay.count(), 0);
    EXPECT_FALSE(watchdog->isWatching());
    EXPECT_EQ(logoutBox(), nullptr);

    // A logout while watching ends the watch too.
    login();
    ASSERT_TRUE(watchdog->isWatching());
    emit GlobalSignals().GUI.StopDIDAuthentication();
    EXPECT_FALSE(watchdog->isWatching());
}

TEST_F(AutoLogout, WithoutAutoLogoutNoWatchAndAnEarlierWatchEnds)
{
    autoLogoutSet = false;
    login();
    EXPECT_FALSE(watchdog->isWatching());
    at(10 * INACTIVITY_PERIOD);
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog(), nullptr);

    autoLogoutSet = true;
    login();
    ASSERT_TRUE(watchdog->isWatching());
    autoLogoutSet = false;
    login();
    EXPECT_FALSE(watchdog->isWatching());
}

TEST_F(AutoLogout, StaysHiddenWithItsParentWindow)
{
    QWidget mainWindow;
    auto* child = new UserSessionControl(&mainWindow);
    mainWindow.show();
    EXPECT_FALSE(child->isVisible());
}

TEST_F(AutoLogout, EndUserSessionStopsTheCheck)
{
    login();
    emit GlobalSignals().GUI.EndUserSession();
    EXPECT_FALSE(watchdog->isWatching());
}

TEST_F(AutoLogout, LevelFromTheBusIsShownPlain)
{
    GlobalVariables().setUserSecurityLevel(QStringLiteral("<b>Eng</b>\n"));
    login();
    at(INACTIVITY_PERIOD);
    watchdog->checkInactivity();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_TRUE(dialog()->levelText().contains(QStringLiteral("level is <b>Eng</b>.")));
    for (QLabel* l : dialog()->findChildren<QLabel*>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
}

} // namespace
