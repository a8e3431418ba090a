// The landing status bar's message (with its colour dots) is laid out once
// and drawn from that picture while the message rate changes every second;
// a new message is laid out again. What is drawn is what QStatusBar draws.

#include "TestSupport.h"
#include "connection/ConnectionStatus.h"
#include "core/GlobalSignals.h"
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
