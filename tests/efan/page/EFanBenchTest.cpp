// The E-Fan dashboard of the main window against the bench: connect
// through the bench's RP1210 driver, the gauges show what the controllers
// send (read back from the widgets), manual mode sends commands and the
// gauges follow the controller's answer, the ECP/MCP and rooftop windows
// open only once those controllers answer, and a silent bus greys the
// gauges after the gauge time-out (moved on by the test's clock).
// Screenshots of the page and the two windows with live values.

#include "BusListener.h"
#include "BusPeer.h"
#include "ControlMainWindow.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "EFanPage.h"
#include "FanController.h"
#include "MainWindowMenuBar.h"
#include "MonotonicClock.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "efan/EFanDecoder.h"
#include "efan/FanPages.h"
#include "efan/J1939Gauges.h"
#include "efan/ManualModeGroupBox.h"
#include "efan/RP1210Handler.h"
#include "efan/StatusWindows.h"
#include "gauges/GaugeWidget.h"
#include "shell/MainStatusBar.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QTest>

#include <gtest/gtest.h>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

void save(QWidget* w, const char* name)
{
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(w->grab().save(folder + QLatin1Char('/') + QLatin1String(name)));
}

// The texts a gauge of this kind gives for the values the bench sent last
// (fan gauges show what the plain percent gauge shows).
template <typename Gauge> QStringList textsOf(const std::vector<double>& values, int units = IMPERIAL)
{
    QStringList texts;
    for (double v : values) {
        Gauge g;
        g.setUnits(units);
        g.setValue(v);
        texts << g.displayValue();
    }
    return texts;
}

// Waits until the gauge shows one of the values the bench sent last.
template <typename Gauge>
bool showsBenchValue(const efantest::BusListener& bus, efan::Signal s, const GaugeWidget& gauge)
{
    return testsupport::waitUntil(
        [&] {
            const QStringList texts = textsOf<Gauge>(bus.recent(s), gauge.units());
            return !texts.isEmpty() && texts.contains(gauge.displayValue());
        },
        10000);
}

std::unique_ptr<bench::SimulatedController> controller(
    const char* kind, std::vector<std::pair<std::string, std::string>> settings = {})
{
    std::optional<bench::ControllerConfig> config = bench::defaultConfig(kind);
    EXPECT_TRUE(config);
    config->settings = std::move(settings);
    return bench::makeController(*config);
}

TEST(EFanDashboardOnTheBench, LiveGaugesManualModeStatusWindowsAndSilence)
{
    using efan::Signal;
    efantest::BusListener bus;
    bench::ControllerBench controllers;
    ASSERT_TRUE(controllers.add(controller("efan", { { "failed-fans", "cac:2" } })));
    ASSERT_TRUE(controllers.add(controller("engine")));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    auto* efanController = dynamic_cast<bench::FanController*>(controllers.find("efan"));
    ASSERT_TRUE(efanController);

    backend().start(); // as the start-up does before the windows
    ControlMainWindow window;
    window.switchToEFan();
    window.show();
    EFanPage& page = *window.efanPage;
    FanPage& hybrid = *page.FanPages->page(0);
    emit GlobalSignals().GUI.FanPageSelected(0);
    emit GlobalSignals().GUI.UnitsSelected(true);
    emit GlobalSignals().RP1210.StartConnect();

    // Live values, read back from the gauges: each shows a value the bench
    // sent; the failed fan is marked.
    J1939Gauges& panel = *page.j1939Gauges;
    ASSERT_TRUE(showsBenchValue<RpmGauge>(bus, Signal::EngineRPMUpdate, *panel.rpmWidget))
        << window.status->currentMessage().toStdString() << " "
        << panel.rpmWidget->displayValue().toStdString();
    EXPECT_TRUE(showsBenchValue<MphGauge>(bus, Signal::VehicleSpeedUpdate, *panel.speedWidget));
    EXPECT_TRUE(showsBenchValue<CoolantGauge>(bus, Signal::CoolantTempUpdate, *panel.coolantWidget));
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(bus, Signal::Bank1Update, *hybrid.gauge(5)))
        << hybrid.gauge(5)->displayValue().toStdString();
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(bus, Signal::Bank2Update, *hybrid.gauge(1)));
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(bus, Signal::Bank3Update, *hybrid.gauge(3)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(2)->getErrorState() == ERR_FAN_FAIL; }));
    EXPECT_EQ(hybrid.gauge(1)->getErrorState(), ERR_NONE);
    EXPECT_EQ(hybrid.gauge(5)->getErrorState(), ERR_NONE);

    // Discovery has run (the part number shows) and two more poll rounds
    // end: without an ECP, MCP or rooftop cooler their windows stay closed.
    // The loop thread emits a round's detections before its end, so they
    // have reached the windows when the end is counted here.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window.status->currentMessage().contains(QStringLiteral("58KA0451")); }, 20000));
    {
        testsupport::GuiSpy ended { &GlobalSignals().RP1210, &RP1210SignalsContainer::DiscoveryRoundEnded };
        ASSERT_TRUE(testsupport::waitUntil([&] { return ended.count() >= 2; }));
    }
    EXPECT_FALSE(window.ecp_mcp_window->isVisible());
    EXPECT_FALSE(window.HarnelRooftop_window->isVisible());

    // Manual mode: offered after the connect, switched on by the user; the
    // controller takes the commands and the gauges follow its status.
    ManualModeGroupBox& box = *page.manualModeGroupBox;
    ASSERT_TRUE(testsupport::waitUntil([&] { return box.state() == ManualModeGroupBox::State::Off; }));
    QTest::keyClick(&box, Qt::Key_Space);
    ASSERT_EQ(box.state(), ManualModeGroupBox::State::On);
    box.manual_RAD->setValue(55.5);
    box.manual_CAC->setValue(42);
    box.manual_OC->setValue(80);
    const auto expected = [](double percent) {
        return QString::number(efan::calculateSpeed(bench::FanController::newStatusByte(percent) * 0.5).bank)
            + QLatin1Char('%');
    };
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return hybrid.gauge(8)->displayValue() == expected(55.5); }, 10000))
        << hybrid.gauge(8)->displayValue().toStdString() << " want " << expected(55.5).toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(1)->displayValue() == expected(42); }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(4)->displayValue() == expected(80); }));
    ASSERT_FALSE(efanController->commands().empty());
    EXPECT_EQ(efanController->commands().back().id & 0x1FFFFFFF, 0x18B14EF9u);

    // An ECP, an MCP request sender and a rooftop cooler join the bus:
    // their windows open and show what they send.
    bench::ControllerBench more;
    ASSERT_TRUE(more.add(controller("ecp", { { "failed-fans", "2" } })));
    ASSERT_TRUE(more.add(controller("rooftop")));
    ASSERT_TRUE(more.add(controller("fan-requests")));
    ASSERT_TRUE(more.start(vbus::busNameFromEnvironment(), &error)) << error;
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.ecp_mcp_window->isVisible(); }, 20000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.HarnelRooftop_window->isVisible(); }, 20000));
    ECP_MCP_Window& ecp = *window.ecp_mcp_window;
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(bus, Signal::Bank1_9A_Update, *ecp.fanWidget_n1));
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(bus, Signal::ECP_78FF5A_Update, *ecp.ECP_widget));
    EXPECT_TRUE(testsupport::waitUntil([&] { return ecp.fanWidget_n2->getErrorState() == ERR_FAN_FAIL; }));
    EXPECT_EQ(ecp.fanWidget_n1->getErrorState(), ERR_NONE);
    // No MCP on the bus: its gauges stay timed out.
    EXPECT_EQ(ecp.fanWidget_p1->getErrorState(), ERR_TIMEOUT);
    EXPECT_TRUE(showsBenchValue<GaugeWidget>(
        bus, Signal::Bank3Update, *window.HarnelRooftop_window->Gauges->gauge(4)));

    // Closed by the user, the rooftop window stays closed through the next
    // discovery rounds while its controller keeps answering; the View menu
    // opens it again.
    testsupport::GuiSpy rounds { &GlobalSignals().RP1210, &RP1210SignalsContainer::DiscoveryRoundEnded };
    testsupport::GuiSpy found { &GlobalSignals().RP1210, &RP1210SignalsContainer::HarnelDetected };
    window.HarnelRooftop_window->close();
    ASSERT_FALSE(window.HarnelRooftop_window->isVisible());
    ASSERT_TRUE(testsupport::waitUntil([&] { return rounds.count() >= 4 && found.count() >= 3; }, 60000));
    EXPECT_FALSE(window.HarnelRooftop_window->isVisible());
    window.menu_bar->rooftopStatusAction->trigger();
    EXPECT_TRUE(window.HarnelRooftop_window->isVisible());

    QCoreApplication::processEvents();
    save(&page, "efan_page.png");
    save(window.ecp_mcp_window, "ecp_mcp_window.png");
    save(window.HarnelRooftop_window, "rooftop_window.png");
    save(&window, "main_window_efan.png");

    // Silence: the bench stops and the clock moves past the gauge time-out.
    more.stop();
    controllers.stop();
    // Frames already on their way arrive before the clock moves.
    ASSERT_TRUE(frameSentNowArrived(TarvikClient()));
    MonotonicClock::setManual(MonotonicClock::now());
    MonotonicClock::advance(11);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return panel.rpmWidget->getErrorState() == ERR_TIMEOUT; }, 60000));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return hybrid.gauge(5)->getErrorState() == ERR_TIMEOUT; }, 60000));
    EXPECT_EQ(hybrid.gauge(5)->displayValue(), QStringLiteral("0%"));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return ecp.fanWidget_n1->getErrorState() == ERR_TIMEOUT; }, 60000));
    EXPECT_EQ(window.HarnelRooftop_window->Gauges->gauge(1)->getErrorState(), ERR_TIMEOUT);
    MonotonicClock::useSystem();

    // Everything on the bus ends here, before the process's own shutdown.
    window.rp1210->killThreads();
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
}

} // namespace
