// What a gauge repaints: a changed value repaints only its needle and value
// text, from the cached face, and the screen then holds the same pixels as
// a full render of the window with the face drawn afresh; a value or state that changes nothing on
// screen paints nothing; gauges nobody sees (covered, or a hidden window's)
// get no paint while values stream.

#include "TestSupport.h"
#include "gauges/GaugeWidget.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// The paint events of one widget, with their regions.
struct Paints : QObject {
    explicit Paints(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
    std::vector<QRegion> regions;
};

// A gauge in a titled box in a window of its own, shown and painted once.
struct Shown {
    explicit Shown(std::unique_ptr<GaugeWidget> g, int edge = 150)
        : gauge(g.release())
    {
        auto* outer = new QHBoxLayout(&window);
        auto* box = new QGroupBox(QStringLiteral("Fans"));
        auto* inner = new QHBoxLayout(box);
        inner->addWidget(gauge);
        outer->addWidget(box);
        gauge->resizeGauge(edge);
        paints = std::make_unique<Paints>(gauge);
        window.show();
        EXPECT_TRUE(testsupport::waitUntil([&] { return !paints->regions.empty(); }));
    }
    // The window as the screen shows it, the gauge's square cut out.
    QImage onScreen() const
    {
        const QPixmap shot = window.windowHandle()->screen()->grabWindow(window.winId());
        return shot.toImage().copy(QRect(gauge->mapTo(&window, QPoint()), gauge->size()));
    }
    // The same square of a full render of the window; by default with
    // every part of the dial drawn afresh, the cached face unused.
    QImage fullRender(bool cachedFace = false)
    {
        GaugeWidget::setFaceCacheEnabled(cachedFace);
        const QImage image
            = window.grab().toImage().copy(QRect(gauge->mapTo(&window, QPoint()), gauge->size()));
        GaugeWidget::setFaceCacheEnabled(true);
        return image;
    }
    // Waits for the paint that a change asked for.
    bool painted()
    {
        const std::size_t before = paints->regions.size();
        return testsupport::waitUntil([&] { return paints->regions.size() > before; });
    }
    QWidget window;
    GaugeWidget* gauge;
    std::unique_ptr<Paints> paints;
};

QImage same(const QImage& i)
{
    return i.convertToFormat(QImage::Format_RGB32);
}

// The pixels in which two pictures of one size differ.
QRegion differences(const QImage& a, const QImage& b)
{
    QRegion out;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                out += QRect(x, y, 1, 1);
        }
    }
    return out;
}

TEST(GaugeRegion, AChangedValueRepaintsOnlyItsNeedleAndTextFromTheFace)
{
    // The two design ends and an edge of fractional scale.
    for (int edge : { 150, 173, 200 }) {
        Shown s(std::make_unique<FanGauge>(3), edge);
        s.gauge->setValue(20);
        ASSERT_TRUE(s.painted());
        for (double value : { 65.0, 3.0, 100.0, 41.0 }) {
            SCOPED_TRACE(QStringLiteral("edge %1, value %2").arg(edge).arg(value).toStdString());
            const double oldAngle = s.gauge->needleAngle();
            const QString oldText = s.gauge->displayValue();
            s.gauge->setValue(value);
            // Asked for: the old and new needle and value text, nothing else.
            const QRegion wanted = QRegion(s.gauge->needleRect(oldAngle))
                + s.gauge->needleRect(s.gauge->needleAngle()) + s.gauge->valueTextRect(oldText)
                + s.gauge->valueTextRect(s.gauge->displayValue());
            EXPECT_TRUE(s.gauge->repaintPending());
            EXPECT_EQ(s.gauge->pendingRegion() - wanted, QRegion());
            ASSERT_TRUE(s.painted());
            const QRegion got = s.paints->regions.back();
            EXPECT_EQ(got - wanted, QRegion());
            const QRect bound = got.boundingRect();
            EXPECT_LT(bound.width() * bound.height(), edge * edge * 3 / 4);
            // The screen shows what a full render of the window shows: at
            // the design ends the same pixels as the face drawn afresh; at
            // a fractional scale, where an edge of a tick mark may blend a
            // level apart on a pixmap, the same as any full paint.
            EXPECT_EQ(same(s.onScreen()), same(s.fullRender(edge == 173)));
        }
    }
}

TEST(GaugeRegion, TheScreenMatchesAFullRenderAfterEveryKindOfChange)
{
    struct Step {
        const char* what;
        bool error;
        double value;
    };
    const Step steps[] = {
        { "a value", false, 1200 },
        { "a larger one", false, 3500 },
        { "beyond the dial", false, 9000 },
        { "time-out", true, ERR_TIMEOUT },
        { "a value under the overlay", false, 800 },
        { "back to normal", true, ERR_NONE },
        { "fan failure", true, ERR_FAN_FAIL },
        { "a value in fan failure", false, 2500 },
        { "normal again", true, ERR_NONE },
        { "a small step", false, 2501.5 },
    };
    for (int edge : { 150, 200 }) {
        Shown s(std::make_unique<RpmGauge>(), edge);
        for (const Step& step : steps) {
            SCOPED_TRACE(QStringLiteral("edge %1: %2").arg(edge).arg(QLatin1String(step.what)).toStdString());
            if (step.error)
                s.gauge->setError(int(step.value));
            else
                s.gauge->setValue(step.value);
            if (s.gauge->repaintPending()) {
                ASSERT_TRUE(s.painted());
            }
            EXPECT_EQ(same(s.onScreen()), same(s.fullRender()));
        }
    }
}

TEST(GaugeRegion, WhatChangesNothingOnScreenPaintsNothing)
{
    Shown s(std::make_unique<FanGauge>(1));
    s.gauge->setValue(40);
    ASSERT_TRUE(s.painted());
    struct Case {
        const char* what;
        std::function<void(GaugeWidget&)> change;
    };
    const Case cases[] = {
        { "the same value", [](GaugeWidget& g) { g.setValue(40); } },
        { "the same state", [](GaugeWidget& g) { g.setError(ERR_NONE); } },
        { "a code without a look", [](GaugeWidget& g) { g.setError(7); } },
        { "a units change of a percent gauge", [](GaugeWidget& g) { g.setUnits(METRIC); } },
    };
    for (const Case& c : cases) {
        c.change(*s.gauge);
        EXPECT_FALSE(s.gauge->repaintPending()) << c.what;
    }
    // Under the time-out overlay neither needle nor value shows.
    s.gauge->setError(ERR_TIMEOUT);
    ASSERT_TRUE(s.painted());
    s.gauge->setValue(80);
    EXPECT_FALSE(s.gauge->repaintPending());
    EXPECT_EQ(s.gauge->displayValue(), QStringLiteral("80%"));
    // The state's end repaints the whole dial, with the value taken meanwhile.
    s.gauge->setError(ERR_NONE);
    ASSERT_TRUE(s.painted());
    EXPECT_EQ(s.paints->regions.back().boundingRect(), s.gauge->rect());
    EXPECT_EQ(same(s.onScreen()), same(s.fullRender()));
}

TEST(GaugeRegion, ANeedleMetASecondTimeIsDrawnOverTheFaceOnceAndThenTakenFromThere)
{
    for (int edge : { 150, 200 }) {
        SCOPED_TRACE(edge);
        Shown a(std::make_unique<FanGauge>(1), edge);
        Shown b(std::make_unique<FanGauge>(2), edge);
        // Values no gauge of the process showed before (the pictures are
        // kept for the process, a repeated run included).
        static int fresh = 0;
        const double value = 37 + 0.125 * fresh++;
        const double other = 60 + 0.125 * fresh++;
        const int kept = GaugeWidget::needleSpritesKept();
        // Met once: drawn straight, no picture kept.
        a.gauge->setValue(value);
        ASSERT_TRUE(a.painted());
        EXPECT_EQ(GaugeWidget::needleSpritesKept(), kept);
        EXPECT_EQ(same(a.onScreen()), same(a.fullRender()));
        // A gauge alike at the same value: the second time, its picture.
        b.gauge->setValue(value);
        ASSERT_TRUE(b.painted());
        EXPECT_EQ(GaugeWidget::needleSpritesKept(), kept + 1);
        EXPECT_EQ(same(b.onScreen()), same(b.fullRender()));
        // A value met once and a needle back where it was: nothing drawn
        // into a picture again.
        a.gauge->setValue(other);
        ASSERT_TRUE(a.painted());
        a.gauge->setValue(value);
        ASSERT_TRUE(a.painted());
        EXPECT_EQ(GaugeWidget::needleSpritesKept(), kept + 1);
        EXPECT_EQ(same(a.onScreen()), same(a.fullRender()));
    }
}

TEST(GaugeRegion, APictureOfANeedleAndItsTextShowsThePixelsOfDrawingThem)
{
    // Values whose needle lies clear of the text, reaches it (the hub
    // always comes near) and crosses it; each met a second time, so that
    // its paint takes the picture made then.
    for (int edge : { 150, 173, 200 }) {
        Shown s(std::make_unique<FanGauge>(5), edge);
        for (double value : { 12.0, 71.0, 100.0 }) {
            SCOPED_TRACE(QStringLiteral("edge %1, value %2").arg(edge).arg(value).toStdString());
            for (double v : { value, value - 1, value, value - 1 }) {
                s.gauge->setValue(v);
                ASSERT_TRUE(s.painted());
            }
            const int kept = GaugeWidget::needleSpritesKept();
            s.gauge->setValue(value);
            ASSERT_TRUE(s.painted());
            EXPECT_EQ(GaugeWidget::needleSpritesKept(), kept);
            EXPECT_EQ(same(s.onScreen()), same(s.fullRender(edge == 173)));
        }
    }
}

TEST(GaugeRegion, ThePaintsSkipOnlyTextsAndNeedlesThatLieOutsideThem)
{
    // What the title, the value text and the needle put on the dial lies
    // in the rectangles the paint tests before drawing them.
    for (int edge : { 150, 173, 200 }) {
        SCOPED_TRACE(edge);
        Shown one(std::make_unique<FanGauge>(1), edge);
        Shown other(std::make_unique<FanGauge>(88), edge);
        const QImage before = same(other.fullRender());
        const QRegion titles = differences(same(one.fullRender()), before);
        EXPECT_FALSE(titles.isEmpty());
        EXPECT_EQ(titles - (QRegion(one.gauge->titleTextRect()) + other.gauge->titleTextRect()), QRegion());
        other.gauge->setValue(100);
        ASSERT_TRUE(other.painted());
        const QRegion differs = differences(before, same(other.fullRender()));
        EXPECT_FALSE(differs.isEmpty());
        const QRegion drawn = QRegion(other.gauge->needleRect(other.gauge->needleAngle()))
            + other.gauge->needleRect(270) + other.gauge->valueTextRect(other.gauge->displayValue());
        EXPECT_EQ(differs - drawn, QRegion());
    }
}

TEST(GaugeRegion, ManyValuesBeforeOnePassRepaintEveryPlaceTheyAskedFor)
{
    // More needle and text places than a gauge keeps as they are: the
    // pass still repaints each of them, and nothing else.
    Shown s(std::make_unique<FanGauge>(4));
    s.gauge->setValue(50);
    ASSERT_TRUE(s.painted());
    QRegion wanted;
    for (double value : { 5.0, 95.0, 20.0, 80.0, 35.0, 65.0, 10.0, 90.0, 45.0, 55.0, 0.0, 100.0 }) {
        wanted += s.gauge->needleRect(s.gauge->needleAngle());
        wanted += s.gauge->valueTextRect(s.gauge->displayValue());
        s.gauge->setValue(value);
        wanted += s.gauge->needleRect(s.gauge->needleAngle());
        wanted += s.gauge->valueTextRect(s.gauge->displayValue());
    }
    EXPECT_TRUE(s.gauge->repaintPending());
    EXPECT_EQ(s.gauge->pendingRegion() ^ wanted, QRegion());
    ASSERT_TRUE(s.painted());
    EXPECT_EQ(s.paints->regions.back() ^ wanted, QRegion());
    EXPECT_EQ(same(s.onScreen()), same(s.fullRender()));
}

TEST(GaugeRegion, AGaugeCoveredFromAboveAnyAncestorGetsNoPaintAndOneUncoveredDoes)
{
    // Opaque widgets above the gauge, above its box, and beside it or over
    // a part of it, as a page's other windows and widgets lie.
    struct Case {
        const char* what;
        bool overBox; // a sibling of the box, else of the gauge
        QRect (*place)(const QRect& gauge);
        bool paints;
    };
    const Case cases[] = {
        { "over the gauge's box", true, [](const QRect& g) { return g.adjusted(-20, -20, 20, 20); }, false },
        { "over a corner of the gauge", false,
            [](const QRect& g) { return QRect(g.topLeft(), QSize(30, 30)); }, true },
        { "beside the gauge", false, [](const QRect& g) { return g.translated(g.width() + 2, 0); }, true },
        { "over the gauge within its box", false, [](const QRect& g) { return g; }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shown s(std::make_unique<FanGauge>(1));
        QWidget* box = s.gauge->parentWidget();
        QWidget* parent = c.overBox ? box->parentWidget() : box;
        const QRect gaugeThere = QRect(s.gauge->mapTo(parent, QPoint()), s.gauge->size());
        auto* cover = new QWidget(parent);
        cover->setAutoFillBackground(true);
        cover->setGeometry(c.place(gaugeThere));
        cover->show();
        cover->raise();
        QCoreApplication::processEvents();
        const std::size_t before = s.paints->regions.size();
        Shown beside(std::make_unique<FanGauge>(2));
        for (int v = 1; v <= 5; ++v) {
            s.gauge->setValue(10 * v);
            beside.gauge->setValue(10 * v);
            ASSERT_TRUE(beside.painted());
        }
        EXPECT_EQ(s.paints->regions.size() > before, c.paints);
        EXPECT_FALSE(s.gauge->repaintPending());
        // Uncovered, it shows the last value: a cover over any of it gives
        // it a paint as it goes.
        const bool overGauge = cover->geometry().intersects(gaugeThere);
        cover->hide();
        if (overGauge) {
            ASSERT_TRUE(s.painted());
        }
        EXPECT_EQ(s.gauge->displayValue(), QStringLiteral("50%"));
        EXPECT_EQ(same(s.onScreen()), same(s.fullRender()));
    }
}

TEST(GaugeRegion, AHiddenWindowsGaugesGetNoPaintWhileValuesStream)
{
    Shown shown(std::make_unique<FanGauge>(1));
    QWidget hiddenWindow;
    auto* row = new QHBoxLayout(&hiddenWindow);
    auto* hidden = new FanGauge(2);
    row->addWidget(hidden);
    Paints hiddenPaints(hidden);
    for (int v = 1; v <= 5; ++v) {
        shown.gauge->setValue(10 * v);
        hidden->setValue(10 * v);
        ASSERT_TRUE(shown.painted());
    }
    EXPECT_TRUE(hiddenPaints.regions.empty());
    EXPECT_FALSE(hidden->repaintPending());
    EXPECT_EQ(hidden->displayValue(), QStringLiteral("50%"));
    // Shown, it paints in full with the last value.
    hiddenWindow.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !hiddenPaints.regions.empty(); }));
    EXPECT_EQ(hiddenPaints.regions.front().boundingRect(), hidden->rect());
}

} // namespace
