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
