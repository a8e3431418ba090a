#pragma once

// Tells the E-Fan handler's time-out check (efan::views) each time a view
// that shows time-out states is shown: the next check restates every level.

class QWidget;

void watchEFanView(QWidget* view);
