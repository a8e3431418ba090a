// The connection state as data: the connection loop sends each status text
// with its state, and the landing status bar's dots follow the state, over
// the bench's controllers on each adapter type. With garbage controllers no
// part number is ever read, so no later text would correct a dot that a
// stray text had turned red: the adapter stays green for the whole run.

#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "MonotonicClock.h"
#include "TestSupport.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "connection/ConnectionHandler.h"
#include "connection/StatusBarMessages.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"
#include "shell/StatusBar.h"

#include <QCoreApplication>
#include <QDir>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

const QString kAdapterGreen = QStringLiteral("Adapter: ") + StatusBar::GREEN_DOT;
const QString kControllerGreen = QStringLiteral("Controller: ") + StatusBar::GREEN_DOT;
const QString kControllerRed = QStringLiteral("Controller: ") + StatusBar::RED_DOT;

// What the hub carried, in order, on the GUI thread.
struct Record {
    Record()
    {
        auto& hub = GlobalSignals();
        QObject::connect(&hub, &GlobalSignalsContainer::StatusBarUpdate, &context,
            [this](const QString& t) { texts << t; });
        QObject::connect(&hub, &GlobalSignalsContainer::ConnectionStatusChanged, &context,
            [this](const ConnectionStatus& s) { statuses.push_back(s); });
    }
    QObject context;
    QStringList texts;
    std::vector<ConnectionStatus> statuses;
};

class ConnectionState_ : public ::testing::TestWithParam<CANClient::Adapter> {
protected:
    void SetUp() override
    {
        uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
        fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
        ASSERT_TRUE(selectFake(client, GetParam()));
        // The poll runs on a clock the pauses move. The pause between rounds
        // lasts until a frame of the controllers has come in, as one would
        // within 1.5 s on a real bus; short pauses only yield.
        client.addRouter(std::make_shared<MessageRouter>([this](const J1939Message&) { ++frames; }));
        handler.setPause([this](double s) {
            MonotonicClock::advance(s);
            if (s < 1.0) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                return;
            }
            ++rounds;
            const int seen = frames.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (frames.load() <= seen && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        window.setStatusBar(bar);
        window.resize(760, 120);
    }
    void TearDown() override
    {
        handler.shutdown();
        controllers.stop();
        client.stop_rx();
        client.disconnect();
    }
    void startBench(const std::vector<bench::ControllerConfig>& configs)
    {
        for (const auto& cfg : configs)
            ASSERT_TRUE(controllers.add(bench::makeController(cfg)));
        std::string error;
        ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    }
    void saveScreenshot(const QString& name)
    {
        const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
        ASSERT_TRUE(QDir().mkpath(folder));
        window.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.grab().save(folder + QLatin1Char('/') + name));
    }

    MonotonicClock::ScopedManual clock { 3000.0 };
    CANClient client;
    ConnectionHandler handler { client };
    bench::ControllerBench controllers;
    std::atomic<int> rounds { 0 };
    std::atomic<int> frames { 0 };
    QMainWindow window;
    StatusBar* bar = new StatusBar(&window);
};

bench::ControllerConfig garbage(const char* kind)
{
    bench::ControllerConfig cfg = *bench::defaultConfig(kind);
    cfg.fault = bench::Fault::Garbage;
    return cfg;
}

TEST_P(ConnectionState_, GarbageControllersKeepTheAdapterGreenForTheWholeRun)
{
    startBench({ garbage("efan"), garbage("btms"), garbage("ecp") });
    Record r;
    handler.start();
    handler.startConnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !r.statuses.empty(); }, 60000));
    EXPECT_EQ(r.statuses.front().state, ConnectionState::AdapterOnline);
    EXPECT_TRUE(bar->currentMessage().startsWith(kAdapterGreen)) << bar->currentMessage().toStdString();

    // A text without a state after the loop's (the start-up's first text,
    // when the loop's connect came before it) is shown in the tooltip only.
    emit GlobalSignals().StatusBarUpdate(StatusBarMessageHandler::PLEASE_SELECT_DEVICE);
    EXPECT_TRUE(bar->toolTipText().startsWith(StatusBarMessageHandler::PLEASE_SELECT_DEVICE));

    // Poll rounds go by with malformed answers only: no part number, no new
    // state, the adapter green, the controller red, all along.
    bool alwaysGreen = true;
    const int from = rounds.load();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            alwaysGreen = alwaysGreen && bar->currentMessage().startsWith(kAdapterGreen);
            return rounds.load() >= from + 4;
        },
        60000));
    EXPECT_TRUE(alwaysGreen);
    EXPECT_TRUE(bar->currentMessage().contains(kControllerRed));
    // Only the connect's state: no controller, no failure.
    for (const ConnectionStatus& st : r.statuses)
        EXPECT_EQ(st.state, ConnectionState::AdapterOnline) << st.text.toStdString();
    EXPECT_TRUE(handler.isThreadAlive());
    saveScreenshot(QStringLiteral("landing_status_garbage_controllers.png"));
}

TEST_P(ConnectionState_, EveryLoopTextComesWithItsStateAndAPartNumberTurnsTheControllerGreen)
{
    startBench({ *bench::defaultConfig("efan-old"), garbage("btms") });
    Record r;
    handler.start();
    handler.startConnect();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !r.statuses.empty() && r.statuses.back().state == ConnectionState::ControllerFound; },
        60000));
    // Each state right after its own text; the part number in the last.
    ASSERT_GE(r.texts.size(), r.statuses.size());
    for (const ConnectionStatus& s : r.statuses)
        EXPECT_TRUE(r.texts.contains(s.text)) << s.text.toStdString();
    EXPECT_EQ(r.statuses.front().state, ConnectionState::AdapterOnline);
    EXPECT_TRUE(r.statuses.back().text.contains(QStringLiteral("   PN: QK1729073412")))
        << r.statuses.back().text.toStdString();
    EXPECT_TRUE(bar->currentMessage().startsWith(kAdapterGreen + QStringLiteral(" | ") + kControllerGreen))
        << bar->currentMessage().toStdString();
    saveScreenshot(QStringLiteral("landing_status_controller_found.png"));
}

INSTANTIATE_TEST_SUITE_P(AllAdapters, ConnectionState_,
    ::testing::Values(CANClient::Adapter::RP1210, CANClient::Adapter::Kvaser, CANClient::Adapter::Vector),
    [](const ::testing::TestParamInfo<CANClient::Adapter>& i) {
        return i.param == CANClient::Adapter::RP1210 ? "RP1210"
            : i.param == CANClient::Adapter::Kvaser  ? "Kvaser"
                                                     : "Vector";
    });

} // namespace
