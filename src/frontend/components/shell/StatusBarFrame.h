#pragma once

// What the status bars that paint their own message share with the way
// QStatusBar paints itself: the room its message gets, left of (or, right
// to left, right of) the one permanent widget, and the panel with that
// widget's frame; and the permanent label whose text changes every second.

#include <QRect>

class QLabel;
class QPaintEvent;
class QString;
class QPainter;
class QStatusBar;
class QWidget;

namespace StatusBarFrame {

// Six pixels in, up to two pixels before `permanent` (when shown), or
// twelve from the far end; never of negative width.
QRect messageRoom(const QStatusBar& bar, const QWidget& permanent);

// The bar's panel, and the frame of `permanent` where `event` needs it.
void paintPanel(QPainter& p, QStatusBar& bar, const QWidget& permanent, const QPaintEvent& event);

// Sets the text of a label that is held at the size its text asks for. A
// label of fixed size lays nothing out when its text changes (Qt's
// updateGeometry does nothing for it), so a new message rate of the same
// width repaints the label alone instead of laying out the whole window
// (which for a QMainWindow also runs an animation for each of its parts).
// A larger text, or a new font or style, refits the label at once; a
// smaller one after ten smaller texts in a row (so that a rate going back
// and forth between 99 and 100 lays out nothing). The text stands at the
// label's end away from the message.
void setFittedText(QLabel& label, const QString& text);

} // namespace StatusBarFrame
