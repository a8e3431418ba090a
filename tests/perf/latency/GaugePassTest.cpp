// The gauges' gathered pass paints one window at a turn of the event loop:
// a call queued to the GUI thread while one window's gauges paint (a DM1
// for the fault box) runs before the next window's gauges paint. Hidden
// gauges do not paint; they show their value when shown.

#include "TestSupport.h"
#include "gauges/GaugeWidget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

struct PaintLog : QObject {
    std::function<void(QObject*)> onPaint;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && onPaint)
            onPaint(o);
        return false;
    }
};

} // namespace

TEST(GaugePass, AQueuedCallRunsBetweenTheWindowsOfAPass)
{
    QWidget window;
    QWidget other;
    auto* row = new QHBoxLayout(&window);
    auto* otherRow = new QHBoxLayout(&other);
    auto* a = new FanGauge(1);
    auto* b = new FanGauge(2);
    auto* stack = new QStackedWidget;
    auto* c = new FanGauge(3);
    auto* shownPage = new QWidget;
    stack->addWidget(shownPage);
    stack->addWidget(c);
    row->addWidget(a);
    otherRow->addWidget(b);
    row->addWidget(stack);
    window.show();
    other.show();
    ASSERT_TRUE(c->isHidden() || !c->isVisible());

    std::vector<QString> order;
    int paintsOfC = 0;
    bool armed = false;
    QString paintedA, paintedB; // the value text of each one's last paint
    QObject context;
    PaintLog log;
    log.onPaint = [&](QObject* o) {
        if (o == a)
            paintedA = a->displayValue();
        if (o == b)
            paintedB = b->displayValue();
        if (o == c)
            ++paintsOfC;
        if (!armed)
            return;
        if (o == a) {
            order.push_back(QStringLiteral("A"));
            if (order.size() == 1)
                QMetaObject::invokeMethod(
                    &context, [&] { order.push_back(QStringLiteral("queued")); }, Qt::QueuedConnection);
        } else if (o == b) {
            order.push_back(QStringLiteral("B"));
        }
    };
    a->installEventFilter(&log);
    b->installEventFilter(&log);
    c->installEventFilter(&log);
    // A pass painted both, the second last: no pass is under way.
    a->setValue(10);
    b->setValue(10);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return paintedA == QStringLiteral("10%") && paintedB == QStringLiteral("10%"); }));
    armed = true;
    paintsOfC = 0;
    a->setValue(61);
    b->setValue(62);
    c->setValue(63);
    ASSERT_TRUE(testsupport::waitUntil([&] { return order.size() >= 3; }));
    EXPECT_EQ(order[0], QStringLiteral("A"));
    EXPECT_EQ(order[1], QStringLiteral("queued"));
    EXPECT_EQ(order[2], QStringLiteral("B"));
    EXPECT_EQ(a->displayValue(), QStringLiteral("61%"));
    EXPECT_EQ(b->displayValue(), QStringLiteral("62%"));
    // The hidden gauge took its value but did not paint; shown, it paints.
    EXPECT_EQ(c->displayValue(), QStringLiteral("63%"));
    EXPECT_EQ(paintsOfC, 0);
    stack->setCurrentWidget(c);
    ASSERT_TRUE(testsupport::waitUntil([&] { return paintsOfC > 0; }));
}

TEST(GaugePass, AWindowOfManyChangedGaugesPaintsInTurnsWithQueuedCallsBetween)
{
    const int count = int(2 * GaugeWidget::GAUGES_PER_TURN + 1);
    QWidget window;
    auto* grid = new QHBoxLayout(&window);
    std::vector<FanGauge*> gauges;
    for (int i = 0; i < count; ++i) {
        gauges.push_back(new FanGauge(i + 1));
        grid->addWidget(gauges.back());
    }
    std::vector<QString> order;
    bool armed = false;
    int painted = 0;
    std::size_t paintedArmed = 0;
    QObject context;
    PaintLog log;
    log.onPaint = [&](QObject* o) {
        ++painted;
        if (!armed)
            return;
        const auto it = std::find(gauges.begin(), gauges.end(), o);
        if (it == gauges.end())
            return;
        order.push_back(QString::number(it - gauges.begin()));
        // Queued from the first paint of each turn.
        if (paintedArmed++ % GaugeWidget::GAUGES_PER_TURN == 0)
            QMetaObject::invokeMethod(
                &context, [&] { order.push_back(QStringLiteral("queued")); }, Qt::QueuedConnection);
    };
    for (FanGauge* g : gauges) {
        g->setValue(10);
        g->installEventFilter(&log);
    }
    window.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return painted >= count && !GaugeWidget::repaintPassDue(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return std::all_of(gauges.begin(), gauges.end(), [](FanGauge* g) { return !g->repaintPending(); });
    }));

    armed = true;
    for (int i = 0; i < count; ++i)
        gauges[std::size_t(i)]->setValue(20 + i);
    ASSERT_TRUE(testsupport::waitUntil([&] { return order.size() >= std::size_t(count + 3); }));
    // Each turn paints at most GAUGES_PER_TURN gauges; what was queued
    // during a turn runs before the next turn paints (and after the last).
    std::vector<int> turn;
    int inTurn = 0;
    for (const QString& entry : order) {
        if (entry == QStringLiteral("queued")) {
            turn.push_back(inTurn);
            inTurn = 0;
        } else {
            ++inTurn;
        }
    }
    turn.push_back(inTurn);
    const int perTurn = int(GaugeWidget::GAUGES_PER_TURN);
    EXPECT_EQ(turn, (std::vector<int> { perTurn, perTurn, count - 2 * perTurn, 0 }));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(gauges[std::size_t(i)]->displayValue(), QString::number(20 + i) + QLatin1Char('%'));
}

TEST(GaugePass, ItsListenerHearsItDueAndBeginAndWhatItQueuedThenRunsBeforeTheFirstTurn)
{
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* a = new FanGauge(1);
    auto* b = new FanGauge(2);
    row->addWidget(a);
    row->addWidget(b);
    int painted = 0;
    std::vector<QString> order;
    PaintLog log;
    log.onPaint = [&](QObject* o) {
        ++painted;
        order.push_back(o == a ? QStringLiteral("A") : QStringLiteral("B"));
    };
    a->installEventFilter(&log);
    b->installEventFilter(&log);
    window.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return painted >= 2 && !GaugeWidget::repaintPassDue(); }));
    order.clear();

    QObject context;
    std::vector<bool> heard;
    GaugeWidget::setRepaintPassListener([&](bool due) {
        heard.push_back(due);
        if (due)
            return;
        // As the pass begins: a value set now paints in this pass, and a
        // call queued now runs before its first turn.
        b->setValue(33);
        QMetaObject::invokeMethod(
            &context, [&] { order.push_back(QStringLiteral("queued")); }, Qt::QueuedConnection);
    });
    a->setValue(44);
    ASSERT_TRUE(GaugeWidget::repaintPassDue());
    EXPECT_EQ(heard, (std::vector<bool> { true }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return order.size() >= 3; }));
    GaugeWidget::setRepaintPassListener({});
    EXPECT_EQ(heard, (std::vector<bool> { true, false }));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], QStringLiteral("queued"));
    EXPECT_EQ(a->displayValue(), QStringLiteral("44%"));
    EXPECT_EQ(b->displayValue(), QStringLiteral("33%"));
    // Both in the one turn of this pass, no second pass due.
    EXPECT_FALSE(GaugeWidget::repaintPassDue());
}

TEST(GaugePass, RunsAtTheNextTickOfAFixedGridStrictlyAfterItWasAskedFor)
{
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const milliseconds period(GaugeWidget::REPAINT_PERIOD_MS);
    const struct {
        nanoseconds now;
        nanoseconds pass;
    } cases[] = {
        { nanoseconds(0), period },
        { nanoseconds(1), period },
        { period - nanoseconds(1), period },
        // Asked for on a tick: that pass has begun, the next tick is its own.
        { period, 2 * period },
        { 5 * period + period / 2, 6 * period },
        // Far from the clock's origin, as after weeks of uptime.
        { 40'000'000 * period + nanoseconds(7), 40'000'001 * period },
    };
    for (const auto& c : cases)
        EXPECT_EQ(GaugeWidget::nextRepaintPass(c.now, period).count(), nanoseconds(c.pass).count())
            << c.now.count();
}

TEST(GaugePass, AChangedGaugeAsksForThePassOnTheGridTickAfterIt)
{
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* gauge = new FanGauge(1);
    row->addWidget(gauge);
    window.show();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !GaugeWidget::repaintPassDue() && !gauge->repaintPending(); }));

    const std::chrono::nanoseconds period = std::chrono::milliseconds(GaugeWidget::REPAINT_PERIOD_MS);
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    gauge->setValue(gauge->displayValue() == QStringLiteral("41%") ? 42 : 41);
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    ASSERT_TRUE(GaugeWidget::repaintPassDue());
    const std::chrono::nanoseconds at = GaugeWidget::repaintPassAt();
    EXPECT_EQ(at.count() % period.count(), 0);
    EXPECT_GE(at, GaugeWidget::nextRepaintPass(before, period));
    EXPECT_LE(at, GaugeWidget::nextRepaintPass(after, period));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !GaugeWidget::repaintPassDue() && !gauge->repaintPending(); }));
}
