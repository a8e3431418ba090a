// The signal hub: every signal of every group with its argument types, and
// the delivery rules (direct on the GUI thread, queued and in order from
// other threads, the no-value marker only on real-valued signals).

#include "core/GlobalSignals.h"
#include "TestSupport.h"
#include "efan/FunctionHelpers.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QThread>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

// Readable QString values in failure messages.
static void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct SignalRow {
    const char* group; // empty: top level
    const char* name;
    const char* args; // "-" for none, else types separated by ", "
};

// Every hub signal with its argument types as documented.
const SignalRow kSignals[] = {
    { "", "StatusBarUpdate", "str" },
    { "", "ConnectionStatusChanged", "ConnectionStatus" },
    { "", "StatusBarError", "object" },
    { "", "StatusBarMessagePerSec", "object" },
    { "", "StatusBarLogininfo", "str" },
    { "", "UserConnect", "-" },
    { "", "RestartApplication", "-" },
    { "", "ExitApplication", "-" },
    { "", "KillThreads", "-" },
    { "", "StartConnectionHandlerLoop", "-" },
    { "", "StopConnectionHandlerLoop", "-" },
    { "", "RemoveRouterByID", "int" },
    { "RP1210", "StartConnect", "-" },
    { "RP1210", "DisconnectAdapter", "-" },
    { "RP1210", "EnableRx", "-" },
    { "RP1210", "DisableRx", "-" },
    { "RP1210", "Bank1Update", "int" },
    { "RP1210", "Bank2Update", "int" },
    { "RP1210", "Bank3Update", "int" },
    { "RP1210", "Bank_1_3_Update", "float, float" },
    { "RP1210", "Bank1Timeout", "-" },
    { "RP1210", "Bank2Timeout", "-" },
    { "RP1210", "Bank3Timeout", "-" },
    { "RP1210", "PNDetected", "str" },
    { "RP1210", "ECPDetected", "-" },
    { "RP1210", "MCPDetected", "-" },
    { "RP1210", "HarnelDetected", "-" },
    { "RP1210", "DiscoveryRoundEnded", "-" },
    { "RP1210", "DiscoveryCleared", "-" },
    { "RP1210", "FanErrorWithBank", "int, int, int" },
    { "RP1210", "DM1Message", "DiagnosticMessage" },
    { "RP1210", "DMMessages", "J1939Message" },
    { "RP1210", "StartCANCapture", "-" },
    { "RP1210", "StopCANCapture", "-" },
    { "RP1210", "SendDataToCANCapture", "J1939Message, str" },
    { "RP1210", "UpdateCANCaptureBtn", "-" },
    { "RP1210", "StopPNLoop", "-" },
    { "RP1210", "EngineRPMUpdate", "float" },
    { "RP1210", "VehicleSpeedUpdate", "float" },
    { "RP1210", "EngineLoadUpdate", "float" },
    { "RP1210", "CoolantTempUpdate", "float" },
    { "RP1210", "IMTUpdate", "float" },
    { "RP1210", "TransOilTempUpdate", "float" },
    { "RP1210", "ThermistorTempUpdate", "float" },
    { "RP1210", "TransFanRequestUpdate", "float" },
    { "RP1210", "EngineFanRequestUpdate", "float" },
    { "RP1210", "ACTMUpdate", "float" },
    { "RP1210", "PCSUpdate", "float" },
    { "RP1210", "WAVEUpdate", "float" },
    { "RP1210", "EngineRPMError", "int" },
    { "RP1210", "VehicleSpeedError", "int" },
    { "RP1210", "EngineLoadError", "int" },
    { "RP1210", "CoolantTempError", "int" },
    { "RP1210", "IMTError", "int" },
    { "RP1210", "TransOilTempError", "int" },
    { "RP1210", "ThermistorTempError", "int" },
    { "RP1210", "TransFanRequestError", "int" },
    { "RP1210", "EngineFanRequestError", "int" },
    { "RP1210", "ACTMError", "int" },
    { "RP1210", "PCSError", "int" },
    { "RP1210", "WAVEError", "int" },
    { "RP1210", "E00003_error", "int" },
    { "RP1210", "E04E03_error", "int" },
    { "RP1210", "E09903_error", "int" },
    { "RP1210", "E04E27_error", "int" },
    { "RP1210", "E04E80_error", "int" },
    { "RP1210", "E0FF00_error", "int" },
    { "RP1210", "E0FF03_error", "int" },
    { "RP1210", "E0FF66_error", "int" },
    { "RP1210", "E0FF80_error", "int" },
    { "ECP_MCP", "Bank1_9A_Update", "int" },
    { "ECP_MCP", "Bank1_98_Update", "int" },
    { "ECP_MCP", "ECP_78FF5A_Update", "int" },
    { "ECP_MCP", "MCP_75FF5A_Update", "int" },
    { "ECP_MCP", "FanN1Error", "int" },
    { "ECP_MCP", "FanN2Error", "int" },
    { "ECP_MCP", "FanP1Error", "int" },
    { "ECP_MCP", "FanP2Error", "int" },
    { "ECP_MCP", "FanP3Error", "int" },
    { "ECP_MCP", "ECP_78FF5A_Error", "int" },
    { "ECP_MCP", "MCP_75FF5A_Error", "int" },
    { "GUI", "SwitchView", "str" },
    { "GUI", "SwitchToEFan", "-" },
    { "GUI", "SwitchToBTMS", "-" },
    { "GUI", "SwitchBTMSSchematic", "-" },
    { "GUI", "ShowLPHPGroup", "bool" },
    { "GUI", "EnableCANDownload", "-" },
    { "GUI", "DisableCANDownload", "-" },
    { "GUI", "OpenDIDAuthentication", "-" },
    { "GUI", "StopDIDAuthentication", "-" },
    { "GUI", "StopTesterPresent", "-" },
    { "GUI", "StartTesterPresent", "-" },
    { "GUI", "OpenDIDHistogram", "-" },
    { "GUI", "ResizeGaugeLayouts", "int" },
    { "GUI", "ConnectButtonPressed", "-" },
    { "GUI", "DownloadButtonPressed", "-" },
    { "GUI", "ManualRADChanged", "float" },
    { "GUI", "ManualCACChanged", "float" },
    { "GUI", "ManualOCChanged", "float" },
    { "GUI", "ManualECPChanged", "float" },
    { "GUI", "ManualMCPChanged", "float" },
    { "GUI", "ManualModeChanged", "bool" },
    { "GUI", "ManualModeEnabled", "bool" },
    { "GUI", "ClearFaultBox", "-" },
    { "GUI", "ClearAnalogInputs", "-" },
    { "GUI", "DisableUserConnect", "-" },
    { "GUI", "EnableUserConnect", "-" },
    { "GUI", "UnitsSelected", "bool" },
    { "GUI", "FanPageSelected", "int" },
    { "GUI", "FireOverride", "bool" },
    { "GUI", "ReverseOverride", "bool" },
    { "GUI", "DisableDIDMenuAction", "str" },
    { "GUI", "DisableLoginMenuAction", "bool" },
    { "GUI", "DisableLogoutMenuAction", "bool" },
    { "GUI", "UpdateLastActivityTime", "-" },
    { "GUI", "StartUserSession", "-" },
    { "GUI", "EndUserSession", "-" },
    { "GUI", "ShowLandingPage", "-" },
    { "GUI", "HideLandingPage", "-" },
    { "GUI", "CloseOneWindow", "str" },
    { "GUI", "OpenEFanPage", "-" },
    { "GUI", "OpenBTMSPage", "-" },
    { "GUI", "OpenJ1939Generator", "-" },
    { "GUI", "OpenCalibratableParams", "-" },
    { "GUI", "OpenHistogram", "-" },
    { "GUI", "OpenDTCMonitor", "-" },
    { "GUI", "OpenControllerFlashing", "-" },
    { "GUI", "OpenECPMCPStatus", "-" },
    { "GUI", "OpenRooftopStatus", "-" },
    { "BTMS", "t1_ambient_update", "float" },
    { "BTMS", "t2_discharge_update", "float" },
    { "BTMS", "t3_evap_out_update", "float" },
    { "BTMS", "t4_coolant_out_update", "float" },
    { "BTMS", "t5_coolant_in_update", "float" },
    { "BTMS", "a1_cond_pressure_update", "float" },
    { "BTMS", "a2_evap_pressure_update", "float" },
    { "BTMS", "a3_coolant_level_update", "float" },
    { "BTMS", "a4_valve_position_update", "float" },
    { "BTMS", "d1_fan1_status_update", "int" },
    { "BTMS", "d2_fan2_status_update", "int" },
    { "BTMS", "d3_hp_switch_status", "int" },
    { "BTMS", "d4_lp_switch_status_update", "int" },
    { "BTMS", "d5_hvil_status_update", "int" },
    { "BTMS", "d13_reverse_status_update", "int" },
    { "BTMS", "d14_fire_status_update", "int" },
    { "BTMS", "compressor_speed_command", "float" },
    { "BTMS", "compressor_speed", "float" },
    { "BTMS", "compressor_voltage", "float" },
    { "BTMS", "compressor_current", "float" },
    { "BTMS", "compressor_power_kw", "float" },
    { "BTMS", "heater_power_command", "float" },
    { "BTMS", "heater1_power", "float" },
    { "BTMS", "heater2_power", "float" },
    { "BTMS", "pwm1_cond_fans_update", "float" },
    { "BTMS", "pwm2_update", "float" },
    { "BTMS", "pwm3_update", "float" },
    { "BTMS", "hvil_sink_current_update", "float" },
    { "BTMS", "heater1_voltage", "float" },
    { "BTMS", "heater2_voltage", "float" },
    { "BTMS", "pump1_speed", "float" },
    { "BTMS", "pump2_speed", "float" },
    { "BTMS", "pump1_speed_command", "float" },
    { "BTMS", "pump2_speed_command", "float" },
    { "BTMS", "pid_set_point", "float" },
    { "BTMS", "pid_p_term", "float" },
    { "BTMS", "pid_i_term", "float" },
    { "BTMS", "pid_elapsed_time", "float" },
    { "BTMS", "controller_input_voltage", "float" },
    { "BTMS", "changeSVGSize", "-" },
    { "BTMS", "hvil_in_status_update", "int" },
    { "BTMS", "hvil_out_status_update", "int" },
    { "BTMS", "quandra_detected", "-" },
    { "H8RM0415", "coolant_status", "int" },
    { "H8RM0415", "btms_mode", "int" },
    { "H8RM0415", "btms_state", "int" },
    { "H8RM0415", "fault_code", "int" },
    { "H8RM0415", "power_estimate", "float" },
    { "H8RM0415", "hvil_status", "int" },
    { "H8RM0415", "fan_pwm_output", "float" },
    { "ZJX58RM0284", "info_box", "int, int, float, int, int" },
};

QString cppType(const QString& documented)
{
    static const std::map<QString, QString> types = {
        { "int", "int" },
        { "float", "double" },
        { "str", "QString" },
        { "bool", "bool" },
        { "object", "QVariant" },
        { "J1939Message", "J1939Message" },
        { "DiagnosticMessage", "DiagnosticMessage" },
        { "ConnectionStatus", "ConnectionStatus" },
    };
    const auto it = types.find(documented);
    return it == types.end() ? QStringLiteral("?") + documented : it->second;
}

QString expectedSignature(const SignalRow& row)
{
    QStringList args;
    if (QString::fromLatin1(row.args) != QLatin1String("-"))
        for (const QString& a : QString::fromLatin1(row.args).split(QStringLiteral(", ")))
            args << cppType(a);
    return QString::fromLatin1(row.name) + QLatin1Char('(') + args.join(QLatin1Char(',')) + QLatin1Char(')');
}

const std::map<QString, const QObject*>& groups()
{
    auto& hub = GlobalSignals();
    static const std::map<QString, const QObject*> g = {
        { "", &hub },
        { "RP1210", &hub.RP1210 },
        { "ECP_MCP", &hub.RP1210.ECP_MCP },
        { "GUI", &hub.GUI },
        { "BTMS", &hub.BTMS },
        { "H8RM0415", &hub.H8RM0415 },
        { "ZJX58RM0284", &hub.ZJX58RM0284 },
    };
    return g;
}

// The signals a group declares itself (not those of QObject).
QStringList ownSignals(const QObject* group)
{
    const QMetaObject* mo = group->metaObject();
    QStringList out;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        if (mo->method(i).methodType() == QMetaMethod::Signal)
            out << QString::fromLatin1(mo->method(i).methodSignature());
    return out;
}

} // namespace

TEST(GlobalSignals, EverySignalHasItsNameAndArgumentTypes)
{
    std::map<QString, QStringList> expected;
    for (const SignalRow& row : kSignals)
        expected[QString::fromLatin1(row.group)] << expectedSignature(row);

    int total = 0;
    for (const auto& [name, group] : groups()) {
        const QStringList actual = ownSignals(group);
        const QStringList& wanted = expected[name];
        total += actual.size();
        for (const QString& w : wanted)
            EXPECT_TRUE(actual.contains(w))
                << "group '" << name.toStdString() << "' lacks " << w.toStdString();
        for (const QString& a : actual)
            EXPECT_TRUE(wanted.contains(a))
                << "group '" << name.toStdString() << "' has an undocumented " << a.toStdString();
        EXPECT_EQ(actual.size(), wanted.size()) << "group '" << name.toStdString() << "'";
    }
    EXPECT_EQ(total, 180);
    EXPECT_EQ(std::size(kSignals), 180u);
}

TEST(GlobalSignals, FlagIsFalseAtConstruction)
{
    GlobalSignalsContainer hub;
    EXPECT_FALSE(hub.rp121032_missing);
}

TEST(GlobalSignals, EmissionOnGuiThreadRunsSlotsBeforeReturning)
{
    QObject receiver;
    std::vector<int> calls;
    QObject::connect(&GlobalSignals().GUI, &GUISignalsContainer::UpdateLastActivityTime, &receiver,
        [&] { calls.push_back(1); });
    QObject::connect(&GlobalSignals().GUI, &GUISignalsContainer::UpdateLastActivityTime, &receiver,
        [&] { calls.push_back(2); });
    emit GlobalSignals().GUI.UpdateLastActivityTime();
    EXPECT_EQ(calls, (std::vector<int> { 1, 2 }));
}

TEST(GlobalSignals, EmissionsFromWorkerArriveOnGuiThreadInOrder)
{
    constexpr int kCount = 10000;
    QObject receiver;
    std::vector<int> values;
    int offGuiThread = 0;
    QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Update, &receiver, [&](int v) {
        if (QThread::currentThread() != qApp->thread())
            ++offGuiThread;
        values.push_back(v);
    });

    std::thread worker([] {
        for (int i = 0; i < kCount; ++i)
            emit GlobalSignals().RP1210.Bank1Update(i);
    });
    worker.join();
    EXPECT_TRUE(values.empty()) << "delivered before the GUI event loop ran";

    ASSERT_TRUE(testsupport::waitUntil([&] { return values.size() == std::size_t(kCount); }));
    EXPECT_EQ(offGuiThread, 0);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(values[std::size_t(i)], i) << "at position " << i;
}

TEST(GlobalSignals, RecordsCrossThreadsUnchanged)
{
    QObject receiver;
    std::vector<DiagnosticMessage> dm1;
    std::vector<std::pair<J1939Message, QString>> captured;
    QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, &receiver,
        [&](const DiagnosticMessage& m) { dm1.push_back(m); });
    QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::SendDataToCANCapture, &receiver,
        [&](const J1939Message& m, const QString& dir) { captured.emplace_back(m, dir); });

    const DiagnosticMessage fault(0x4E, 0x04, 0x00, { { 521507, 5, 1, false } });
    const J1939Message frame(0xFECA, 6, 0x4E, 0xFF, QByteArray::fromHex("0400237F0701FFFF"));
    std::thread worker([&] {
        emit GlobalSignals().RP1210.DM1Message(fault);
        emit GlobalSignals().RP1210.SendDataToCANCapture(frame, QStringLiteral("rx"));
    });
    worker.join();

    ASSERT_TRUE(testsupport::waitUntil([&] { return dm1.size() == 1 && captured.size() == 1; }));
    EXPECT_EQ(dm1[0], fault);
    EXPECT_EQ(captured[0].first, frame);
    EXPECT_EQ(captured[0].second, QStringLiteral("rx"));
}

TEST(GlobalSignals, NoValueMarkerTravelsUnchangedOnRealSignal)
{
    QObject receiver;
    std::vector<double> values;
    QObject::connect(&GlobalSignals().BTMS, &BTMSSignalsContainer::t1_ambient_update, &receiver,
        [&](double v) { values.push_back(v); });
    std::thread worker([] { emit GlobalSignals().BTMS.t1_ambient_update(DEFAULT_VALUE_CODE); });
    worker.join();
    ASSERT_TRUE(testsupport::waitUntil([&] { return values.size() == 1; }));
    EXPECT_TRUE(values[0] == DEFAULT_VALUE_CODE);
    EXPECT_EQ(values[0], -3735928559.0);
}

TEST(GlobalSignals, IntegerSignalRefusesWhatIsNotA32BitInteger)
{
    QObject receiver;
    std::vector<int> values;
    QObject::connect(&GlobalSignals().BTMS, &BTMSSignalsContainer::d1_fan1_status_update, &receiver,
        [&](int v) { values.push_back(v); });

    struct Case {
        double value;
        bool accepted;
    };
    const Case cases[] = {
        { DEFAULT_VALUE_CODE, false },
        { 2147483648.0, false },
        { -2147483649.0, false },
        { 2.5, false },
        { std::numeric_limits<double>::quiet_NaN(), false },
        { std::numeric_limits<double>::infinity(), false },
        { 3.0, true },
        { -2147483648.0, true },
        { 2147483647.0, true },
    };
    std::vector<int> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(
            emitInt(GlobalSignals().BTMS, &BTMSSignalsContainer::d1_fan1_status_update, c.value), c.accepted)
            << c.value;
        if (c.accepted)
            expected.push_back(int(c.value));
    }
    EXPECT_EQ(values, expected);
}
