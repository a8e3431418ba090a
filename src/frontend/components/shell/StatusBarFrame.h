#pragma once

// What the status bars that paint their own message share with the way
// QStatusBar paints itself: the room its message gets, left of (or, right
// to left, right of) the one permanent widget, and the panel with that
// widget's frame.

#include <QRect>

class QPaintEvent;
class QPainter;
class QStatusBar;
class QWidget;

namespace StatusBarFrame {

// Six pixels in, up to two pixels before `permanent` (when shown), or
// twelve from the far end; never of negative width.
QRect messageRoom(const QStatusBar& bar, const QWidget& permanent);

// The bar's panel, and the frame of `permanent` where `event` needs it.
void paintPanel(QPainter& p, QStatusBar& bar, const QWidget& permanent, const QPaintEvent& event);

} // namespace StatusBarFrame
