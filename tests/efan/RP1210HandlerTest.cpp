// The E-Fan handler without a bus: decoding only on the E-Fan page, the
// time-out check on a clock the test moves, the command targets and forms,
// the command bytes, the two threads and the log of refused frames.

#include "efan/RP1210Handler.h"
#include "Log.h"
#include "MonotonicClock.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/EFanCommands.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

using namespace efan;
using testsupport::GuiSpy;

namespace {

J1939Message frame(quint32 pgn, quint8 source, const char* hex, quint8 destination = 0xFF)
{
    return J1939Message(pgn, 6, source, destination, QByteArray::fromHex(hex));
}

// How long a thread joined may take to leave the list below: the kernel's
// last steps of the thread's exit, not a thread that still runs.
constexpr int kJoinedThreadGoneMs = 2000;

// The threads of this process. A thread joined may still be listed for a
// moment: the kernel wakes the joiner before it removes the thread.
int threadCount()
{
    int n = 0;
#ifdef _WIN32
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 e;
        e.dwSize = sizeof e;
        for (BOOL more = Thread32First(snapshot, &e); more; more = Thread32Next(snapshot, &e))
            n += e.th32OwnerProcessID == GetCurrentProcessId();
        CloseHandle(snapshot);
    }
#else
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
#endif
    return n;
}

class Handler : public ::testing::Test {
protected:
    void SetUp() override { View::setPage(QStringLiteral("efan")); }
    MonotonicClock::ScopedManual clock { 1000.0 };
    CANClient client; // never connected: every frame is refused
    RP1210Handler handler { client };
};

TEST_F(Handler, DecodesOnlyWhileTheEFanPageIsCurrent)
{
    GuiSpy bank1(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Update);
    const double start = handler.stamp(Stamp::B100);
    EXPECT_DOUBLE_EQ(start, 1000.0 - GAUGE_TIMEOUT);

    View::setPage(QStringLiteral("btms"));
    MonotonicClock::advance(1);
    handler._processJ1939Message(frame(0xB1FF, 0x4E, "A0A0A0FFFFFF00FF"));
    EXPECT_EQ(bank1.count(), 0);
    EXPECT_DOUBLE_EQ(handler.stamp(Stamp::B100), start);
    EXPECT_FALSE(handler.addressSpeaksOldForm(0x4E).has_value());

    View::setPage(QStringLiteral("efan"));
    handler._processJ1939Message(frame(0xB1FF, 0x4E, "A0A0A0FFFFFF00FF"));
    ASSERT_EQ(bank1.count(), 1);
    EXPECT_EQ(bank1.at(0).at(0).toInt(), 85);
    EXPECT_DOUBLE_EQ(handler.stamp(Stamp::B100), 1001.0);
    EXPECT_DOUBLE_EQ(handler.stamp(Stamp::B300), 1001.0);
    EXPECT_DOUBLE_EQ(handler.stamp(Stamp::F004), start);
    EXPECT_EQ(handler.addressSpeaksOldForm(0x4E), std::optional<bool>(false));
    EXPECT_FALSE(GlobalVariables().is_old_efan.load());
}

TEST_F(Handler, FirmwareMessageSendsTheStatusText)
{
    GuiSpy texts(&GlobalSignals(), &GlobalSignalsContainer::StatusBarUpdate);
    handler._processJ1939Message(frame(0xB2FF, 0x4E, "140C000300FFFFFF"));
    ASSERT_EQ(texts.count(), 1);
    const QString text = texts.at(0).at(0).toString();
    EXPECT_TRUE(
        text.endsWith(QStringLiteral("          Tarvik Kestrion E-Fan | Firmware ID: 58KA0012, Rev 3")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("   CID: "))) << text.toStdString();
}

TEST_F(Handler, SilentMeansMoreThanTenSecondsAndFlagsGoInOrder)
{
    GuiSpy bank1(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Timeout);
    GuiSpy thermistor(&GlobalSignals().RP1210, &RP1210SignalsContainer::ThermistorTempError);
    GuiSpy mcp(&GlobalSignals().RP1210.ECP_MCP, &ECP_MCPSignalsContainer::FanP1Error);
    GuiSpy ecp(&GlobalSignals().RP1210.ECP_MCP, &ECP_MCPSignalsContainer::FanN1Error);

    // Exactly ten seconds old: still alive.
    handler.checkTimeouts();
    EXPECT_EQ(bank1.count(), 0);
    ASSERT_EQ(thermistor.count(), 1);
    EXPECT_EQ(thermistor.at(0).at(0).toInt(), 0);

    MonotonicClock::advance(0.05);
    handler.checkTimeouts();
    EXPECT_EQ(bank1.count(), 1);
    EXPECT_EQ(thermistor.calls.last().at(0).toInt(), 1);

    // Only an MCP talks: its fans come back, the ECP's stay timed out.
    handler._processJ1939Message(frame(0xB100, 0x98, "FFFFFFFF96FFFFFF", 0x00));
    handler.checkTimeouts();
    EXPECT_EQ(bank1.count(), 1); // silent still: not sent again
    EXPECT_EQ(mcp.count(), 2); // the decoded state, no time-out
    EXPECT_EQ(mcp.calls.last().at(0).toInt(), ERR_NONE);
    EXPECT_EQ(ecp.calls.last().at(0).toInt(), ERR_TIMEOUT);

    // A not-available engine speed refreshes nothing.
    handler._processJ1939Message(frame(0xF004, 0x00, "FFFFFFFFFFFFFFFF"));
    EXPECT_LT(handler.stamp(Stamp::F004), MonotonicClock::now() - GAUGE_TIMEOUT);
}

TEST(TimeoutCheck, EmitsInTheDocumentedOrder)
{
    std::array<double, STAMP_COUNT> stamps {};
    stamps.fill(0.0);
    const std::vector<TimeoutEvent> all = checkTimeouts(stamps, 10.5);
    ASSERT_EQ(all.size(), 3u + 3u + 4u + 22u);
    EXPECT_EQ(all[0].signal, TimeoutSignal::Bank1Timeout);
    EXPECT_EQ(all[5].signal, TimeoutSignal::Bank1_9A_Update);
    EXPECT_EQ(all[5].value, 0);
    EXPECT_EQ(all[10].signal, TimeoutSignal::ThermistorTempError);
    EXPECT_EQ(all[12].signal, TimeoutSignal::E0FF03_error);
    EXPECT_EQ(all[13].signal, TimeoutSignal::ACTMError);
    EXPECT_EQ(all.back().signal, TimeoutSignal::MCP_75FF5A_Error);
    for (std::size_t i = 10; i < all.size(); ++i)
        EXPECT_EQ(all[i].value, 1) << i;

    // Alive sources: no bank or ECP/MCP time-outs, every flag 0.
    const std::vector<TimeoutEvent> alive = checkTimeouts(stamps, 10.0);
    ASSERT_EQ(alive.size(), 22u);
    for (const TimeoutEvent& e : alive)
        EXPECT_EQ(e.value, 0);
}

TEST(CommandBytes, TenthsOfAPercentWithAThreePercentFloor)
{
    const struct {
        double v;
        int fresh;
        int old;
    } table[] = { { 0, 6, 7 }, { 2.9, 6, 7 }, { 3.0, 6, 7 }, { 3.3, 6, 8 }, { 4.8, 9, 12 }, { 33.3, 66, 83 },
        { 50, 100, 125 }, { 99.9, 199, 249 }, { 100.0, 200, 250 } };
    for (const auto& row : table) {
        EXPECT_EQ(newCommandByte(row.v), row.fresh) << row.v;
        EXPECT_EQ(oldCommandByte(row.v), row.old) << row.v;
    }
}

TEST(CommandFrames, NewFormOnePerControllerOldFormATriplePerController)
{
    const auto fresh = commandFrames(50, 0, 100, { { 0x35, false }, { 0x4E, false } });
    ASSERT_EQ(fresh.size(), 2u);
    for (const CommandFrame& f : fresh) {
        EXPECT_EQ(f.pgn, 0xB100u);
        EXPECT_EQ(f.priority, 6);
        EXPECT_EQ(f.data.toHex().toUpper(), QByteArray("6406C8FFFFFFFFFF"));
    }
    EXPECT_EQ(fresh[0].destination, 0x35);
    EXPECT_EQ(fresh[1].destination, 0x4E);

    const auto old = commandFrames(50, 0, 0, { { 0x35, true } });
    ASSERT_EQ(old.size(), 3u);
    const quint32 pgns[] = { 0xB100, 0xB200, 0xB300 };
    const char* data[] = { "FFFFFFFF7DFFFFFF", "FFFFFFFF07FFFFFF", "FFFFFFFF07FFFFFF" };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(old[size_t(i)].pgn, pgns[i]);
        EXPECT_EQ(old[size_t(i)].priority, 3);
        EXPECT_EQ(old[size_t(i)].destination, 0x00);
        EXPECT_EQ(old[size_t(i)].data.toHex().toUpper(), QByteArray(data[i]));
    }
    EXPECT_EQ(commandFrames(50, 0, 0, { { 0x35, true }, { 0x36, true }, { 0x37, true } }).size(), 9u);
    EXPECT_TRUE(commandFrames(50, 0, 0, {}).empty());
}

TEST_F(Handler, CommandsGoOnlyToSelfIdentifiedFanControllersInTheirOwnForm)
{
    GlobalVariablesContainer& shared = GlobalVariables();
    // 0x4E and 0x9A named themselves; 0x01 only inherited the round's system.
    for (int a : { 0x4E, 0x9A, 0x01 })
        shared.setSystem(a, QStringLiteral("E-Fan"));
    shared.setIdentifiedSystem(0x4E, QStringLiteral("E-Fan"));
    shared.setIdentifiedSystem(0x9A, QStringLiteral("E-Fan"));
    shared.setIdentifiedSystem(0x01, QString());
    shared.setSystem(0xBC, QStringLiteral("BTMS"));
    shared.setIdentifiedSystem(0xBC, QStringLiteral("BTMS"));

    // The new E-Fan names itself in its software identification; the ECP
    // speaks the old status; a later shared flag changes neither.
    handler._processJ1939Message(frame(0xFEDA, 0x4E, "0235384B41303435312330322A533132332A"));
    handler._processJ1939Message(frame(0xB100, 0x9A, "FFFFFFFF96FFFFFF", 0x00));
    shared.is_old_efan = true;
    std::vector<CommandTarget> targets = handler.commandTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].address, 0x4E);
    EXPECT_FALSE(targets[0].oldForm);
    EXPECT_EQ(targets[1].address, 0x9A);
    EXPECT_TRUE(targets[1].oldForm);

    // The controller switches form: its own messages say so.
    handler._processJ1939Message(frame(0xB100, 0x4E, "FFFFFFFF96FFFFFF", 0x00));
    EXPECT_TRUE(handler.commandTargets()[0].oldForm);
    handler._processJ1939Message(frame(0xB1FF, 0x4E, "A0A0A0FFFFFF00FF"));
    EXPECT_FALSE(handler.commandTargets()[0].oldForm);
}

TEST_F(Handler, OneTransmitThreadOneSetPerSecond)
{
    const int before = threadCount();
    handler.StartManualSpeedLoop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.commandSets() == 1; }));
    EXPECT_EQ(threadCount(), before + 1);

    // Off and on again within the second: no second thread, and no extra
    // set once the sender has chosen again after the last toggle.
    const auto caughtUp = [&] { return handler.commandsCaughtUp(); };
    handler.StopManualSpeedLoop();
    handler.StartManualSpeedLoop();
    handler.StopManualSpeedLoop();
    handler.StartManualSpeedLoop();
    ASSERT_TRUE(testsupport::waitUntil(caughtUp));
    EXPECT_EQ(handler.commandSets(), 1u);
    EXPECT_EQ(threadCount(), before + 1);
    // Just short of the second: none once the sender has read that time.
    MonotonicClock::advance(0.999);
    ASSERT_TRUE(testsupport::waitUntil(caughtUp));
    EXPECT_EQ(handler.commandSets(), 1u);
    MonotonicClock::advance(0.002);
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.commandSets() == 2; }));

    // Off: no set however long it stays off, once the sender has seen it.
    handler.StopManualSpeedLoop();
    MonotonicClock::advance(5);
    ASSERT_TRUE(testsupport::waitUntil(caughtUp));
    EXPECT_EQ(handler.commandSets(), 2u);

    handler.killThreads();
    EXPECT_TRUE(testsupport::waitUntil([&] { return threadCount() == before; }, kJoinedThreadGoneMs));
    EXPECT_FALSE(handler.manualLoopRunning());
}

TEST_F(Handler, TimeoutThreadChecksEveryTenthOfASecondUntilKilled)
{
    GuiSpy flags(&GlobalSignals().RP1210, &RP1210SignalsContainer::EngineRPMError);
    const int before = threadCount();
    emit GlobalSignals().RP1210.EnableRx();
    emit GlobalSignals().RP1210.EnableRx(); // running already: nothing more
    ASSERT_TRUE(testsupport::waitUntil([&] { return flags.count() >= 1; }));
    EXPECT_EQ(threadCount(), before + 1);
    const int first = flags.count();
    MonotonicClock::advance(0.1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return flags.count() > first; }));
    EXPECT_EQ(flags.calls.last().at(0).toInt(), 1);

    emit GlobalSignals().KillThreads();
    EXPECT_FALSE(handler.timeoutThreadRunning());
    EXPECT_TRUE(testsupport::waitUntil([&] { return threadCount() == before; }, kJoinedThreadGoneMs));
}

TEST_F(Handler, RefusedFramesAreLoggedOncePerChange)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("efan.log"));
    ASSERT_TRUE(Log::openFile(path));
    GlobalVariables().setSystem(0x4E, QStringLiteral("E-Fan"));
    GlobalVariables().setIdentifiedSystem(0x4E, QStringLiteral("E-Fan"));
    for (int i = 0; i < 3; ++i)
        handler.sendManualPWMCommands();
    Log::closeFile();
    const QString text = QString::fromUtf8(testsupport::readFile(path));
    EXPECT_EQ(text.count(QStringLiteral("Manual fan command refused by the adapter: ")), 1)
        << text.toStdString();
}

} // namespace
