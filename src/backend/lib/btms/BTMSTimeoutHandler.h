#pragma once

// The BTMS message watchdog: notes on the receive thread which status
// messages arrive and, every TIMEOUT_PERIOD while the BTMS page is current,
// sends the no-value marker on the real-valued signals of every message
// group not received during the period. Integer-valued status signals
// cannot carry the marker: their displays keep their last value.
//
// Periods are measured on MonotonicClock. A period starts when the BTMS
// page becomes current, whichever way it became current (View menu, tile,
// the switch after discovery, the saved page at start); while another page
// is current nothing is blanked. The page is looked at by a poll timer on
// the GUI thread, which also runs the check once a period has passed.

#include "btms/BTMSDecoding.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class CANClientHelper;

// One watched message group: its PGNs and the signals it blanks, in order.
struct BtmsWatchdogGroup {
    const char* name;
    std::vector<quint32> pgns;
    std::vector<BtmsSignal> hubSignals;
    // Watched only while the bus maker's variant is detected.
    bool quandraOnly = false;
};

// The eleven groups: messages 1 to 9, then the bus maker's pair.
const std::vector<BtmsWatchdogGroup>& btmsWatchdogGroups();
// The group whose PGNs hold `pgn` (0-based); -1 for none.
int btmsWatchdogGroupOf(quint32 pgn);

class BTMSTimeoutHandler : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds TIMEOUT_PERIOD { 3000 };
    static constexpr int GROUP_COUNT = 11;

    // Registers the receive marks on `client` (every BTMS and bus-maker
    // PGN, from the BTMS sources) and starts the poll timer.
    explicit BTMSTimeoutHandler(CANClientHelper& client, QObject* parent = nullptr,
        std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250));
    ~BTMSTimeoutHandler() override;

    // Receive thread: marks the group of the message's PGN as received.
    void msgReceived(const J1939Message& message);
    // One check: every group's mark is taken and cleared; each group not
    // received since the previous check is blanked.
    void checkTimeout();
    // Sends the marker on the real-valued signals of one group (0-based);
    // the bus maker's groups only while that variant is detected.
    void triggerTimeout(int group);

    // One poll of the timer: starts a period when the BTMS page has become
    // current, runs the check once a period has passed, and does nothing
    // while another page is current.
    void poll();

    // Whether a check period runs (the BTMS page is current).
    bool isWatching() const { return watching; }
    // Polls so far.
    quint64 pollCount() const { return polls; }

private:
    struct Marks {
        std::array<std::atomic<bool>, GROUP_COUNT> received {};
        std::atomic<bool> alive { true };
    };
    static void mark(Marks& m, const J1939Message& message);

    std::shared_ptr<Marks> marks;
    QTimer timer;
    bool watching = false;
    quint64 polls = 0;
    double periodStart = 0;
};
