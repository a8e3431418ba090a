// The BTMS message watchdog on a clock the test moves: its groups, the
// receive marks from the router, the check that blanks only silent groups'
// real-valued signals, and the page gate (a period runs only while the
// BTMS page is current, whichever way it became current).

#include "BtmsHubRecorder.h"
#include "MonotonicClock.h"
#include "TestSupport.h"
#include "btms/BTMSTimeoutHandler.h"
#include "bus/CANClientHelper.h"
#include "core/GlobalVariables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace std::chrono_literals;

namespace {

using S = BtmsSignal;

// The real-valued signals of groups 1 to 9 (0-based `groups`), in order.
std::vector<BtmsSignal> realSignalsOf(const std::set<int>& groups)
{
    std::vector<BtmsSignal> out;
    for (int g : groups)
        for (BtmsSignal s : btmsWatchdogGroups()[std::size_t(g)].hubSignals)
            if (isRealBtmsSignal(s))
                out.push_back(s);
    return out;
}

std::set<int> allBut(std::set<int> received, int groups = 9)
{
    std::set<int> out;
    for (int g = 0; g < groups; ++g)
        if (!received.count(g))
            out.insert(g);
    return out;
}

J1939Message frame(quint32 pgn, quint8 source = 0xBC)
{
    const quint8 destination = J1939Message::isPdu1(pgn) ? quint8(pgn & 0xFF) : quint8(0xFF);
    return J1939Message(pgn, 6, source, destination, QByteArray(8, char(0)));
}

// A watchdog whose timer never fires by itself: the test polls.
struct Rig {
    Rig() { View::setPage(QStringLiteral("efan")); }
    MonotonicClock::ScopedManual clock { 500.0 };
    CANClientHelper client;
    BTMSTimeoutHandler watchdog { client, nullptr, std::chrono::hours(1) };
    BtmsHubRecorder hub;
};

TEST(BTMSWatchdog, GroupsCoverEveryPgnOnce)
{
    const auto& groups = btmsWatchdogGroups();
    ASSERT_EQ(int(groups.size()), BTMSTimeoutHandler::GROUP_COUNT);
    std::set<quint32> seen;
    for (int g = 0; g < BTMSTimeoutHandler::GROUP_COUNT; ++g) {
        for (quint32 pgn : groups[std::size_t(g)].pgns) {
            EXPECT_TRUE(seen.insert(pgn).second) << std::hex << pgn;
            EXPECT_EQ(btmsWatchdogGroupOf(pgn), g) << std::hex << pgn;
        }
        EXPECT_EQ(groups[std::size_t(g)].quandraOnly, g >= 9);
    }
    EXPECT_EQ(seen.size(), ALL_BTMS_PGNS().size() + 2);
    // The variant PGNs count for messages 3, 4 and 5.
    EXPECT_EQ(btmsWatchdogGroupOf(0xFF21), 2);
    EXPECT_EQ(btmsWatchdogGroupOf(0xFF22), 3);
    EXPECT_EQ(btmsWatchdogGroupOf(0xFF23), 4);
    EXPECT_EQ(btmsWatchdogGroupOf(0xFECA), -1);
}

TEST(BTMSWatchdog, CheckBlanksOnlyTheRealSignalsOfSilentGroups)
{
    Rig rig;
    struct Case {
        const char* name;
        std::vector<J1939Message> received;
        std::set<int> silent;
    };
    const Case cases[] = {
        { "nothing received", {}, allBut({}) },
        { "every message",
            { frame(0xB5FF), frame(0xB6FF), frame(0xB7FF), frame(0xB8FF), frame(0xB9FF), frame(0xBAFF),
                frame(0xBBFF), frame(0xBCFF), frame(0xBDFF) },
            {} },
        { "message 3 silent",
            { frame(0xFF1F), frame(0xB502), frame(0xFF22), frame(0xFF23), frame(0xBA00), frame(0xB507),
                frame(0xBC00), frame(0xBD00) },
            { 2 } },
        { "Brakka 0xFF23 keeps message 5, not message 7", { frame(0xFF23, 0x19) }, allBut({ 4 }) },
        { "frames from other senders do not count", { frame(0xB5FF, 0x4E), frame(0xB6FF, 0x00) },
            allBut({}) },
        { "the bus maker's pair counts from any BTMS source", { frame(0xFFCC, 0xBC), frame(0xFFCD, 0xFE) },
            allBut({}) },
    };
    for (const Case& c : cases) {
        for (const J1939Message& m : c.received)
            rig.client.callRouter(m, false);
        const std::size_t from = rig.hub.emissions.size();
        rig.watchdog.checkTimeout();
        // The watchdog emits on this (the GUI) thread: the record is complete.
        EXPECT_EQ(rig.hub.markedSince(from), realSignalsOf(c.silent)) << c.name;
        EXPECT_TRUE(rig.hub.valuedSince(from).empty()) << c.name;
    }
    // Marks are taken by the check: the next check finds every group silent.
    const std::size_t from = rig.hub.emissions.size();
    rig.watchdog.checkTimeout();
    EXPECT_EQ(rig.hub.markedSince(from), realSignalsOf(allBut({})));
    // Integer status signals never carry the marker.
    for (BtmsSignal s : rig.hub.markedSince(0))
        EXPECT_TRUE(isRealBtmsSignal(s)) << btmsSignalName(s);
}

TEST(BTMSWatchdog, RunsOnlyWhileTheBtmsPageIsCurrent)
{
    Rig rig;
    // Another page: the clock moves, nothing is blanked.
    rig.watchdog.poll();
    MonotonicClock::advance(10);
    rig.watchdog.poll();
    EXPECT_FALSE(rig.watchdog.isWatching());
    EXPECT_TRUE(rig.hub.emissions.empty());

    // The BTMS page, set the way a tile sets it: a period starts; a
    // silence shorter than one period is not noticed.
    View::setPage(QStringLiteral("btms"));
    rig.client.callRouter(frame(0xB5FF), false);
    rig.watchdog.poll();
    EXPECT_TRUE(rig.watchdog.isWatching());
    MonotonicClock::advance(2.9);
    rig.watchdog.poll();
    EXPECT_TRUE(rig.hub.emissions.empty());
    // A message that came before the page was current does not count.
    MonotonicClock::advance(0.2);
    rig.watchdog.poll();
    EXPECT_EQ(rig.hub.markedSince(0), realSignalsOf(allBut({})));

    // The next period: message 3 stops, the others come.
    std::size_t from = rig.hub.emissions.size();
    for (quint32 pgn : { 0xB5FF, 0xB6FF, 0xB8FF, 0xB9FF, 0xBAFF, 0xBBFF, 0xBCFF, 0xBDFF })
        rig.client.callRouter(frame(pgn), false);
    MonotonicClock::advance(3.0);
    rig.watchdog.poll();
    EXPECT_EQ(rig.hub.markedSince(from), std::vector<BtmsSignal> { S::a4_valve_position_update });

    // Back to the E-Fan page: no more blanking however long it lasts.
    View::setPage(QStringLiteral("efan"));
    rig.watchdog.poll();
    from = rig.hub.emissions.size();
    MonotonicClock::advance(30);
    rig.watchdog.poll();
    EXPECT_FALSE(rig.watchdog.isWatching());
    EXPECT_EQ(rig.hub.emissions.size(), from);

    // The BTMS page again: the first check a full period later.
    View::setPage(QStringLiteral("btms"));
    rig.watchdog.poll();
    MonotonicClock::advance(2.5);
    rig.watchdog.poll();
    EXPECT_EQ(rig.hub.emissions.size(), from);
    MonotonicClock::advance(0.5);
    rig.watchdog.poll();
    EXPECT_EQ(rig.hub.markedSince(from), realSignalsOf(allBut({})));
}

TEST(BTMSWatchdog, TheBusMakersGroupsOnlyUnderTheirFlag)
{
    Rig rig;
    rig.watchdog.triggerTimeout(9);
    rig.watchdog.triggerTimeout(10);
    EXPECT_TRUE(rig.hub.emissions.empty());
    GlobalVariables().setQuandraDetected(true);
    rig.watchdog.triggerTimeout(9);
    rig.watchdog.triggerTimeout(10);
    EXPECT_EQ(rig.hub.markedSince(0),
        (std::vector<BtmsSignal> { S::power_estimate, S::t4_coolant_out_update, S::t1_ambient_update,
            S::fan_pwm_output, S::a3_coolant_level_update, S::pump1_speed, S::compressor_speed,
            S::compressor_voltage }));
    // Under the flag, message 1 silent and 0xFFCC arriving: the
    // temperatures blank at the check (message 1's group) all the same.
    const std::size_t from = rig.hub.emissions.size();
    rig.client.callRouter(frame(0xFFCC, 0x98), false);
    rig.client.callRouter(frame(0xFFCD, 0x98), false);
    rig.watchdog.checkTimeout();
    const auto marked = rig.hub.markedSince(from);
    EXPECT_EQ(std::count(marked.begin(), marked.end(), S::t1_ambient_update), 1);
    EXPECT_EQ(std::count(marked.begin(), marked.end(), S::power_estimate), 0);
}

TEST(BTMSWatchdog, ItsTimerPollsOnTheGuiThread)
{
    MonotonicClock::ScopedManual clock(700.0);
    View::setPage(QStringLiteral("btms"));
    CANClientHelper client;
    BTMSTimeoutHandler watchdog(client, nullptr, 5ms);
    BtmsHubRecorder hub;
    ASSERT_TRUE(testsupport::waitUntil([&] { return watchdog.isWatching(); }));
    MonotonicClock::advance(3.0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.value(S::controller_input_voltage).has_value(); }));
    EXPECT_EQ(*hub.value(S::controller_input_voltage), DEFAULT_VALUE_CODE);
}

} // namespace
