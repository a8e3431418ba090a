#pragma once

// Timed waits of the calling thread as precise as the system allows, for
// the lifetime of the object (a job that paces frames by a sub-millisecond
// separation time). On Linux the thread's timer slack goes down to 1 ns
// (by default every timed wake-up may come up to 50 us late); on Windows
// the system timer runs at 1 ms (timeBeginPeriod) instead of its default
// tick of about 15.6 ms. Made and destroyed on the same thread.
class PreciseWaits {
public:
    PreciseWaits();
    ~PreciseWaits();
    PreciseWaits(const PreciseWaits&) = delete;
    PreciseWaits& operator=(const PreciseWaits&) = delete;

private:
    unsigned long m_previous = 0;
    bool m_set = false;
};
