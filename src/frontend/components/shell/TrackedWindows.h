#pragma once

// The windows whose closing decides whether the landing page comes back or
// the program ends: the main window and every tool window, counted by
// identity. A window is counted as open while it exists and is visible; it
// leaves the list when it is destroyed. GUI thread only.

#include <QList>

class QWidget;

namespace TrackedWindows {

// Counts `window` from now on (adding it twice changes nothing).
void add(QWidget* window);

// The tracked windows that still exist.
QList<QWidget*> all();

// The tracked windows that exist and are visible (a minimised window is visible).
QList<QWidget*> open();

} // namespace TrackedWindows
