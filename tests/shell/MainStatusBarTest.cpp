// The main status bar: the connection text, the permanent label with login,
// result and rate, fed by the hub; result codes through an injected
// translation.

#include "shell/MainStatusBar.h"
#include "MainWindowTestSupport.h"
#include "shell/StatusTipFilter.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QStatusTipEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <thread>

using namespace mainwindowtest;

namespace {

// Stands in for the CAN client's translation: 0 is success, every other
// number its own failure text. It records the codes it was asked for.
struct FakeTranslator {
    QList<QVariant>* asked;
    QString operator()(const QVariant& code) const
    {
        asked->append(code);
        return code.toDouble() == 0.0 ? QStringLiteral("NO_ERRORS")
                                      : QStringLiteral("FAILURE_") + QString::number(code.toDouble());
    }
};

TEST(MainStatusBarTest, LabelShowsLoginResultAndRateFromTheHub)
{
    struct Case {
        const char* name;
        QString login;
        QVariant error;
        QVariant rate;
        QString label;
        QList<QVariant> translated;
    };
    const QString level2 = QStringLiteral("Access Level: 2 | ");
    const QList<Case> cases = {
        { "connected, logged in", level2, 0, 312, "Access Level: 2 |  NO_ERRORS (312 msg/sec)  ", { 0 } },
        { "RP1210 error code", level2, 141, 312, "Access Level: 2 |  FAILURE_141 (312 msg/sec)  ", { 141 } },
        { "never connected", level2, -2.5, 0, "Access Level: 2 |  FAILURE_-2.5   ", { -2.5 } },
        { "adapter exception", level2, -3.5, 7, "Access Level: 2 |  FAILURE_-3.5 (7 msg/sec)  ", { -3.5 } },
        { "Kvaser code -1.5", QString(), -1.5, 0, " FAILURE_-1.5   ", { -1.5 } },
        { "Kvaser code -0.5", QString(), -0.5, 0, " FAILURE_-0.5   ", { -0.5 } },
        { "negative whole code", QString(), -1, 0, " FAILURE_-1   ", { -1 } },
        { "a ready text", level2, QStringLiteral("INVALID_VENDOR"), 12,
            "Access Level: 2 |  INVALID_VENDOR (12 msg/sec)  ", {} },
        { "no value", level2, QVariant(), 12, "Access Level: 2 |   (12 msg/sec)  ", {} },
        { "a list", level2, QVariantList { 1, 2 }, 12, "Access Level: 2 |   (12 msg/sec)  ", {} },
        { "logged out, rate zero", QString(), 0, 0, " NO_ERRORS   ", { 0 } },
        { "control characters removed", QStringLiteral("Access\nLevel:\t3 | "),
            QStringLiteral("BAD\r\nVENDOR"), 1, "AccessLevel:3 |  BADVENDOR (1 msg/sec)  ", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QVariant> asked;
        MainStatusBar bar(FakeTranslator { &asked });
        emit GlobalSignals().StatusBarLogininfo(c.login);
        emit GlobalSignals().StatusBarError(c.error);
        emit GlobalSignals().StatusBarMessagePerSec(c.rate);
        EXPECT_EQ(bar.error_label->text(), c.label);
        EXPECT_EQ(asked, c.translated);
        EXPECT_EQ(bar.error_label->textFormat(), Qt::PlainText);
    }
}

TEST(MainStatusBarTest, EverySetterRebuildsTheLabel)
{
    QList<QVariant> asked;
    MainStatusBar bar(FakeTranslator { &asked });
    EXPECT_EQ(bar.error_label->text(), QString());
    EXPECT_FALSE(bar.isSizeGripEnabled());

    struct Step {
        std::function<void()> emitIt;
        QString label;
    };
    const QList<Step> steps = {
        { [] { emit GlobalSignals().StatusBarMessagePerSec(312); }, "  (312 msg/sec)  " },
        { [] { emit GlobalSignals().StatusBarError(0); }, " NO_ERRORS (312 msg/sec)  " },
        { [] { emit GlobalSignals().StatusBarLogininfo("Access Level: 2 | "); },
            "Access Level: 2 |  NO_ERRORS (312 msg/sec)  " },
        { [] { emit GlobalSignals().StatusBarMessagePerSec(0); }, "Access Level: 2 |  NO_ERRORS   " },
        { [] { emit GlobalSignals().StatusBarLogininfo(QString()); }, " NO_ERRORS   " },
    };
    for (const Step& s : steps) {
        s.emitIt();
        EXPECT_EQ(bar.error_label->text(), s.label);
    }
}

TEST(MainStatusBarTest, ConnectionTextStaysUntilTheNextOne)
{
    MainStatusBar bar([](const QVariant&) { return QString(); });
    const QStringList texts = {
        "Please Select Datalink Device Using 'Connect Adapter's Button",
        "RP1210 Adapter Not Detected. Please select a new device, or wait to attempt to connect "
        "automatically.",
    };
    for (const QString& t : texts) {
        emit GlobalSignals().StatusBarUpdate(t);
        EXPECT_EQ(bar.currentMessage(), t);
    }
    emit GlobalSignals().StatusBarUpdate("PN: 58RM0284\x01 | Rev\tA");
    EXPECT_EQ(bar.currentMessage(), "PN: 58RM0284 | RevA");
}

TEST(MainStatusBarTest, ATextLongerThanItsRoomEndsInAnEllipsisAndItsTooltipGivesItWhole)
{
    MainStatusBar bar([](const QVariant&) { return QString(); });
    bar.error_label->setText(QStringLiteral(" NO_ERRORS (83 msg/sec)  "));
    const QString text = QStringLiteral(
        "Tarvik Bench Fake RP1210 Adapter   CID: 0   Channel: 1   Tarvik Kestrion BTMS | Firmware ID: "
        "58RM0305, Rev 3 (25.4V)");
    emit GlobalSignals().StatusBarUpdate(text);
    bar.resize(bar.fontMetrics().horizontalAdvance(text) + bar.error_label->sizeHint().width() + 60, 24);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    // With room, the text stands whole, left of the label.
    EXPECT_EQ(bar.shownMessage(), text);
    EXPECT_LE(bar.messageArea().right(), bar.error_label->x());

    bar.resize(bar.width() / 2, 24);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return bar.messageArea().width() < bar.fontMetrics().horizontalAdvance(text); }));
    const QString shown = bar.shownMessage();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(text.startsWith(shown.chopped(1)));
    EXPECT_LE(bar.fontMetrics().horizontalAdvance(shown), bar.messageArea().width());
    EXPECT_EQ(bar.currentMessage(), text) << "the message itself stays whole";

    const QPoint inside = bar.messageArea().center();
    QHelpEvent help(QEvent::ToolTip, inside, bar.mapToGlobal(inside));
    QApplication::sendEvent(&bar, &help);
    EXPECT_TRUE(testsupport::waitUntil([&] { return QToolTip::text() == text; }));
    QToolTip::hideText();
}

TEST(MainStatusBarTest, SignalsFromAnotherThreadArriveOnTheGuiThread)
{
    QList<QVariant> asked;
    MainStatusBar bar(FakeTranslator { &asked });
    std::thread worker([] {
        emit GlobalSignals().StatusBarUpdate("from the connection loop");
        emit GlobalSignals().StatusBarError(-2.5);
        emit GlobalSignals().StatusBarMessagePerSec(50);
    });
    worker.join();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return bar.error_label->text() == " FAILURE_-2.5 (50 msg/sec)  "; }));
    EXPECT_EQ(bar.currentMessage(), "from the connection loop");
}

TEST(MainStatusBarTest, StatusTipFilterSwallowsStatusTipsOnly)
{
    StatusTipFilter filter;
    struct Case {
        QEvent::Type type;
        bool swallowed;
    };
    for (const Case& c : { Case { QEvent::StatusTip, true }, Case { QEvent::ToolTip, false },
             Case { QEvent::MouseMove, false }, Case { QEvent::Paint, false } }) {
        QEvent e(c.type);
        EXPECT_EQ(filter.eventFilter(&filter, &e), c.swallowed) << c.type;
    }
}

} // namespace
