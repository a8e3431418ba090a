// The E-Fan dashboard of the main window against the bench: connect
// through the bench's RP1210 driver, the gauges show what the controllers
// send (read back from the widgets), manual mode sends commands and the
// gauges follow the controller's answer, the ECP/MCP and rooftop windows
// open only once those controllers answer, and a silent bus greys the
// gauges after the gauge time-out (moved on by the test's clock).
// Screenshots of the page and the two windows with live values.

#include "BusPeer.h"
#include "CANClient.h"
#include "ConnectionHandler.h"
#include "ControlMainWindow.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "EFanDecoder.h"
#include "EFanPage.h"
#include "FanPages.h"
#include "FanTrafficPeer.h"
#include "GaugeWidget.h"
#include "GlobalSignals.h"
#include "J1939Gauges.h"
#include "MainStatusBar.h"
#include "ManualModeGroupBox.h"
#include "MonotonicClock.h"
#include "RP1210Handler.h"
#include "StatusWindows.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QTest>

#include <gtest/gtest.h>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

QString speedText(int raw)
{
    return QString::number(efan::calculateSpeed(raw * 0.5).bank) + QLatin1Char('%');
}

void save(QWidget* w, const char* name)
{
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(w->grab().save(folder + QLatin1Char('/') + QLatin1String(name)));
}

TEST(EFanDashboardOnTheBench, LiveGaugesManualModeStatusWindowsAndSilence)
{
    bench::ControllerBench controllers;
    ASSERT_TRUE(controllers.add(bench::makeController("efan")));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;
    efantest::FanTrafficPeer traffic;

    ControlMainWindow window;
    window.switchToEFan();
    window.show();
    EFanPage& page = *window.efanPage;
    FanPage& hybrid = *page.FanPages->page(0);
    emit GlobalSignals().GUI.FanPageSelected(0);
    emit GlobalSignals().GUI.UnitsSelected(true);
    emit GlobalSignals().RP1210.StartConnect();

    // Live values: engine, vehicle, the fan banks, a failed fan.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return page.j1939Gauges->rpmWidget->displayValue() == QStringLiteral("1800"); }, 20000))
        << window.status->currentMessage().toStdString();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return page.j1939Gauges->speedWidget->displayValue() == QStringLiteral("62"); }));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return page.j1939Gauges->coolantWidget->displayValue() == QStringLiteral("194.0"); }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(5)->displayValue() == speedText(150); }))
        << hybrid.gauge(5)->displayValue().toStdString();
    EXPECT_EQ(hybrid.gauge(1)->displayValue(), speedText(120));
    EXPECT_EQ(hybrid.gauge(3)->displayValue(), speedText(140));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(2)->getErrorState() == ERR_FAN_FAIL; }));
    EXPECT_EQ(hybrid.gauge(1)->getErrorState(), ERR_NONE);

    // Discovery has run (the part number shows): without an ECP, MCP or
    // rooftop cooler on the bus their windows stay closed.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window.status->currentMessage().contains(QStringLiteral("58KA0451")); }, 20000));
    testsupport::waitUntil([] { return false; }, 2000); // one more poll round
    EXPECT_FALSE(window.ecp_mcp_window->isVisible());
    EXPECT_FALSE(window.HarnelRooftop_window->isVisible());

    // Manual mode: offered after the connect, switched on by the user; the
    // controller follows the command and the gauges follow the controller.
    ManualModeGroupBox& box = *page.manualModeGroupBox;
    ASSERT_TRUE(testsupport::waitUntil([&] { return box.state() == ManualModeGroupBox::State::Off; }));
    QTest::keyClick(&box, Qt::Key_Space);
    ASSERT_EQ(box.state(), ManualModeGroupBox::State::On);
    box.manual_RAD->setValue(55.5);
    box.manual_CAC->setValue(42);
    box.manual_OC->setValue(80);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return traffic.commandsSeen.load() > 0 && traffic.rad == 111; }, 10000))
        << traffic.rad.load();
    EXPECT_EQ(traffic.cac.load(), 84);
    EXPECT_EQ(traffic.oc.load(), 160);
    EXPECT_TRUE(testsupport::waitUntil([&] { return hybrid.gauge(8)->displayValue() == speedText(111); }))
        << hybrid.gauge(8)->displayValue().toStdString();
    EXPECT_EQ(hybrid.gauge(1)->displayValue(), speedText(84));
    EXPECT_EQ(hybrid.gauge(4)->displayValue(), speedText(160));

    // An ECP and a rooftop cooler join the bus: their windows open.
    bench::ControllerBench more;
    ASSERT_TRUE(more.add(bench::makeController("ecp")));
    ASSERT_TRUE(more.add(bench::makeController("rooftop")));
    ASSERT_TRUE(more.start(vbus::busNameFromEnvironment(), &error)) << error;
    traffic.ecpAndRooftop = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.ecp_mcp_window->isVisible(); }, 20000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.HarnelRooftop_window->isVisible(); }, 20000));
    const QString ecpSpeed = QString::number(efan::calculateSpeed(2 * 150 / 5).bank) + QLatin1Char('%');
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return window.ecp_mcp_window->fanWidget_n1->displayValue() == ecpSpeed;
    })) << window.ecp_mcp_window->fanWidget_n1->displayValue().toStdString();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return window.ecp_mcp_window->fanWidget_n2->getErrorState() == ERR_FAN_FAIL; }));
    EXPECT_EQ(window.ecp_mcp_window->fanWidget_n1->getErrorState(), ERR_NONE);
    const QString rooftopSpeed = QString::number(efan::calculateSpeed(2 * 175 / 5).bank) + QLatin1Char('%');
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return window.HarnelRooftop_window->Gauges->gauge(4)->displayValue() == rooftopSpeed; }));

    QCoreApplication::processEvents();
    save(&page, "efan_page.png");
    save(window.ecp_mcp_window, "ecp_mcp_window.png");
    save(window.HarnelRooftop_window, "rooftop_window.png");
    save(&window, "main_window_efan.png");

    // Silence: the traffic stops and the clock moves past the gauge time-out.
    traffic.sending = false;
    traffic.ecpAndRooftop = false;
    testsupport::waitUntil([] { return false; }, 300);
    MonotonicClock::setManual(MonotonicClock::now());
    MonotonicClock::advance(11);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return page.j1939Gauges->rpmWidget->getErrorState() == ERR_TIMEOUT; }, 5000));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return hybrid.gauge(5)->getErrorState() == ERR_TIMEOUT; }, 5000));
    EXPECT_EQ(hybrid.gauge(5)->displayValue(), QStringLiteral("0%"));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return window.ecp_mcp_window->fanWidget_n1->getErrorState() == ERR_TIMEOUT; }, 5000));
    MonotonicClock::useSystem();

    // Everything on the bus ends here, before the process's own shutdown.
    window.rp1210->killThreads();
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
    more.stop();
    controllers.stop();
}

} // namespace
