// The E-Fan handler of the main window against the bench's fan controllers
// and vehicle senders, through the fake RP1210 driver, on a monotonic clock
// the test moves: bench frames -> adapter -> router -> decoder -> hub
// values; a silent source times out after ten (injected) seconds; manual
// mode sends each controller its own command form once per (injected)
// second, the controllers' reported speeds follow, and hiding the main
// window stops the commands.

#include "BusPeer.h"
#include "CandumpLogger.h"
#include "ControlMainWindow.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "FanController.h"
#include "MonotonicClock.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"
#include "efan/RP1210Handler.h"
#include "efan/TimeoutLevels.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace buspeer;
using efan::ERR_TIMEOUT;
using testsupport::GuiSpy;
using testsupport::waitUntil;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// The frames of a candump log: identifier and data.
std::vector<std::pair<quint32, QByteArray>> logFrames(const QString& path)
{
    std::vector<std::pair<quint32, QByteArray>> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3)
            continue;
        const QList<QByteArray> frame = parts[2].split('#');
        out.emplace_back(frame[0].toUInt(nullptr, 16), QByteArray::fromHex(frame.value(1)));
    }
    return out;
}

std::set<double> values(const GuiSpy& spy)
{
    std::set<double> out;
    for (const QVariantList& call : spy)
        out.insert(call.at(0).toDouble());
    return out;
}

bool sawValue(const GuiSpy& spy, int from, double value)
{
    for (int i = from; i < spy.count(); ++i)
        if (spy.at(i).at(0).toDouble() == value)
            return true;
    return false;
}

int countId(const std::vector<bench::FanController::Command>& commands, quint32 id, const QByteArray& data)
{
    int n = 0;
    for (const auto& c : commands)
        n += c.id == id
            && QByteArray(reinterpret_cast<const char*>(c.data.data()), int(c.data.size())) == data;
    return n;
}

TEST(EFanBus, BenchValuesTimeOutsAndManualCommands)
{
    MonotonicClock::ScopedManual clock { 5000.0 };
    QTemporaryDir dir;
    const QString logPath = QDir(dir.path()).filePath(QStringLiteral("bench.log"));
    const std::string bus = vbus::busNameFromEnvironment();
    std::string error;
    auto logger = bench::CandumpLogger::open(bus, logPath.toStdString(), &error);
    ASSERT_TRUE(logger) << error;

    bench::ControllerBench controllers;
    auto efanConfig = *bench::defaultConfig("efan");
    efanConfig.settings.emplace_back("failed-fans", "3");
    ASSERT_TRUE(controllers.add(bench::makeController(efanConfig)));
    for (const char* kind :
        { "efan-old", "ecp", "engine", "transmission", "fan-requests", "wave", "pcs", "aux-cm1" })
        ASSERT_TRUE(controllers.add(bench::makeController(kind)));
    ASSERT_TRUE(controllers.start(bus, &error)) << error;
    auto* efan = dynamic_cast<bench::FanController*>(controllers.find("efan"));
    auto* efanOld = dynamic_cast<bench::FanController*>(controllers.find("efan-old"));
    auto* ecp = dynamic_cast<bench::FanController*>(controllers.find("ecp"));
    ASSERT_TRUE(efan && efanOld && ecp);

    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    GuiSpy rpm(&rp, &RP1210SignalsContainer::EngineRPMUpdate);
    GuiSpy oil(&rp, &RP1210SignalsContainer::TransOilTempUpdate);
    GuiSpy coolant(&rp, &RP1210SignalsContainer::CoolantTempUpdate);
    GuiSpy trans(&rp, &RP1210SignalsContainer::TransFanRequestUpdate);
    GuiSpy wave(&rp, &RP1210SignalsContainer::WAVEUpdate);
    GuiSpy ecpRequest(&rp.ECP_MCP, &ECP_MCPSignalsContainer::ECP_78FF5A_Update);
    GuiSpy bank1(&rp, &RP1210SignalsContainer::Bank1Update);
    GuiSpy bank3(&rp, &RP1210SignalsContainer::Bank3Update);
    GuiSpy ecpSpeed(&rp.ECP_MCP, &ECP_MCPSignalsContainer::Bank1_9A_Update);
    GuiSpy fans(&rp, &RP1210SignalsContainer::FanErrorWithBank);
    GuiSpy texts(&GlobalSignals(), &GlobalSignalsContainer::StatusBarUpdate);
    GuiSpy rpmTimeout(&rp, &RP1210SignalsContainer::EngineRPMError);
    GuiSpy oilTimeout(&rp, &RP1210SignalsContainer::TransOilTempError);
    GuiSpy ecpFan(&rp.ECP_MCP, &ECP_MCPSignalsContainer::FanN1Error);

    // The main window builds the handler; the connection loop (started as
    // the start-up does) connects and finds the controllers (its pauses
    // kept short, the clock still).
    ConnectionManager().setPause(
        [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 0.05))); });
    backend().start();
    ControlMainWindow window;
    window.switchPage(QStringLiteral("efan"));
    window.show();
    RP1210Handler& handler = *window.rp1210;
    emit rp.StartConnect();
    auto identified = [](int a) { return GlobalVariables().identifiedSystem(a) == QStringLiteral("E-Fan"); };
    ASSERT_TRUE(waitUntil([&] { return identified(0x4E) && identified(0x35) && identified(0x9A); }, 30000));
    ConnectionManager().shutdown(); // the receive loop goes on
    ASSERT_TRUE(TarvikClient().isReceiving());
    // EnableRx at the connect (queued from the loop's thread).
    EXPECT_TRUE(waitUntil([&] { return handler.timeoutThreadRunning(); }));

    // Values on the hub. The firmware text comes with the controller's own
    // message, the connection loop's texts in between: the latest of it.
    const QString firmwareEnd = QStringLiteral("Tarvik Kestrion E-Fan | Firmware ID: 58KA0451, Rev 2");
    auto firmwareText = [&] {
        for (auto it = texts.calls.crbegin(); it != texts.calls.crend(); ++it)
            if (it->at(0).toString().contains(QStringLiteral("Firmware ID:")))
                return it->at(0).toString();
        return QString();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return rpm.count() > 5 && oil.count() > 0 && coolant.count() > 0 && trans.count() > 0
                && wave.count() > 0 && ecpRequest.count() > 0 && !firmwareText().isEmpty()
                && fans.count() > 24 && ecpSpeed.count() > 0;
        },
        20000));
    const QString firmware = firmwareText();
    EXPECT_TRUE(firmware.startsWith(QStringLiteral("Tarvik Bench Fake RP1210 Adapter   CID: ")))
        << firmware.toStdString();
    EXPECT_TRUE(firmware.endsWith(firmwareEnd)) << firmware.toStdString();
    bool failedFan3 = false, healthyFan1 = false, oldBankFans = false;
    for (const QVariantList& c : fans) {
        failedFan3 = failedFan3 || (c[0].toInt() == 3 && c[1].toInt() == 2 && c[2].toInt() == -1);
        healthyFan1 = healthyFan1 || (c[0].toInt() == 1 && c[1].toInt() == 0 && c[2].toInt() == -1);
        oldBankFans = oldBankFans || (c[2].toInt() == 0xB100 && c[1].toInt() == 0);
    }
    EXPECT_TRUE(failedFan3 && healthyFan1 && oldBankFans);
    EXPECT_FALSE(*handler.addressSpeaksOldForm(0x4E));
    EXPECT_TRUE(*handler.addressSpeaksOldForm(0x35));
    EXPECT_TRUE(*handler.addressSpeaksOldForm(0x9A));

    // Ten silent seconds: the engine and the ECP time out, the live transmission does not.
    controllers.find("engine")->setFault(bench::Fault::Silent);
    ecp->setFault(bench::Fault::Silent);
    // Frames already on their way arrive before the clock moves.
    ASSERT_TRUE(frameSentNowArrived(TarvikClient()));
    const double silentFrom = MonotonicClock::now();
    // Alive before: the checks so far found the engine talking.
    MonotonicClock::advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return rpmTimeout.count() && rpmTimeout.calls.last().at(0).toInt() == 0; }));
    const int rpmChecks = rpmTimeout.count(), ecpChecks = ecpFan.count();
    MonotonicClock::advance(GAUGE_TIMEOUT);
    ASSERT_TRUE(waitUntil([&] {
        return rpmTimeout.count() > rpmChecks && rpmTimeout.calls.last().at(0).toInt() == 1
            && ecpFan.count() > ecpChecks && ecpFan.calls.last().at(0).toInt() == ERR_TIMEOUT;
    }));
    ASSERT_TRUE(waitUntil([&] { return handler.stamp(efan::Stamp::FEF8) > silentFrom; }));
    const int oilChecks = oilTimeout.count();
    const int rpmSilent = rpmTimeout.count();
    // Unchanged levels go out again when a view showing them is shown.
    efan::views::shown();
    MonotonicClock::advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return oilTimeout.count() > oilChecks && rpmTimeout.count() > rpmSilent; }));
    EXPECT_EQ(oilTimeout.calls.last().at(0).toInt(), 0);
    EXPECT_EQ(rpmTimeout.calls.last().at(0).toInt(), 1);
    ecp->setFault(bench::Fault::None);

    // Manual mode: the new E-Fan gets the new form, the old E-Fan and the
    // ECP the old triple each, once per second.
    GUISignalsContainer& gui = GlobalSignals().GUI;
    emit gui.ManualRADChanged(50);
    emit gui.ManualCACChanged(20);
    emit gui.ManualOCChanged(70);
    const int bank1Before = bank1.count(), bank3Before = bank3.count(), ecpBefore = ecpSpeed.count();
    emit gui.ManualModeChanged(true);
    ASSERT_TRUE(waitUntil([&] { return handler.commandSets() == 1; }));
    MonotonicClock::advance(1.0);
    ASSERT_TRUE(waitUntil([&] { return handler.commandSets() == 2; }));
    const QByteArray fresh = QByteArray::fromHex("64288CFFFFFFFFFF");
    const QByteArray oldRad = QByteArray::fromHex("FFFFFFFF7DFFFFFF");
    const QByteArray oldCac = QByteArray::fromHex("FFFFFFFF32FFFFFF");
    const QByteArray oldOc = QByteArray::fromHex("FFFFFFFFAFFFFFFF");
    ASSERT_TRUE(waitUntil([&] { return efanOld->commands().size() >= 12 && efan->commands().size() >= 14; }));
    EXPECT_EQ(countId(efan->commands(), 0x18B14EF9, fresh), 2);
    for (auto* c : { efanOld, efan }) {
        EXPECT_EQ(countId(c->commands(), 0x0CB100F9, oldRad), 4);
        EXPECT_EQ(countId(c->commands(), 0x0CB200F9, oldCac), 4);
        EXPECT_EQ(countId(c->commands(), 0x0CB300F9, oldOc), 4);
    }
    EXPECT_EQ(efanOld->commands().size(), 12u); // nothing in the new form for it
    // The controllers report the commanded speeds: new-form RAD 50, old-form
    // RAD 51 (the old status value has whole steps), OC 70 on both; the ECP
    // follows the old RAD frame.
    EXPECT_TRUE(waitUntil([&] {
        return sawValue(bank1, bank1Before, 50) && sawValue(bank1, bank1Before, 51)
            && sawValue(bank3, bank3Before, 70) && sawValue(ecpSpeed, ecpBefore, 51);
    }));

    // The main window hides: no set follows.
    window.hide();
    EXPECT_FALSE(handler.manualLoopRunning());
    const quint64 sets = handler.commandSets();
    MonotonicClock::advance(3.0);
    ASSERT_TRUE(waitUntil([&] { return handler.commandsCaughtUp(); }));
    EXPECT_EQ(handler.commandSets(), sets);

    // The shutdown stops the handler's threads.
    handler.killThreads();
    EXPECT_FALSE(handler.timeoutThreadRunning());
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
    controllers.stop();
    logger->stop();

    // Every value on the hub is that of a frame on the bus.
    std::set<double> rpmOnBus, oilOnBus;
    for (const auto& [id, data] : logFrames(logPath)) {
        const J1939Id f = decode_29_bit_id(id);
        const auto byte = [&](int i) { return int(quint8(data[i])); };
        if (f.pgn == 0xF004 && f.source == 0x00)
            rpmOnBus.insert((byte(4) * 256 + byte(3)) * 0.125);
        if (f.pgn == 0xFEF8 && f.source == 0x03)
            oilOnBus.insert((byte(5) * 256 + byte(4)) * 0.03125 - 273);
    }
    for (double v : values(rpm))
        EXPECT_TRUE(rpmOnBus.count(v)) << v;
    for (double v : values(oil))
        EXPECT_TRUE(oilOnBus.count(v)) << v;
    for (double v : values(rpm)) {
        EXPECT_GE(v, 700 - 1);
        EXPECT_LE(v, 1800 + 1);
    }
}

TEST(FanControllerStatus, ReportedBytesShowTheCommandedSpeed)
{
    EXPECT_EQ(bench::FanController::newStatusByte(50), 113);
    EXPECT_EQ(bench::FanController::oldStatusByte(50), 143);
    EXPECT_EQ(bench::FanController::newStatusByte(0), 0);
    EXPECT_EQ(bench::FanController::newStatusByte(10), 80); // the slowest speed, 25 %
    EXPECT_TRUE(bench::FanController::settingError("failed-fans", "3,cac:2,oc:4").empty());
    EXPECT_FALSE(bench::FanController::settingError("failed-fans", "13").empty());
    EXPECT_FALSE(bench::FanController::settingError("form", "newer").empty());
}

} // namespace
