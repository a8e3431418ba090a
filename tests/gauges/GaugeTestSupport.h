#pragma once

// Helpers of the gauge tests: build a gauge of a named kind, wait for a
// gauge's repaint pass, render a widget offscreen, read pixels along a
// direction of the dial.

#include "TestSupport.h"
#include "gauges/GaugeWidget.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cmath>
#include <memory>

namespace gaugetest {

enum class Kind { Percent, Fan, Mph, Rpm, Air, Coolant };

inline std::unique_ptr<GaugeWidget> make(Kind kind)
{
    switch (kind) {
    case Kind::Percent:
        return std::make_unique<GaugeWidget>();
    case Kind::Fan:
        return std::make_unique<FanGauge>(1);
    case Kind::Mph:
        return std::make_unique<MphGauge>();
    case Kind::Rpm:
        return std::make_unique<RpmGauge>();
    case Kind::Air:
        return std::make_unique<AirGauge>();
    case Kind::Coolant:
        return std::make_unique<CoolantGauge>();
    }
    return nullptr;
}

// Runs the event loop until no pass is due and one has taken `gauge`'s
// request (the pass paints a gauge as it takes it), then delivers what was
// posted until then: the pass's further turns and any update requested
// meanwhile. A paint that the pass, or what it set off, gives the gauge has
// then arrived.
inline bool waitForRepaintPass(const GaugeWidget& gauge)
{
    if (!testsupport::waitUntil([&] { return !GaugeWidget::repaintPassDue() && !gauge.repaintPending(); }))
        return false;
    QCoreApplication::sendPostedEvents();
    return true;
}

// The widget as it paints itself, on an opaque white background.
inline QImage render(QWidget& w)
{
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    w.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.end();
    return image;
}

// The point at `radius` px from the centre, `degrees` clockwise from 9 o'clock.
inline QPoint dialPoint(const QImage& image, double degrees, double radius)
{
    const double rad = degrees * M_PI / 180.0;
    const double cx = image.width() / 2.0;
    const double cy = image.height() / 2.0;
    return QPoint(
        int(std::lround(cx - radius * std::cos(rad))), int(std::lround(cy - radius * std::sin(rad))));
}

// Darkness (255 - the lowest grey level) of the 3 × 3 pixels around p.
inline int darkness(const QImage& image, QPoint p)
{
    int lowest = 255;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            const QPoint q(p.x() + dx, p.y() + dy);
            if (image.rect().contains(q))
                lowest = std::min(lowest, qGray(image.pixel(q)));
        }
    return 255 - lowest;
}

} // namespace gaugetest
