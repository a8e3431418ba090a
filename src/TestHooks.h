#pragma once

// Switches for the program's process tests, read from the environment once
// the first window is shown (the grace, at start-up). Each is logged at
// WARNING when it acts. None is set in normal use.
//
//   TARVIK_EXIT_AFTER_START=1     quits through File > Exit (code 0) once the
//                                 first window is shown; failure message
//                                 boxes close themselves (an unattended run).
//   TARVIK_CAPTURE_AFTER_START=1  starts a CAN capture once the first window
//                                 is shown.
//   TARVIK_RESTART_AFTER_START=1  restarts once the first window is shown;
//                                 the new instance starts without this switch.
//   TARVIK_LOSE_DISPLAY_AFTER_START=1  calls exit(1) from the event loop once
//                                 the first window is shown, as Qt's display
//                                 connection does when the display goes away.
//   TARVIK_INSTANCE_GRACE_MS=N    waits up to N ms (N > 0) for a running
//                                 instance to quit before it is terminated,
//                                 in place of the usual grace: a test of the
//                                 clean quit on a loaded host.

#include <chrono>

class Application;

namespace TestHooks {

// TARVIK_EXIT_AFTER_START is set: nobody answers message boxes.
bool unattended();

// The time a new instance gives a running one to quit: `standard`, or the
// one TARVIK_INSTANCE_GRACE_MS sets.
std::chrono::milliseconds instanceGrace(std::chrono::milliseconds standard);

// Carries out the switches that are set, in the order capture, restart,
// exit, when the event loop runs.
void applyAfterStart(Application& app);

} // namespace TestHooks
