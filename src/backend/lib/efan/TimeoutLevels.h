#pragma once

// What the E-Fan handler's time-out check emits: the events whose value
// changed since the last check, or that the last check did not have (a
// source gone silent since). An unchanged level is not sent again every
// 0.1 s: every gauge keeps the state it was last given, and each decoded
// value refreshes its own source's stamp, so a silent source cannot be
// overwritten without the check seeing it alive.
//
// A view that shows time-out states (the E-Fan page, the ECP/MCP window,
// the rooftop window) tells when it is shown; the next check then states
// every level again, so what it shows is current whatever it missed.

#include "efan/EFanCommands.h"

#include <QtGlobal>

#include <array>
#include <functional>
#include <vector>

namespace efan {

namespace views {
// A view that shows time-out states was shown (any thread).
void shown();
// How many times one was, since the start.
quint64 shows();
// Calls `listener` on the showing thread after every show, until
// unlisten(id) returns; the id to give it.
int listen(std::function<void()> listener);
void unlisten(int id);
} // namespace views

class TimeoutLevels {
public:
    // The events of one check to emit: all of them when `restate`, else
    // those that differ from the last check's.
    std::vector<TimeoutEvent> select(const std::vector<TimeoutEvent>& events, bool restate);
    // The same, restating after a view was shown since the last call.
    std::vector<TimeoutEvent> select(const std::vector<TimeoutEvent>& events);

private:
    static constexpr int kSignals = int(TimeoutSignal::MCP_75FF5A_Error) + 1;
    struct Last {
        bool present = false;
        int value = 0;
    };
    std::array<Last, kSignals> m_last {};
    quint64 m_shows = 0;
};

} // namespace efan
