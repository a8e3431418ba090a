// The main window on the BTMS page, connected to the bench's BTMS through
// the fake RP1210 driver: the schematic shows the bench's values; once the
// BTMS has identified itself, manual mode
// sends its frames every 100 ms to destinations 1 and 2 as the bench logs
// them, the bench follows the commands and its reported values come back
// through the decoder; unchecking sends the stop frames.

#include "BTMSPage.h"
#include "BtmsController.h"
#include "BusPeer.h"
#include "ControlMainWindow.h"
#include "ControllerBench.h"
#include "LandingPageWindow.h"
#include "PageSelection.h"
#include "btms/BTMSManualCommands.h"
#include "btms/BTMSManualModeGroupBox.h"
#include "btms/BTMSSchematic.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "shell/MainStatusBar.h"

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace buspeer;

namespace {

// The bound of every wait: generous for a sanitizer build on two busy
// cores; a wait that is met returns at once.
constexpr int kWaitMs = 60000;

// The text the schematic's tree holds for an element now.
QString schematicText(BTMSPage& page, const char* id)
{
    const auto& nodes = page.schematic->parser.getSVGElements(QString::fromLatin1(id));
    return nodes.empty() ? QString() : BTMSSchematicDocument::ownText(nodes.front());
}

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// The end of a test, also of one that an assertion ends early: the
// connection loop stops, the main client's reader and connection end and
// the bench stops. A reader left running would keep the program from
// exiting. Declared after the windows, it runs while they still exist.
class BusTeardown {
public:
    explicit BusTeardown(bench::ControllerBench& controllers)
        : m_controllers(controllers)
    {
    }
    ~BusTeardown()
    {
        ConnectionManager().shutdown();
        TarvikClient().stop_rx();
        TarvikClient().disconnect();
        m_controllers.stop();
    }
    BusTeardown(const BusTeardown&) = delete;
    BusTeardown& operator=(const BusTeardown&) = delete;

private:
    bench::ControllerBench& m_controllers;
};

// Waits until the bench BTMS has taken in every frame the tool has sent so
// far: the driver sends in order, so a request of the BTMS's address claim
// that the tool puts on the bus after them is answered once they are in.
// The GUI thread's events wait meanwhile: no manual command goes out.
bool btmsHasTakenAllSent(Peer& peer)
{
    const quint8 btms = bench::BtmsController::kDefaultAddress;
    if (!TarvikClient()
             .txAndWait(0xEA00 | btms, 6, DIAGNOSTIC_TOOL_SA, btms, QByteArray::fromHex("00EE00"))
             .ok())
        return false;
    const quint32 claim = 0x18EEFF00u | btms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto f = peer.member->receive(std::chrono::milliseconds(100));
        if (f && (f->id & 0x1FFFFFFF) == claim)
            return true;
    }
    return false;
}

TEST(BTMSPageConnected, ManualModeDrivesTheBenchBtms)
{
    bench::ControllerBench controllers;
    auto config = bench::BtmsController::defaultConfig();
    config.timing.dm1Period = std::chrono::milliseconds(0);
    auto* btms = new bench::BtmsController(config);
    ASSERT_TRUE(controllers.add(std::unique_ptr<bench::SimulatedController>(btms)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;

    backend().start(); // as the start-up does before the windows
    ControlMainWindow window;
    const BusTeardown teardown(controllers);
    // A screen that holds the page: it fills the window and grows with it.
    window.setAvailableArea([] { return QSize(2560, 1440); });
    // The window shows the E-Fan page first; the page a test before left in
    // View would make the switch to the BTMS page do nothing.
    View::setPage(QStringLiteral("efan"));
    window.switchPage(QStringLiteral("btms"));
    // The pump speed as the picture shows it: a render that changes the
    // picture takes every change of the tree, so it shows the tree as it is
    // when the signal comes.
    QString pictured;
    QObject::connect(window.btms->schematic, &BTMSSchematic::pictureChanged, &window,
        [&] { pictured = schematicText(*window.btms, "Pump1SpeedValue"); });
    window.show();
    double pumpCommand = -1;
    QObject::connect(&GlobalSignals().BTMS, &BTMSSignalsContainer::pump1_speed_command, &window,
        [&](double v) { pumpCommand = v; });
    emit GlobalSignals().RP1210.StartConnect();
    BTMSManualModeGroupBox* box = window.btms_manual;
    ASSERT_TRUE(box);
    // Offered once the BTMS has answered the discovery as a BTMS.
    ASSERT_TRUE(testsupport::waitUntil([&] { return box->isEnabled(); }, kWaitMs));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window.status->currentMessage().contains("Firmware ID:"); }, kWaitMs))
        << window.status->currentMessage().toStdString();

    // The schematic shows the bench's values.
    BTMSPage& page = *window.btms;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return schematicText(page, "Pump1SpeedValue").endsWith(" rpm")
                && !schematicText(page, "Pump1SpeedValue").startsWith("---");
        },
        kWaitMs))
        << schematicText(page, "Pump1SpeedValue").toStdString();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return schematicText(page, "HVILStatusValue") == QStringLiteral("OK"); }, kWaitMs))
        << schematicText(page, "HVILStatusValue").toStdString();

    btms->clearCommands();
    box->setChecked(true);
    emit box->clicked(true);
    box->rowCheck[0]->setChecked(true);
    box->pumpSpeed->spinBox()->setValue(50);
    // The bench reports the commanded pump speed; its frames come back decoded.
    ASSERT_TRUE(testsupport::waitUntil([&] { return pumpCommand == 50; }, kWaitMs)) << pumpCommand;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto c = btms->commands();
            return std::count_if(c.begin(), c.end(), [](const auto& x) { return x.destination == 1; }) >= 12;
        },
        kWaitMs));
    const auto commands = btms->commands();
    std::vector<double> times;
    for (const auto& c : commands) {
        EXPECT_EQ(c.source, 0xF9);
        EXPECT_EQ(c.data.size(), 8u);
        if (c.destination == 2) {
            EXPECT_EQ(bench::toHex(c.data), "FFFFFFFFFFFFFFFF");
        }
        if (c.destination == 1 && bench::toHex(c.data) == "64FFFFFFFFFFFFFF")
            times.push_back(std::chrono::duration<double, std::milli>(c.time.time_since_epoch()).count());
    }
    ASSERT_GE(times.size(), 6u);
    const double meanGap = (times.back() - times.front()) / double(times.size() - 1);
    // Every 100 ms by the box's timer; the real gaps are a measurement
    // (a loaded machine delivers them late and in bunches).
    EXPECT_EQ(box->sendPeriodMs(), MANUAL_COMMAND_TX_PERIOD);
    std::printf("BTMS manual commands: mean gap %.1f ms over %zu frames\n", meanGap, times.size());

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    // The rendered picture follows the tree.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return schematicText(page, "Pump1SpeedValue") == "2500 rpm"; }, kWaitMs))
        << schematicText(page, "Pump1SpeedValue").toStdString();
    ASSERT_TRUE(testsupport::waitUntil([&] { return pictured == "2500 rpm"; }, kWaitMs))
        << pictured.toStdString();
    EXPECT_TRUE(window.grab().save(folder + QStringLiteral("/btms_page.png")));

    // The bottom row keeps its height when the window grows; the schematic grows.
    const int barHeight = box->height();
    const int schematicHeight = page.schematic->height();
    window.resize(window.width() + 200, window.height() + 300);
    ASSERT_TRUE(testsupport::waitUntil([&] { return page.schematic->height() > schematicHeight; }));
    EXPECT_EQ(box->height(), barHeight);

    // Unchecked: the stop frames to both destinations. No command sent
    // before is still on its way when the record starts.
    Peer peer;
    ASSERT_TRUE(btmsHasTakenAllSent(peer));
    btms->clearCommands();
    box->setChecked(false);
    emit box->clicked(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return btms->commands().size() >= 2; }, kWaitMs));
    const auto stops = btms->commands();
    EXPECT_EQ(stops[0].destination, 1);
    EXPECT_EQ(bench::toHex(stops[0].data), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(stops[1].destination, 2);
    EXPECT_EQ(bench::toHex(stops[1].data), "FFFFFFFFFFFFFFFF");

    // A frame on the bus to the schematic showing it: message 1 from another
    // BTMS source with a new ambient temperature each time; the picture is
    // repainted after the tree holds the value. The times are printed.
    btms->setSilent("1", true);
    std::vector<double> latencies;
    BTMSSchematic* schematic = page.schematic;
    for (int i = 0; i < 40; ++i) {
        const int celsius = 10 + i;
        const int raw = (celsius + 273) * 32;
        QByteArray data(8, char(0xFF));
        data[0] = char(raw & 0xFF);
        data[1] = char(raw >> 8);
        const QString want = QString::number(celsius) + QStringLiteral(".0");
        bool shown = false;
        const auto connection = QObject::connect(schematic, &BTMSSchematic::pictureChanged, &window,
            [&] { shown = shown || schematicText(page, "AmbientTempValueLabel").startsWith(want); });
        // Frames come at any moment of the render period: each is sent a
        // different time after the render that showed the one before. Only
        // the printed times depend on it; the test waits for the picture.
        std::chrono::steady_clock::time_point t0;
        QTimer::singleShot((i * 37) % BTMSPage::SVG_UPDATE_PERIOD, &window, [&, data] {
            t0 = std::chrono::steady_clock::now();
            peer.send(0x18B5FF19, data);
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return shown; }, kWaitMs))
            << i << " " << schematicText(page, "AmbientTempValueLabel").toStdString();
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        QObject::disconnect(connection);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("BTMS frame to schematic: median %.1f ms, 99th percentile %.1f ms over %zu frames\n",
        latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.size());
}

// The program stops (the landing page's stop of all threads) while manual
// commands go out: the stop frames reach the BTMS before the bus goes down.
TEST(BTMSPageConnected, StoppingTheProgramSendsTheStopFrames)
{
    bench::ControllerBench controllers;
    auto config = bench::BtmsController::defaultConfig();
    config.timing.dm1Period = std::chrono::milliseconds(0);
    auto* btms = new bench::BtmsController(config);
    ASSERT_TRUE(controllers.add(std::unique_ptr<bench::SimulatedController>(btms)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;

    backend().start(); // as the start-up does before the windows
    LandingPageWindow landing;
    const BusTeardown teardown(controllers);
    ControlMainWindow* window = landing.pageSelectionBtn->controlMW;
    ASSERT_TRUE(window);
    // The window shows the E-Fan page first; the page the test before left
    // in View would make the switch to the BTMS page do nothing.
    View::setPage(QStringLiteral("efan"));
    window->switchPage(QStringLiteral("btms"));
    window->show();
    ASSERT_TRUE(window->btms_page->isVisible());
    emit GlobalSignals().RP1210.StartConnect();
    BTMSManualModeGroupBox* box = window->btms_manual;
    ASSERT_TRUE(testsupport::waitUntil([&] { return box->isEnabled(); }, kWaitMs));
    box->setChecked(true);
    emit box->clicked(true);
    box->rowCheck[0]->setChecked(true);
    box->pumpSpeed->spinBox()->setValue(50);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto c = btms->commands();
            return !c.empty() && bench::toHex(c.back().data) == "FFFFFFFFFFFFFFFF" && c.size() >= 4
                && bench::toHex(c[c.size() - 2].data) == "64FFFFFFFFFFFFFF";
        },
        kWaitMs));
    // No command sent before is still on its way when the record starts.
    Peer peer;
    ASSERT_TRUE(btmsHasTakenAllSent(peer));
    btms->clearCommands();
    landing.stopAllThreads();
    ASSERT_TRUE(testsupport::waitUntil([&] { return btms->commands().size() >= 2; }, kWaitMs));
    const auto stops = btms->commands();
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].destination, 1);
    EXPECT_EQ(bench::toHex(stops[0].data), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(stops[1].destination, 2);
    EXPECT_EQ(bench::toHex(stops[1].data), "FFFFFFFFFFFFFFFF");
    EXPECT_FALSE(TarvikClient().isReceiving());
}

} // namespace
