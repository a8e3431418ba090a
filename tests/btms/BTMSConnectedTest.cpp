// The BTMS decoders and watchdog against the bench's simulated BTMS over the
// fake RP1210 driver: frames go from the bench through the driver, the
// client's receive thread and the routers to the hub, and arrive on the GUI
// thread. Each variant's values reach the hub with the right numbers; a
// message that falls silent has only its values blanked after the (moved)
// 3 s; the watchdog does nothing while another page is current.
//
// The variant flags are never cleared within a run: ctest runs each test in
// a process of its own, and the declaration order keeps a run of the whole
// program right too (the bus maker's units, which set their flag, last).

#include "BtmsController.h"
#include "BtmsHubRecorder.h"
#include "BusPeer.h"
#include "MonotonicClock.h"
#include "RP1210Messages.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikRP1210Client.h"
#include "btms/BTMSSignals.h"
#include "bus/CANClient.h"
#include "core/GlobalVariables.h"
#include "core/UDSConfigSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace buspeer;
using namespace std::chrono_literals;
using bench::BtmsVariant;
using S = BtmsSignal;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

constexpr double NA = DEFAULT_VALUE_CODE;
// The bound of every wait: generous for a sanitizer build on two busy
// cores; a wait that is met returns at once.
constexpr int kWaitMs = 60000;

// The main client connected through the fake RP1210 driver, a decoder on
// it, and the simulated BTMS on the bus.
class Connected : public ::testing::Test {
protected:
    void SetUp() override
    {
        uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
        uds_config().setLastDevice(1);
        AdapterFactory::rp1210Of(client).readConfig();
        const AdapterResult id
            = client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("500"), QStringLiteral("1")));
        ASSERT_TRUE(id.ok()) << client.resultText(id).toStdString();
        AdapterFactory::rp1210Of(client).setAllFiltersToPass();
        client.start_rx();
        View::setPage(QStringLiteral("btms"));
    }
    void TearDown() override
    {
        if (btms)
            btms->stop();
        client.stop_rx();
        client.disconnect();
        fakedrivers::fakeControl(drivers->rp1210Library, "reset");
    }

    void startBtms(BtmsVariant variant, bool frozen = true)
    {
        bench::ControllerConfig config = bench::BtmsController::variantConfig(variant);
        config.timing.dm1Period = 0ms;
        btms = std::make_unique<bench::BtmsController>(config);
        btms->setFrozen(frozen);
        std::string error;
        ASSERT_TRUE(btms->start(vbus::busNameFromEnvironment(), &error)) << error;
    }

    // Waits until every signal's last value is the expected one (within
    // half a step of its field); reports those that are not.
    void expectValues(const std::vector<std::tuple<S, double, double>>& expected, int timeoutMs = kWaitMs)
    {
        const auto matches = [&](S s, double want, double tolerance) {
            const auto got = hub.value(s);
            if (!got)
                return false;
            return want == NA ? *got == NA : *got != NA && std::abs(*got - want) <= tolerance;
        };
        testsupport::waitUntil(
            [&] {
                for (const auto& [s, want, tolerance] : expected)
                    if (!matches(s, want, tolerance))
                        return false;
                return true;
            },
            timeoutMs);
        for (const auto& [s, want, tolerance] : expected) {
            const auto got = hub.value(s);
            EXPECT_TRUE(matches(s, want, tolerance)) << btmsSignalName(s) << " wants " << want << ", has "
                                                     << (got ? std::to_string(*got) : "nothing");
        }
    }

    // The watchdog's periods pass only when a test moves the clock.
    MonotonicClock::ScopedManual clock { 1000.0 };
    CANClient client;
    BTMSSignals decoder { client, nullptr, 5ms };
    BtmsHubRecorder hub;
    std::unique_ptr<bench::BtmsController> btms;
};

// The values of the bench's frozen state as the dashboard shows them.
const std::vector<std::tuple<S, double, double>> kStandardValues = {
    { S::t1_ambient_update, 25, 0.016 },
    { S::t2_discharge_update, 60, 0.016 },
    { S::t3_evap_out_update, 8, 0.016 },
    { S::t4_coolant_out_update, 22, 0.016 },
    { S::t5_coolant_in_update, 27, 0.016 },
    { S::a1_cond_pressure_update, 1200, 0.55 },
    { S::a2_evap_pressure_update, 300, 0 },
    { S::a3_coolant_level_update, 80, 0 },
    { S::a4_valve_position_update, 40, 0 },
    { S::d1_fan1_status_update, 1, 0 },
    { S::d2_fan2_status_update, 1, 0 },
    { S::d3_hp_switch_status, 1, 0 },
    { S::d4_lp_switch_status_update, 1, 0 },
    { S::d5_hvil_status_update, 1, 0 },
    { S::ReverseOverride, 0, 0 },
    { S::FireOverride, 0, 0 },
    { S::compressor_speed_command, 3000, 0 },
    { S::compressor_speed, 3000, 0 },
    { S::compressor_voltage, 640, 0 },
    { S::compressor_current, 12.5, 1e-9 },
    { S::compressor_power_kw, 8, 1e-9 },
    { S::heater_power_command, 0, 0 },
    { S::heater1_power, 0, 0 },
    { S::heater2_power, 0, 0 },
    { S::pwm1_cond_fans_update, 50, 0 },
    { S::pwm2_update, 0, 0 },
    { S::pwm3_update, 0, 0 },
    { S::hvil_sink_current_update, 10, 1e-9 },
    { S::heater1_voltage, 600, 0 },
    { S::heater2_voltage, 600, 0 },
    { S::pump1_speed, 3000, 0 },
    { S::pump2_speed, 2500, 0 },
    { S::pump1_speed_command, 60, 0 },
    { S::pump2_speed_command, 50, 0 },
    { S::pid_set_point, 25, 0 },
    { S::pid_p_term, 1.5, 1e-9 },
    { S::pid_i_term, -0.75, 1e-9 },
    { S::pid_elapsed_time, 12.34, 1e-9 },
    { S::controller_input_voltage, 25.2, 1e-9 },
};

std::vector<std::tuple<S, double, double>> without(
    std::vector<std::tuple<S, double, double>> base, const std::vector<S>& dropped)
{
    base.erase(std::remove_if(base.begin(), base.end(),
                   [&](const auto& e) {
                       return std::find(dropped.begin(), dropped.end(), std::get<0>(e)) != dropped.end();
                   }),
        base.end());
    return base;
}

std::vector<std::tuple<S, double, double>> with(
    std::vector<std::tuple<S, double, double>> base, const std::vector<std::tuple<S, double, double>>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

bool hasText(const QStringList& texts, const QString& end)
{
    for (const QString& t : texts)
        if (t.startsWith(QStringLiteral("Connected: ")) == false && t.endsWith(end))
            return true;
    return false;
}

// The status text comes after the values of the message that carries it,
// and the part number is stored after its value went out: each is waited
// for in its own right.
bool waitForText(const BtmsHubRecorder& hub, const QString& end)
{
    return testsupport::waitUntil([&] { return hasText(hub.texts, end); }, kWaitMs);
}

bool waitForPartNumber(quint8 address, const QString& partNumber)
{
    return testsupport::waitUntil(
        [&] { return GlobalVariables().partNumber(address) == partNumber; }, kWaitMs);
}

TEST_F(Connected, StandardUnit)
{
    startBtms(BtmsVariant::Standard);
    expectValues(kStandardValues);
    EXPECT_TRUE(
        waitForText(hub, QStringLiteral("Tarvik Kestrion BTMS | Firmware ID: 58RM0305, Rev 3 (25.2V)")))
        << hub.texts.join(QLatin1Char('\n')).toStdString();
    waitForPartNumber(0xBC, QStringLiteral("58RM0305"));
    ASSERT_FALSE(hub.texts.isEmpty());
    EXPECT_TRUE(hub.texts.first().contains(QStringLiteral("   CID: ")));
    EXPECT_EQ(GlobalVariables().partNumber(0xBC), QStringLiteral("58RM0305"));
    EXPECT_FALSE(GlobalVariables().quandraDetected());
    EXPECT_FALSE(GlobalVariables().zjx58rm0284Detected());
}

TEST_F(Connected, BrakkaUnit)
{
    startBtms(BtmsVariant::Brakka);
    // 0xFF21 takes the Brakka layout once message 9 has stored the part number.
    // Messages 3 to 5 come only in its own layouts: no valve, no reverse or
    // fire state, no second heater.
    expectValues(
        with(without(kStandardValues,
                 { S::a4_valve_position_update, S::ReverseOverride, S::FireOverride, S::heater2_power }),
            { { S::hvil_in_status_update, 0, 0 }, { S::hvil_out_status_update, 0, 0 } }));
    EXPECT_TRUE(waitForText(hub, QStringLiteral("Tarvik Kestrion BTMS | Firmware ID: Rev 3")));
    waitForPartNumber(0xBC, QStringLiteral("58RM0190"));
    EXPECT_EQ(GlobalVariables().partNumber(0xBC), QStringLiteral("58RM0190"));
    EXPECT_FALSE(GlobalVariables().zjx58rm0284Detected());
}

TEST_F(Connected, ZjxUnit)
{
    startBtms(BtmsVariant::Zjx);
    expectValues(with(kStandardValues, { { S::hvil_status, 0, 0 } }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !hub.infoBoxes.isEmpty(); }, kWaitMs));
    EXPECT_EQ(hub.infoBoxes.last(), QStringLiteral("3,1,4000,2,0"));
    EXPECT_TRUE(GlobalVariables().zjx58rm0284Detected());
    EXPECT_FALSE(GlobalVariables().quandraDetected());
}

TEST_F(Connected, ASilentMessageHasOnlyItsValuesBlanked)
{
    startBtms(BtmsVariant::Standard, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return decoder.timeouts.isWatching(); }, kWaitMs));
    // Message 9 comes once a second, the others ten times: two of its
    // values make sure every message came during the period.
    const auto secondOfTraffic = [&] {
        const std::size_t from = hub.emissions.size();
        return testsupport::waitUntil(
            [&] {
                const auto v = hub.valuedSince(from);
                return std::count(v.begin(), v.end(), S::controller_input_voltage) >= 2;
            },
            kWaitMs);
    };
    const auto check = [&] {
        const auto polls = decoder.timeouts.pollCount();
        MonotonicClock::advance(3.0);
        return testsupport::waitUntil([&] { return decoder.timeouts.pollCount() > polls + 1; }, kWaitMs);
    };
    ASSERT_TRUE(secondOfTraffic());
    // Message 3 stops. The period it was last received in passes unblanked.
    btms->setSilent("3", true);
    std::size_t before = hub.emissions.size();
    ASSERT_TRUE(check());
    EXPECT_TRUE(hub.markedSince(before).empty());
    // A period without it: its values, and only they, are blanked.
    ASSERT_TRUE(secondOfTraffic());
    before = hub.emissions.size();
    ASSERT_TRUE(check());
    EXPECT_EQ(hub.markedSince(before), std::vector<S> { S::a4_valve_position_update });
    EXPECT_EQ(*hub.value(S::a4_valve_position_update), NA);
    // The status displays keep their last value.
    ASSERT_TRUE(hub.value(S::d1_fan1_status_update));
    EXPECT_NE(*hub.value(S::d1_fan1_status_update), NA);
}

TEST_F(Connected, NoWatchdogWhileAnotherPageIsCurrent)
{
    View::setPage(QStringLiteral("efan"));
    startBtms(BtmsVariant::Standard);
    const auto polls = decoder.timeouts.pollCount();
    MonotonicClock::advance(30);
    ASSERT_TRUE(testsupport::waitUntil([&] { return decoder.timeouts.pollCount() > polls + 3; }, kWaitMs));
    EXPECT_FALSE(decoder.timeouts.isWatching());
    // Nothing decoded and nothing blanked while the E-Fan page shows.
    EXPECT_TRUE(hub.emissions.empty());
    // The BTMS page, however it becomes current: values, and a watchdog.
    View::setPage(QStringLiteral("btms"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return decoder.timeouts.isWatching(); }, kWaitMs));
    expectValues({ { S::t1_ambient_update, 25, 0.016 } });
}

TEST_F(Connected, BusMakersFirstUnit)
{
    startBtms(BtmsVariant::H8rm0415);
    // No message 9, and the six-byte 0xFFCD carries no HV voltage: the
    // voltage alternates between message 4's and the marker. The HVIL
    // status and fan PWM of messages 3 and 6 give way to the pair's.
    expectValues(with(without(kStandardValues,
                          { S::controller_input_voltage, S::compressor_voltage, S::d5_hvil_status_update,
                              S::pwm1_cond_fans_update }),
        { { S::coolant_status, 1, 0 }, { S::btms_mode, 3, 0 }, { S::btms_state, 1, 0 },
            { S::fault_code, 0, 0 }, { S::power_estimate, 5000, 0 }, { S::hvil_status, 0, 0 },
            { S::fan_pwm_output, 50, 0 } }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !hub.markedSince(0).empty(); }, kWaitMs));
    EXPECT_EQ(hub.markedSince(0), std::vector<S> { S::compressor_voltage });
    EXPECT_TRUE(GlobalVariables().quandraDetected());
    testsupport::waitUntil([&] { return !hub.manualMode.isEmpty(); }, kWaitMs);
    EXPECT_EQ(hub.manualMode, QStringList { QStringLiteral("false") });
}

TEST_F(Connected, BusMakersSecondUnit)
{
    const bool flagBefore = GlobalVariables().quandraDetected();
    startBtms(BtmsVariant::Unit58rm0327);
    expectValues(with(without(kStandardValues, { S::d5_hvil_status_update, S::pwm1_cond_fans_update }),
        { { S::coolant_status, 1, 0 }, { S::power_estimate, 5000, 0 }, { S::fan_pwm_output, 50, 0 } }));
    ASSERT_TRUE(waitForPartNumber(0x98, QStringLiteral("58RM0327")));
    EXPECT_TRUE(GlobalVariables().quandraDetected());
    // Its part number keeps manual mode on after the variant flag turned it off.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return hub.manualMode.size() >= (flagBefore ? 1 : 2); }, kWaitMs));
    if (!flagBefore) {
        EXPECT_EQ(hub.manualMode.first(), QStringLiteral("false"));
    }
    EXPECT_EQ(hub.manualMode.last(), QStringLiteral("true"));
}

} // namespace
