#include "PreciseWaits.h"

#ifdef _WIN32
#include <windows.h>

#include <timeapi.h>

PreciseWaits::PreciseWaits()
    : m_set(timeBeginPeriod(1) == TIMERR_NOERROR)
{
}

PreciseWaits::~PreciseWaits()
{
    if (m_set)
        timeEndPeriod(1);
}
#else
#include <sys/prctl.h>

PreciseWaits::PreciseWaits()
{
#ifdef PR_SET_TIMERSLACK
    const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (previous > 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) {
        m_previous = static_cast<unsigned long>(previous);
        m_set = true;
    }
#endif
}

PreciseWaits::~PreciseWaits()
{
#ifdef PR_SET_TIMERSLACK
    if (m_set)
        prctl(PR_SET_TIMERSLACK, m_previous, 0, 0, 0);
#endif
}
#endif
