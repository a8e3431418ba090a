// The time-out check's emissions: the first check states every level, an
// unchanged level is not sent again, a change (a flag, a source going
// silent, silent again after talking) is, and a view shown restates all;
// through the handler, with the signals as the gauges receive them.

#include "efan/TimeoutLevels.h"
#include "MonotonicClock.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "efan/EFanCommands.h"
#include "efan/EFanViewWatch.h"
#include "efan/RP1210Handler.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace efan;
using testsupport::GuiSpy;

namespace {

std::array<double, STAMP_COUNT> allAt(double t)
{
    std::array<double, STAMP_COUNT> s {};
    s.fill(t);
    return s;
}

std::set<TimeoutSignal> signalsOf(const std::vector<TimeoutEvent>& events)
{
    std::set<TimeoutSignal> out;
    for (const TimeoutEvent& e : events)
        out.insert(e.signal);
    return out;
}

// One check: the stamps changed before it, the signals it must emit (all
// of this check's when `restate`).
struct Step {
    const char* what;
    std::vector<std::pair<Stamp, double>> stamps; // stamp set to this time before the check
    double now;
    bool restate;
    std::set<TimeoutSignal> expected;
};

TEST(TimeoutLevels, EmitsWhatChangedSinceTheLastCheck)
{
    using S = TimeoutSignal;
    // Every source talked at 104 s: alive up to 114 s.
    std::array<double, STAMP_COUNT> stamps = allAt(104.0);
    const std::set<TimeoutSignal> flags = signalsOf(checkTimeouts(stamps, 105.0));
    ASSERT_EQ(flags.size(), 22u);

    const Step steps[] = {
        { "the first check states every level", {}, 105.0, false, flags },
        { "nothing changed: nothing sent", {}, 106.0, false, {} },
        { "still nothing", {}, 109.9, false, {} },
        { "the engine speed's source gone silent: its flag", { { Stamp::F004, 99.0 } }, 110.0, false,
            { S::EngineRPMError } },
        { "it stays silent: nothing", {}, 110.1, false, {} },
        { "the RAD bank silent: its time-out, sent once", { { Stamp::B100, 99.0 } }, 110.2, false,
            { S::Bank1Timeout } },
        { "silent still", {}, 110.3, false, {} },
        { "the RAD bank talks again: nothing to send", { { Stamp::B100, 110.35 } }, 110.4, false, {} },
        { "silent again: its time-out again", { { Stamp::B100, 99.0 } }, 110.5, false, { S::Bank1Timeout } },
        { "the ECP silent: its fan states and speed", { { Stamp::ECP_B100, 99.0 } }, 110.6, false,
            { S::FanN1Error, S::FanN2Error, S::Bank1_9A_Update } },
        { "the engine speed back: its flag back to 0", { { Stamp::F004, 110.6 } }, 110.7, false,
            { S::EngineRPMError } },
        { "a view shown: everything of this check", {}, 110.8, true, {} },
        { "and nothing after it", {}, 110.9, false, {} },
    };
    TimeoutLevels levels;
    for (const Step& step : steps) {
        for (const auto& [stamp, t] : step.stamps)
            stamps[size_t(stamp)] = t;
        const std::vector<TimeoutEvent> events = checkTimeouts(stamps, step.now);
        const std::vector<TimeoutEvent> sent = levels.select(events, step.restate);
        EXPECT_EQ(signalsOf(sent), step.restate ? signalsOf(events) : step.expected) << step.what;
        if (step.restate) {
            EXPECT_EQ(sent.size(), events.size()) << step.what;
        }
        // What goes out goes with this check's values, in the check's order.
        size_t at = 0;
        for (const TimeoutEvent& e : sent) {
            while (at < events.size() && events[at].signal != e.signal)
                ++at;
            ASSERT_LT(at, events.size()) << step.what;
            EXPECT_EQ(events[at].value, e.value) << step.what;
        }
    }
}

TEST(TimeoutSchedule, TheNextCheckIsTheFirstTickAfterALevelCanChange)
{
    const double inf = std::numeric_limits<double>::infinity();
    // When a check's result can first change: the soonest time-out of a
    // source still alive; never, with every source silent.
    std::array<double, STAMP_COUNT> stamps = allAt(104.0);
    EXPECT_EQ(nextTimeoutChange(stamps, 105.0), 114.0) << "every source alive";
    stamps[size_t(Stamp::F004)] = 99.0;
    EXPECT_EQ(nextTimeoutChange(stamps, 105.0), 109.0) << "the soonest goes first";
    EXPECT_EQ(nextTimeoutChange(stamps, 109.5), 114.0) << "a silent source waits for a frame";
    EXPECT_EQ(nextTimeoutChange(allAt(95.0), 105.0), 105.0) << "on its time-out: alive still";
    EXPECT_EQ(nextTimeoutChange(allAt(0.0), 105.0), inf) << "every source silent";

    // On the grid of the period from the last check's start.
    const struct {
        double after;
        double due;
    } ticks[] = {
        { 100.05, 100.1 },
        { 100.25, 100.3 },
        { 100.2, 100.3 }, // silent only past its time: the tick on it is too early
        { 99.0, 100.1 }, // never sooner than the next tick
        { 114.03, 114.1 },
    };
    for (const auto& t : ticks)
        EXPECT_NEAR(nextTimeoutCheck(100.0, 0.1, t.after), t.due, 1e-9) << t.after;
    EXPECT_EQ(nextTimeoutCheck(100.0, 0.1, inf), inf);
}

class HandlerLevels : public ::testing::Test {
protected:
    void SetUp() override { View::setPage(QStringLiteral("efan")); }
    MonotonicClock::ScopedManual clock { 5000.0 };
    CANClient client; // never connected
    RP1210Handler handler { client };
};

TEST_F(HandlerLevels, AnUnchangedLevelIsSentOnceAndAgainWhenAViewIsShown)
{
    GuiSpy rpm(&GlobalSignals().RP1210, &RP1210SignalsContainer::EngineRPMError);
    GuiSpy bank1(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Timeout);

    handler.checkTimeouts();
    ASSERT_EQ(rpm.count(), 1);
    EXPECT_EQ(rpm.at(0).at(0).toInt(), 0);
    EXPECT_EQ(bank1.count(), 0);

    // Every source silent: each flag once, each bank time-out once.
    MonotonicClock::advance(0.05);
    for (int i = 0; i < 5; ++i) {
        handler.checkTimeouts();
        MonotonicClock::advance(0.1);
    }
    ASSERT_EQ(rpm.count(), 2);
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 1);
    EXPECT_EQ(bank1.count(), 1);

    // A view that shows them is shown: the next check states them again.
    QWidget view;
    watchEFanView(&view);
    view.show();
    handler.checkTimeouts();
    EXPECT_EQ(rpm.count(), 3);
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 1);
    EXPECT_EQ(bank1.count(), 2);
    handler.checkTimeouts();
    EXPECT_EQ(rpm.count(), 3);
    EXPECT_EQ(bank1.count(), 2);

    // Hidden and shown again (a page switched back to): once more.
    view.hide();
    handler.checkTimeouts();
    EXPECT_EQ(rpm.count(), 3);
    view.show();
    handler.checkTimeouts();
    EXPECT_EQ(rpm.count(), 4);
}

TEST_F(HandlerLevels, TheThreadSendsAChangeWithinATenthOfASecondOfItsTimeOut)
{
    GuiSpy rpm(&GlobalSignals().RP1210, &RP1210SignalsContainer::EngineRPMError);
    emit GlobalSignals().RP1210.EnableRx();
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() >= 1; }));
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 0);
    // Past the gauge time-out: the next check (0.1 s on the clock) sends the flag.
    MonotonicClock::advance(0.1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.calls.last().at(0).toInt() == 1; }));
    EXPECT_EQ(rpm.count(), 2);
    emit GlobalSignals().KillThreads();
}

TEST_F(HandlerLevels, TheThreadSleepsWhileEverySourceIsSilentAndWakesForOneTalkingOrAViewShown)
{
    GuiSpy rpm(&GlobalSignals().RP1210, &RP1210SignalsContainer::EngineRPMError);
    GuiSpy bank1(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Timeout);
    const double inf = std::numeric_limits<double>::infinity();
    emit GlobalSignals().RP1210.EnableRx();
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() == 1; }));
    MonotonicClock::advance(0.1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() == 2; }));
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 1);
    // Every source silent: nothing can change until one talks.
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.timeoutCheckDue() == inf; }));
    MonotonicClock::advance(60.0);

    // The engine speed's source talks: the next tick states its flag back
    // to 0; the check after is due when that source reaches its time-out.
    const double talked = MonotonicClock::now();
    handler.assignValueFromJ1939(
        J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray::fromHex("FFFFFFE115FFFFFF")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.timeoutCheckDue() < inf; }));
    const double tick = handler.timeoutCheckDue();
    EXPECT_GT(tick, talked);
    EXPECT_LE(tick, talked + 0.1 + 1e-9);
    MonotonicClock::setManual(tick);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() == 3; }));
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.timeoutCheckDue() > tick; }));
    const double due = handler.timeoutCheckDue();
    EXPECT_GT(due, talked + GAUGE_TIMEOUT);
    EXPECT_LE(due, talked + GAUGE_TIMEOUT + 0.1 + 1e-9);
    EXPECT_NEAR(std::remainder(due - tick, 0.1), 0.0, 1e-9) << "on the grid of the last check";
    MonotonicClock::setManual(due);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() == 4; }));
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.timeoutCheckDue() == inf; }));

    // A view that shows time-outs is shown: the next tick states every level.
    const int banks = bank1.count();
    QWidget view;
    watchEFanView(&view);
    view.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.timeoutCheckDue() < inf; }));
    MonotonicClock::setManual(handler.timeoutCheckDue());
    // Emitted after the bank time-outs, in the same check.
    ASSERT_TRUE(testsupport::waitUntil([&] { return rpm.count() == 5; }));
    EXPECT_EQ(rpm.calls.last().at(0).toInt(), 1);
    EXPECT_EQ(bank1.count(), banks + 1);
    emit GlobalSignals().KillThreads();
}

} // namespace
