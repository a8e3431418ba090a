#pragma once

// Seconds on a monotonic clock, for elapsed time (time-outs, silence,
// inactivity, watchdogs). The origin is arbitrary: only differences mean
// anything. Wall-clock time is for time stamps shown or written, never here.
//
// Tests can freeze the clock and move it by hand; every reader in the
// process then sees the test time. Safe to read from any thread.

#include <QtGlobal>

namespace MonotonicClock {

// The current time in seconds.
double now();

// Test control: from now on `now()` returns `seconds` until the clock is
// moved or released.
void setManual(double seconds);
// Moves a manual clock by `seconds` (no effect while the clock is not manual).
void advance(double seconds);
// Back to the steady system clock.
void useSystem();
bool isManual();

// Freezes the clock at `seconds` for the lifetime of the object.
class ScopedManual {
public:
    explicit ScopedManual(double seconds) { setManual(seconds); }
    ~ScopedManual() { useSystem(); }
    ScopedManual(const ScopedManual&) = delete;
    ScopedManual& operator=(const ScopedManual&) = delete;
};

} // namespace MonotonicClock
