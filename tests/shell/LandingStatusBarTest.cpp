// The landing status bar: the three dots as the connection states of the
// core and the dashboards come in, the tooltip from their texts, the login text, the
// message rate, result codes (fractional ones included) and texts from the
// bus kept as text.

#include "connection/StatusBarMessages.h"
#include "core/GlobalSignals.h"
#include "shell/StatusBar.h"

#include <QLabel>
#include <QLayout>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <optional>

namespace {

const QString R = StatusBar::RED_DOT;
const QString G = StatusBar::GREEN_DOT;
const QString Y = StatusBar::YELLOW_DOT;

QString message(const QString& adapter, const QString& controller, const QString& login)
{
    return QStringLiteral("Adapter: ") + adapter + QStringLiteral(" | Controller: ") + controller
        + QStringLiteral(" | Security Access: ") + login;
}

struct Fixture {
    Fixture()
        : bar(new StatusBar(&window, [this](const QVariant& code) {
            translated << code.toDouble();
            return QStringLiteral("text of %1").arg(code.toDouble());
        }))
    {
        window.setStatusBar(bar);
    }
    QMainWindow window;
    QList<double> translated;
    StatusBar* bar;
};

TEST(LandingStatusBar, StartsWithRedRedYellowAndTwoBlanksAroundTheTooltipBar)
{
    Fixture f;
    EXPECT_EQ(StatusBar::RED_DOT, QString::fromUcs4(U"\U0001F534"));
    EXPECT_EQ(StatusBar::GREEN_DOT, QString::fromUcs4(U"\U0001F7E2"));
    EXPECT_EQ(StatusBar::YELLOW_DOT, QString::fromUcs4(U"\U0001F7E1"));
    EXPECT_EQ(f.bar->parentWidget(), &f.window);
    EXPECT_EQ(f.bar->currentMessage(), message(R, R, Y));
    EXPECT_EQ(f.bar->toolTipText(), QStringLiteral("  |  Not Logged In"));
    EXPECT_EQ(f.bar->msgRateLabel->text(), QStringLiteral("0 msg/sec"));
    EXPECT_TRUE(f.bar->errorText.isEmpty());

    // From the first update on, three blanks.
    f.bar->updateText();
    EXPECT_EQ(f.bar->toolTipText(), QStringLiteral("   |   Not Logged In"));
}

// A status text, with the connection state it is sent with (none: a text
// alone, as the start-up's).
struct TextCase {
    QString text;
    std::optional<ConnectionState> state;
    QString adapter;
    QString controller;
    QString connectionPart;
};

TEST(LandingStatusBar, ConnectionStatesGiveTheDotsAndTheirTextsTheTooltip)
{
    using S = ConnectionState;
    const StatusBarMessageHandler& m = StatusBarMessages();
    const QString noPn = m.AdapterOnlineNoPN(QStringLiteral("Vendor"), 1, 1);
    const QString withPn = m.SuccessfullyConnected(
        QStringLiteral("Vendor"), 1, 1, QStringLiteral("H8RM0415"), QStringLiteral("B"));
    const QString noPnGiven = m.SuccessfullyConnected(QStringLiteral("Vendor"), 1, 1);
    const QString failed = StatusBarMessageHandler::UNABLE_TO_CONNECT;
    const QString kvaserFailed = QString(StatusBarMessageHandler_nonRP1210::UNABLE_TO_CONNECT)
                                     .replace(QStringLiteral("%s"), "Kvaser");
    const int noPnAt = noPn.indexOf(QStringLiteral("No Controller Part Number Read"));
    const int pnAt = withPn.indexOf(QStringLiteral("PN:"));
    ASSERT_GE(noPnAt, 0);
    ASSERT_GE(pnAt, 0);
    ASSERT_TRUE(noPnGiven.contains(QStringLiteral("CID")));

    const QList<TextCase> cases {
        { StatusBarMessageHandler::PLEASE_SELECT_DEVICE, std::nullopt, R, R,
            StatusBarMessageHandler::PLEASE_SELECT_DEVICE },
        // "not detected" in lower case: no suffix.
        { StatusBarMessageHandler::RP121032_MISSING, std::nullopt, R, R,
            StatusBarMessageHandler::RP121032_MISSING },
        { StatusBarMessageHandler::UNABLE_TO_LOAD_DLL, S::DriverUnusable, R, R,
            StatusBarMessageHandler::UNABLE_TO_LOAD_DLL },
        { failed, S::ConnectFailed, R, R, failed + QStringLiteral("   |   Controller Not Detected") },
        { kvaserFailed, S::ConnectFailed, R, R,
            kvaserFailed + QStringLiteral("   |   Controller Not Detected") },
        { noPn, S::AdapterOnline, G, R,
            noPn.left(noPnAt) + QStringLiteral("|   No Controller Part Number Read") },
        { withPn, S::ControllerFound, G, G, withPn.left(pnAt) + QStringLiteral("|   ") + withPn.mid(pnAt) },
        { noPnGiven, S::AdapterOnline, G, R, noPnGiven },
        // A dashboard's firmware line.
        { QStringLiteral("CID: 3 | Firmware ID: 1.2.3"), S::ControllerFound, G, G,
            QStringLiteral("CID: 3 | Firmware ID: 1.2.3") },
        // The dots come from the state, never from pieces of the text.
        { QStringLiteral("Adapter CID: 2 PN: 7"), std::nullopt, R, R,
            QStringLiteral("Adapter CID: 2 |   PN: 7") },
        { QStringLiteral("Connected"), S::AdapterOnline, G, R, QStringLiteral("Connected") },
        { QStringLiteral("PN: 123"), std::nullopt, R, R, QStringLiteral("|   PN: 123") },
        // Anything after the phrase is dropped.
        { QStringLiteral("CID: 1 No Controller Part Number Read (x)"), S::AdapterOnline, G, R,
            QStringLiteral("CID: 1 |   No Controller Part Number Read") },
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Fixture f;
        // As the connection loop sends them: the text, then the state.
        emit GlobalSignals().StatusBarUpdate(c.text);
        if (c.state)
            emit GlobalSignals().ConnectionStatusChanged(ConnectionStatus { *c.state, c.text });
        EXPECT_EQ(f.bar->currentMessage(), message(c.adapter, c.controller, Y));
        EXPECT_EQ(f.bar->connectionInfo, c.connectionPart);
        EXPECT_EQ(f.bar->toolTipText(), c.connectionPart + QStringLiteral("   |   Not Logged In"));
    }
}

TEST(LandingStatusBar, TheLoginTextTurnsTheLoginDotGreenAndAnEmptyOneBackToYellow)
{
    Fixture f;
    emit GlobalSignals().StatusBarLogininfo(QStringLiteral("Access Level: 2 | "));
    EXPECT_EQ(f.bar->loginInfo, QStringLiteral("Security Access: Access Level: 2 |"));
    EXPECT_EQ(f.bar->currentMessage(), message(R, R, G));

    emit GlobalSignals().StatusBarLogininfo(QStringLiteral("x"));
    EXPECT_EQ(f.bar->loginInfo, QStringLiteral("Security Access: "));
    EXPECT_EQ(f.bar->currentMessage(), message(R, R, G));

    emit GlobalSignals().StatusBarLogininfo(QString());
    EXPECT_EQ(f.bar->loginInfo, QStringLiteral("Not Logged In"));
    EXPECT_EQ(f.bar->currentMessage(), message(R, R, Y));
}

TEST(LandingStatusBar, TheRateStandsAtTheRightAndZeroReadsZero)
{
    Fixture f;
    emit GlobalSignals().StatusBarMessagePerSec(QVariant(1234));
    EXPECT_EQ(f.bar->msgRateLabel->text(), QStringLiteral("1234 msg/sec"));
    emit GlobalSignals().StatusBarMessagePerSec(QVariant(0));
    EXPECT_EQ(f.bar->msgRateLabel->text(), QStringLiteral("0 msg/sec"));
    EXPECT_EQ(f.bar->msgRateWidget->parentWidget(), f.bar);
    EXPECT_EQ(f.bar->msgRateWidget->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
}

TEST(LandingStatusBar, EveryResultCodeIsTranslatedFractionalOnesIncluded)
{
    Fixture f;
    for (double code : { 0.0, 5.0, 140.0, -1.0, -2.5, -3.5, -1.5, -0.5 }) {
        emit GlobalSignals().StatusBarError(QVariant(code));
        EXPECT_EQ(f.bar->errorText, QStringLiteral("text of %1").arg(code));
    }
    emit GlobalSignals().StatusBarError(QVariant(7));
    EXPECT_EQ(f.bar->errorText, QStringLiteral("text of 7"));
    EXPECT_EQ(f.translated.size(), 9);
    emit GlobalSignals().StatusBarError(QVariant(QStringLiteral("a ready text")));
    EXPECT_EQ(f.bar->errorText, QStringLiteral("a ready text"));
    emit GlobalSignals().StatusBarError(QVariant());
    EXPECT_TRUE(f.bar->errorText.isEmpty());
    EXPECT_EQ(f.translated.size(), 9);
    // Kept, not shown.
    EXPECT_FALSE(f.bar->currentMessage().contains(QStringLiteral("text of")));
}

TEST(LandingStatusBar, TextsFromTheBusReachTheTooltipAsText)
{
    Fixture f;
    emit GlobalSignals().StatusBarUpdate(QStringLiteral("CID: 1 | PN: <img src=file:x.png>\n"));
    EXPECT_FALSE(f.bar->toolTip().contains(QStringLiteral("<img")));
    EXPECT_TRUE(f.bar->toolTip().contains(QStringLiteral("&lt;img src=file:x.png&gt;")));
    EXPECT_FALSE(f.bar->toolTip().contains(QLatin1Char('\n')));
    EXPECT_TRUE(f.bar->toolTip().contains(QStringLiteral("white-space:pre")));
}

} // namespace
