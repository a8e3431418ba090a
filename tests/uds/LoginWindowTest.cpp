// The login window on its own (offscreen, no bus): the key field's rules and
// eye action, the auto-logout box, the outcome texts, the two uses' close
// reports, and the menus that open it.

#include "TarvikUserAuthentication.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "shell/GeneralMenuBar.h"
#include "tools/LoginWindowFactory.h"
#include "uds/SecurityAccessLogin.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(LoginWindow, GoNeedsExactlySixteenCharactersOfOneByteEach)
{
    TarvikUserAuthentication window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Security Access Login Form"));
    EXPECT_EQ(
        window.statusLabel()->text(), QStringLiteral("Please enter your security access level and key\n"));
    EXPECT_EQ(window.level(), QStringLiteral("1"));
    EXPECT_EQ(window.levelBox()->count(), 9);
    EXPECT_EQ(
        window.keyField()->placeholderText(), QStringLiteral("Key length has to be 128 bits (16 bytes)"));
    EXPECT_EQ(window.keyField()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(window.goButton()->isEnabled());
    struct Case {
        QString key;
        bool go;
    };
    const Case cases[] = {
        { QStringLiteral("0123456789abcde"), false },
        { QStringLiteral("0123456789abcdef0"), false },
        { QStringLiteral("äbcdefghijklmnop"), false }, // 16 characters, 17 bytes: no AES-128 key
        { QStringLiteral("0123456789abcdef"), true },
    };
    for (const Case& c : cases) {
        window.keyField()->setText(c.key);
        EXPECT_EQ(window.goButton()->isEnabled(), c.go) << c.key.toStdString();
        EXPECT_EQ(window.goButton()->isDefault(), c.go) << c.key.toStdString();
        if (!c.go) { // Return does nothing
            QTest::keyClick(window.keyField(), Qt::Key_Return);
            EXPECT_EQ(window.statusLabel()->text(),
                QStringLiteral("Please enter your security access level and key\n"));
        }
    }
    window.levelBox()->setCurrentText(QStringLiteral("7"));
    EXPECT_EQ(window.level(), QStringLiteral("7"));
}

TEST(LoginWindow, TheEyeShowsAndHidesTheKey)
{
    TarvikUserAuthentication window;
    PasswordInput* key = window.keyField();
    ASSERT_TRUE(key->eyeAction());
    EXPECT_FALSE(key->isShown());
    key->eyeAction()->trigger();
    EXPECT_TRUE(key->isShown());
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    key->eyeAction()->trigger();
    EXPECT_FALSE(key->isShown());
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
}

TEST(LoginWindow, GoSavesAnUntickedAutoLogoutAndShowsTheFailure)
{
    uds_config().setAutoLogout(true);
    TarvikUserAuthentication window;
    ASSERT_TRUE(window.autoLogoutBox());
    EXPECT_TRUE(window.autoLogoutBox()->isChecked());
    window.autoLogoutBox()->setChecked(false);
    testsupport::GuiSpy stops(&GlobalSignals().GUI, &GUISignalsContainer::StopDIDAuthentication);
    window.keyField()->setText(QStringLiteral("0123456789abcdef"));
    QTest::keyClick(window.keyField(), Qt::Key_Return);
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Loading...\n"));
    EXPECT_FALSE(window.goButton()->isDefault());
    EXPECT_TRUE(window.goButton()->isEnabled());
    EXPECT_FALSE(uds_config().getAutoLogout());
    EXPECT_EQ(stops.count(), 1);
    ASSERT_TRUE(currentSecurityAccessLogin());

    // The outcome texts; a failure ends the login and clears the key.
    emit AnthSignals().SA_Failure(QStringLiteral("Security Access: 0x35- Invalid Key"));
    EXPECT_EQ(window.statusLabel()->text(),
        QStringLiteral(
            "Failed. Please check your security level and key.\nSecurity Access: 0x35- Invalid Key"));
    EXPECT_TRUE(window.keyField()->text().isEmpty());
    EXPECT_EQ(stops.count(), 2);
    EXPECT_TRUE(currentSecurityAccessLogin()->loginEnded());
    emit AnthSignals().Adpater_Failure(QStringLiteral("ERR_TX_QUEUE_FULL"));
    EXPECT_EQ(window.statusLabel()->text(),
        QStringLiteral("Failed to connect adapter. Please check your connection.\nERR_TX_QUEUE_FULL"));
    EXPECT_TRUE(window.isVisible());
}

TEST(LoginWindow, FlashingUseReportsItsCloseAndItsSuccess)
{
    testsupport::GuiSpy closes(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    testsupport::GuiSpy stopLoop(&GlobalSignals(), &GlobalSignalsContainer::StopConnectionHandlerLoop);
    {
        TarvikUserAuthentication window(2, [] {});
        EXPECT_FALSE(window.autoLogoutBox());
        EXPECT_EQ(window.session(), 2);
        window.close();
    }
    ASSERT_EQ(closes.count(), 1);
    EXPECT_EQ(closes.at(0).at(0).toString(), QStringLiteral("Security Access Close"));

    int opened = 0;
    TarvikUserAuthentication window(2, [&opened] { ++opened; });
    window.keyField()->setText(QStringLiteral("0123456789abcdef"));
    window.goButton()->click();
    EXPECT_EQ(stopLoop.count(), 1);
    emit AnthSignals().SA_Success();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.keyField()->text().isEmpty());
    ASSERT_EQ(closes.count(), 2);
    EXPECT_EQ(closes.at(1).at(0).toString(), QStringLiteral("Security Access Done"));
    emit GlobalSignals().GUI.StopDIDAuthentication();
}

TEST(LoginWindow, TheMenusOpenItAndANewOneReplacesTheLast)
{
    setLoginWindowFactory([] { return new TarvikUserAuthentication(); });
    GeneralMenuBar bar;
    QAction* login = nullptr;
    for (QAction* a : bar.findChildren<QAction*>())
        if (a->text() == QStringLiteral("Login"))
            login = a;
    ASSERT_TRUE(login);
    login->setEnabled(true);
    login->trigger();
    QPointer<TarvikUserAuthentication> first = TarvikUserAuthentication::menuWindow();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    login->trigger();
    QPointer<TarvikUserAuthentication> second = TarvikUserAuthentication::menuWindow();
    ASSERT_TRUE(second);
    EXPECT_NE(first.data(), second.data());
    EXPECT_FALSE(first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // as the event loop does
    EXPECT_TRUE(first.isNull());
    delete second.data();
    setLoginWindowFactory({});
}

} // namespace
