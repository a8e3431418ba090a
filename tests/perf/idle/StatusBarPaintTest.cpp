// The landing status bar's message (with its colour dots) is laid out once
// and drawn from that picture while the message rate changes every second;
// a new message is laid out again. What is drawn is what QStatusBar draws.
// In both status bars a rate of the same width as the last lays nothing
// out (no layout request reaches the bar or its window); a wider one
// gives the label its natural size at once, a narrower one after ten
// narrower ones in a row.

#include "TestSupport.h"
#include "connection/ConnectionStatus.h"
#include "core/GlobalSignals.h"
#include "shell/MainStatusBar.h"
#include "shell/StatusBar.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

class LayoutRequests : public QObject {
public:
    explicit LayoutRequests(std::initializer_list<QWidget*> widgets)
    {
        for (QWidget* w : widgets)
            w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::LayoutRequest)
            ++count;
        return false;
    }
    int count = 0;
};

struct BarCase {
    const char* what;
    std::function<QStatusBar*(QMainWindow&)> build;
    std::function<QLabel*(QStatusBar&)> rateLabel;
};

TEST(StatusBarRate, ARateOfTheSameWidthLaysNothingOut)
{
    const BarCase cases[] = {
        { "landing", [](QMainWindow& w) -> QStatusBar* { return new StatusBar(&w); },
            [](QStatusBar& b) { return static_cast<StatusBar&>(b).msgRateLabel; } },
        { "main", [](QMainWindow&) -> QStatusBar* { return new MainStatusBar(); },
            [](QStatusBar& b) { return static_cast<MainStatusBar&>(b).error_label; } },
    };
    for (const BarCase& c : cases) {
        QMainWindow window;
        QStatusBar* bar = c.build(window);
        window.setStatusBar(bar);
        window.setCentralWidget(new QLabel(QStringLiteral("page")));
        window.resize(700, 120);
        QLabel* label = c.rateLabel(*bar);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << c.what;
        const auto natural = [&] {
            QLabel twin(label->text());
            twin.setFont(label->font());
            twin.setTextFormat(label->textFormat());
            return twin.sizeHint();
        };
        // Layout requests go up one widget per pass.
        const auto settle = [] {
            for (int pass = 0; pass < 8; ++pass) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
        };
        emit GlobalSignals().StatusBarMessagePerSec(312);
        settle();
        ASSERT_TRUE(label->text().contains(QStringLiteral("312 msg/sec"))) << c.what;

        // The same digits in another order: the same width.
        LayoutRequests requests { &window, bar, label->parentWidget() };
        for (int rate : { 213, 132, 321 }) {
            emit GlobalSignals().StatusBarMessagePerSec(rate);
            EXPECT_TRUE(label->text().contains(QStringLiteral("%1 msg/sec").arg(rate))) << c.what;
            settle();
            EXPECT_EQ(label->size(), natural()) << c.what << " " << rate;
        }
        EXPECT_EQ(requests.count, 0) << c.what;

        // Wider: the label takes its natural size at once, laid out anew.
        int before = requests.count;
        emit GlobalSignals().StatusBarMessagePerSec(7315);
        settle();
        EXPECT_GT(requests.count, before) << c.what;
        EXPECT_EQ(label->size(), natural()) << c.what;
        const QSize wide = label->size();
        // Narrower: held for nine texts in a row, the text whole; the tenth
        // gives the natural size.
        before = requests.count;
        for (int rate = 1; rate <= 9; ++rate) {
            emit GlobalSignals().StatusBarMessagePerSec(rate);
            settle();
            EXPECT_EQ(label->size(), wide) << c.what << " " << rate;
            EXPECT_GE(label->width(), natural().width()) << c.what << " " << rate;
        }
        EXPECT_EQ(requests.count, before) << c.what;
        emit GlobalSignals().StatusBarMessagePerSec(12);
        settle();
        EXPECT_EQ(label->size(), natural()) << c.what;
        EXPECT_GT(requests.count, before) << c.what;
        // Text never cut: the label ends inside the bar.
        EXPECT_LE(label->mapTo(bar, QPoint(label->width(), 0)).x(), bar->width()) << c.what;
    }
}

TEST(LandingStatusBarPaint, TheRateRepaintsWithoutLayingTheMessageOutAgain)
{
    QMainWindow window;
    auto* bar = new StatusBar(&window);
    window.setStatusBar(bar);
    window.resize(700, 120);
    PaintCount ratePaints(bar->msgRateLabel);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(testsupport::waitUntil([&] { return bar->messageLayouts() >= 1 && ratePaints.paints >= 1; }))
        << bar->messageLayouts() << " " << ratePaints.paints;
    const int layouts = bar->messageLayouts();

    // A rate a second, of the same width and of another.
    for (int rate : { 312, 313, 314, 1315, 98 }) {
        const int before = ratePaints.paints;
        emit GlobalSignals().StatusBarMessagePerSec(rate);
        EXPECT_EQ(bar->msgRateLabel->text(), QStringLiteral("%1 msg/sec").arg(rate));
        ASSERT_TRUE(testsupport::waitUntil([&] { return ratePaints.paints > before; })) << rate;
    }
    EXPECT_EQ(bar->messageLayouts(), layouts);

    // A new connection state: new dots, laid out once.
    const ConnectionStatus found { ConnectionState::ControllerFound,
        QStringLiteral("Vendor CID: 1 Channel: 1 | PN: H8RM0415 Rev: B") };
    emit GlobalSignals().ConnectionStatusChanged(found);
    ASSERT_TRUE(testsupport::waitUntil([&] { return bar->messageLayouts() == layouts + 1; }));
    EXPECT_TRUE(bar->currentMessage().contains(StatusBar::GREEN_DOT));
    emit GlobalSignals().StatusBarMessagePerSec(400);
    const int before = ratePaints.paints;
    ASSERT_TRUE(testsupport::waitUntil([&] { return ratePaints.paints > before; }));
    EXPECT_EQ(bar->messageLayouts(), layouts + 1);

    // The same pixels as QStatusBar's own painting of that message, with a
    // rate label of the same size at the right end.
    QMainWindow plainWindow;
    auto* plain = new QStatusBar(&plainWindow);
    plainWindow.setStatusBar(plain);
    auto* rate = new QWidget(plain);
    rate->setAttribute(Qt::WA_TranslucentBackground);
    rate->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* row = new QHBoxLayout(rate);
    row->setContentsMargins(0, 0, 0, 0);
    auto* rateLabel = new QLabel(bar->msgRateLabel->text(), rate);
    rateLabel->setTextFormat(Qt::PlainText);
    rateLabel->setFixedSize(bar->msgRateLabel->size());
    rateLabel->setAlignment(bar->msgRateLabel->alignment());
    row->addWidget(rateLabel);
    plain->addPermanentWidget(rate);
    plain->showMessage(bar->currentMessage());
    plainWindow.resize(window.size());
    plainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plainWindow));
    ASSERT_TRUE(testsupport::waitUntil([&] { return plain->size() == bar->size(); }));
    ASSERT_EQ(rate->geometry(), bar->msgRateWidget->geometry());
    const QImage ours = bar->grab().toImage();
    const QImage theirs = plain->grab().toImage();
    ASSERT_EQ(ours.size(), theirs.size());
    // Equal up to the rounding of the text's edges, blended once onto the
    // picture and once onto the bar.
    int largest = 0;
    int differing = 0;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            const QRgb a = ours.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            const int d = std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                std::abs(qBlue(a) - qBlue(b)) });
            largest = std::max(largest, d);
            differing += d > 0;
        }
    }
    EXPECT_LE(largest, 8) << differing << " pixels differ";
    EXPECT_LT(differing, ours.width() * ours.height() / 100);

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(window.grab().save(folder + QStringLiteral("/landing_status_bar_rate.png")));
}

} // namespace
