#pragma once

// The start-up's steps before the application object exists.

#include <QString>

namespace Startup {

// Builds the bus side (`backend()`): the DM1 fault metadata, the main CAN
// client, the generator's CAN client, the connection state machine and the
// capture, in this order. Each connects its hub slots as it is built, so
// KillThreads reaches the main client before the generator's and before
// the connection loop. Returns false with the reason in `error`.
bool loadWindowModules(QString* error);

// Installs the tool windows the landing tiles and the View menu open.
void installToolWindows();

} // namespace Startup
