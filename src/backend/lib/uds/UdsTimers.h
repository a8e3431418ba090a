#pragma once

// The timers of the UDS conversations, named once: the ISO 15765-2 network
// layer and ISO 14229-2 session timers, and the reply waits and pauses of
// each tool. The tools' Timing structures take their defaults from here;
// tests pass shorter ones.

#include <chrono>

namespace UdsTimers {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// ISO 15765-2: N_As / N_Ar, transmission of a frame by the sender / the
// receiver; N_Bs, the sender's wait for a flow control; N_Cr, the
// receiver's wait for the next consecutive frame.
inline constexpr milliseconds N_As { 1000 };
inline constexpr milliseconds N_Ar { 1000 };
inline constexpr milliseconds N_Bs { 1000 };
inline constexpr milliseconds N_Cr { 1000 };

// The last stretch of a paced wait (UdsTimer::pacing(): the separation
// time before a consecutive frame) spent polling the clock instead of
// sleeping, beyond how late the thread's recent sleeps ended (LateWakes): a
// sleeping thread wakes some tens of microseconds late at best, several per
// cent of a 1 ms separation time, and up to a timer tick late where the
// timer is coarse.
inline constexpr microseconds PACING_POLL { 100 };

// ISO 14229-2: P2, the server's time to its first reply; P2*, its time to
// the final reply after a response pending (0x78).
inline constexpr milliseconds P2 { 50 };
inline constexpr milliseconds P2_STAR { 5000 };

// Calibratable parameters (lines, initial read, ECU reset).
namespace Parameters {
inline constexpr milliseconds READ_TIMEOUT { 350 }; // UDS_READ_TIMEOUT
inline constexpr milliseconds WRITE_TIMEOUT { 250 }; // UDS_WRITE_TIMEOUT
inline constexpr milliseconds TEXT_READ_TIMEOUT { 450 }; // UDS_DM19_RESPONDING_TIMEOUT
// Between the targets of a read, and before the text read's flow control.
inline constexpr milliseconds READ_SLEEP { 18 }; // UDS_READ_SLEEP
// After each target's write request.
inline constexpr microseconds WRITE_SLEEP { 1500 }; // UDS_WRITE_SLEEP
// After a first frame that came after the flow control: the wait for a
// consecutive frame before the flow control goes once more.
inline constexpr milliseconds FLOW_CONTROL_GRACE { 30 }; // UDS_DM19_SLEEP
// The initial read of the whole master list.
inline constexpr milliseconds INITIAL_PROCESS_TIMEOUT { 8000 };
} // namespace Parameters

// Run-time and duty-cycle reports.
namespace Histograms {
inline constexpr milliseconds READ_SLEEP { 20 }; // before the read's flow control
inline constexpr milliseconds WRITE_SLEEP { 5 }; // after each frame of a reset
inline constexpr milliseconds RESPOND_TIMEOUT { 2000 };
inline constexpr milliseconds PENDING_TIMEOUT = P2_STAR; // after a response pending
inline constexpr milliseconds FLOW_CONTROL_GRACE { 50 };
} // namespace Histograms

// Controller flashing.
namespace Flashing {
inline constexpr milliseconds TIME_BETWEEN_GUI_UPDATE { 50 }; // at the start of each step
// After each positive TransferData reply, before the Tester Present that
// releases the next request: the controller may need the time to write.
inline constexpr milliseconds PAUSE_AFTER_TRANSFER { 50 };
inline constexpr double TIMEOUT_SECONDS = 60; // without a frame taken by the adapter
inline constexpr milliseconds CHECK_TIMEOUT_FREQ { 5000 }; // the watchdog's period
// A frame refused with a full transmit queue goes again after this, for
// at most TX_QUEUE_LIMIT.
inline constexpr milliseconds TX_QUEUE_SLEEP { 10 };
inline constexpr milliseconds TX_QUEUE_LIMIT { 1000 };
} // namespace Flashing

// The Security Access login and its keep-alive.
namespace Login {
inline constexpr milliseconds TEST_PRESENT_SLEEP { 2000 }; // between keep-alive passes
// After the seed request, after its flow control, after the key's first frame.
inline constexpr milliseconds PAUSE_BETWEEN_SA { 50 };
inline constexpr milliseconds TP_BEFORE_SA_PASS { 500 }; // between the passes before Security Access
// Stage watchdog periods; each stage times out after WATCHDOG_CHECKS of them.
inline constexpr milliseconds TESTER_PRESENT_PERIOD { 1500 };
inline constexpr milliseconds SESSION_CONTROL_PERIOD { 2000 };
inline constexpr milliseconds TP_BEFORE_SA_PERIOD { 1000 };
inline constexpr milliseconds SECURITY_ACCESS_PERIOD { 2000 };
inline constexpr int WATCHDOG_CHECKS = 3;
} // namespace Login

} // namespace UdsTimers
