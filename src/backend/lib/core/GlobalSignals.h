#pragma once

// The program-wide signal hub: one QObject with the top-level signals and one
// member object per group, through which the subsystems tell each other what
// happened. Emitters do not know their receivers.
//
// Argument types: integer values are `int` (32 bits), real values `double`,
// texts `QString`, flags `bool`, "any value" `QVariant`; `J1939Message` and
// `DiagnosticMessage` are shared immutable records.
//
// Delivery rule. Every slot connected to the hub runs on the GUI thread:
// - connect with a receiver (or context object) that lives on the GUI thread,
//     QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::PNDetected,
//                      receiverOnGuiThread, &Receiver::onPn);
//   (a lambda takes the same context object as its third argument). Never
//   connect a lambda without a context object: it would run on the emitting
//   thread.
// - With the default Qt::AutoConnection, an emission on the GUI thread runs
//   the slots at once, in connection order, before the emission returns;
//   an emission on any other thread queues one call per slot to the GUI
//   thread, with copies of the arguments, delivered in the order that
//   thread emitted.
// Connections are made when a receiver is built and end when it is destroyed.
//
// Integer signals cannot carry the no-value marker (it does not fit in 32
// bits). An emitter holding a real value for an integer signal goes through
// `emitInt`, which refuses a value that is not a 32-bit integer and returns
// false so that the emitter can log and go on; no receiver is called then.
//
// The hub itself holds no lock; `rp121032_missing` is touched on the GUI
// thread only.

#include "DiagnosticMessage.h"
#include "J1939Message.h"
#include "connection/ConnectionStatus.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// Signals of the ECP/MCP status window.
class ECP_MCPSignalsContainer : public QObject {
    Q_OBJECT

public:
    explicit ECP_MCPSignalsContainer(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // ECP fan speed (from address 0x9A) for the ECP/MCP window; 0 on time-out
    void Bank1_9A_Update(int);
    // MCP fan speed (from address 0x98); 0 on time-out
    void Bank1_98_Update(int);
    // ECP value from PGN 0x78FF of address 0x5A
    void ECP_78FF5A_Update(int);
    // MCP value from PGN 0x75FF of address 0x5A
    void MCP_75FF5A_Update(int);
    // state of ECP fan N1: 0 ok, 1 timed out, 2 failed
    void FanN1Error(int);
    // state of ECP fan N2, as above
    void FanN2Error(int);
    // state of MCP fan P1, as above
    void FanP1Error(int);
    // state of MCP fan P2, as above
    void FanP2Error(int);
    // state of MCP fan P3, as above
    void FanP3Error(int);
    // time-out flag (1 or 0) of PGN 0x78FF from 0x5A
    void ECP_78FF5A_Error(int);
    // time-out flag (1 or 0) of PGN 0x75FF from 0x5A
    void MCP_75FF5A_Error(int);
};

// Adapters, E-Fan live values and time-outs, controller detection, DM
// messages and CAN capture.
class RP1210SignalsContainer : public QObject {
    Q_OBJECT

public:
    explicit RP1210SignalsContainer(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

public:
    ECP_MCPSignalsContainer ECP_MCP;

signals:
    // automatic connect at start: the adapter tab of the saved type applied its saved selection; the
    // connection loop resets and sets its connect flag
    void StartConnect();
    // shutdown: both CAN clients disconnect their adapters
    void DisconnectAdapter();
    // adapter connected: the E-Fan handler starts its gauge time-out thread
    void EnableRx();
    // never emitted; no receiver
    void DisableRx();
    // speed of fan bank 1 (RAD) for the fan-page gauges
    void Bank1Update(int);
    // speed of fan bank 2 (CAC) for the fan-page gauges
    void Bank2Update(int);
    // speed of fan bank 3 (oil cooler or hybrid) for the fan-page gauges
    void Bank3Update(int);
    // pair (bank 1 speed, bank 3 speed) for the fan page that shows both on one gauge; -99 marks the side not
    // carried
    void Bank_1_3_Update(double bank1, double bank3);
    // bank 1 status not received for GAUGE_TIMEOUT: its gauges show the time-out state
    void Bank1Timeout();
    // the same for bank 2
    void Bank2Timeout();
    // the same for bank 3
    void Bank3Timeout();
    // the controllers' part-number text changed (the sorted part numbers joined by a blank, a vertical bar
    // and a blank); saved to the key pn of the settings section View
    void PNDetected(const QString&);
    // an ECP controller answered the software-identification poll (every poll cycle): ECP/MCP window and ECP
    // manual rows appear
    void ECPDetected();
    // the same for an MCP controller
    void MCPDetected();
    // the rooftop hybrid cooler answered the poll (every poll cycle): rooftop window and its manual row
    // appear
    void HarnelDetected();
    // a discovery poll round ended (after its detections): a controller not heard for
    // DiscoveryRoster::kMissedRounds rounds in a row is no longer listed
    void DiscoveryRoundEnded();
    // the connection was reset: no controller is listed any more
    void DiscoveryCleared();
    // (fan number 1 to 12, state 0 ok or 2 failed, bank: 0xB100, 0xB200, 0xB300, or -1 for the newer status
    // message) for one fan gauge
    void FanErrorWithBank(int fan, int state, int bank);
    // a DM1 from one of the fault box's controller addresses, decoded, for the fault box
    void DM1Message(const DiagnosticMessage&);
    // a raw DM1, DM2 or acknowledgement frame for the diagnostic monitor
    void DMMessages(const J1939Message&);
    // capture button pressed on: start a CAN capture
    void StartCANCapture();
    // capture button off, or shutdown: stop the capture and write the trace file
    void StopCANCapture();
    // (frame, "rx" or "tx"): one frame for a running capture
    void SendDataToCANCapture(const J1939Message& msg, const QString& direction);
    // the main window switched page: the capture button re-reads the capture state
    void UpdateCANCaptureBtn();
    // emitted after each BTMS firmware-identification message; no receiver
    void StopPNLoop();
    // engine speed (rpm) for the J1939 gauge panel
    void EngineRPMUpdate(double);
    // vehicle speed (km/h)
    void VehicleSpeedUpdate(double);
    // engine load (%)
    void EngineLoadUpdate(double);
    // engine coolant temperature (°C)
    void CoolantTempUpdate(double);
    // intake manifold temperature (°C)
    void IMTUpdate(double);
    // transmission oil temperature (°C)
    void TransOilTempUpdate(double);
    // thermistor temperature (°C)
    void ThermistorTempUpdate(double);
    // transmission fan-speed request (%)
    void TransFanRequestUpdate(double);
    // engine fan-speed request (%)
    void EngineFanRequestUpdate(double);
    // ACTM fan request (%) for the diesel-electric fan page
    void ACTMUpdate(double);
    // PCS fan request (%) for the same page
    void PCSUpdate(double);
    // WAVE fan request (%) for the same page
    void WAVEUpdate(double);
    // time-out flag of EEC1 (PGN 0xF004): 1 when not received for GAUGE_TIMEOUT, else 0
    void EngineRPMError(int);
    // time-out flag of CCVS (0xFEF1): 1 when not received for GAUGE_TIMEOUT, else 0
    void VehicleSpeedError(int);
    // time-out flag of EEC2 (0xF003): 1 when not received for GAUGE_TIMEOUT, else 0
    void EngineLoadError(int);
    // time-out flag of ET1 (0xFEEE): 1 when not received for GAUGE_TIMEOUT, else 0
    void CoolantTempError(int);
    // time-out flag of IC1 (0xFEF6): 1 when not received for GAUGE_TIMEOUT, else 0
    void IMTError(int);
    // time-out flag of TRF1 (0xFEF8): 1 when not received for GAUGE_TIMEOUT, else 0
    void TransOilTempError(int);
    // time-out flag of PGN 0xB400: 1 when not received for GAUGE_TIMEOUT, else 0
    void ThermistorTempError(int);
    // never emitted; the J1939 panel takes its transmission fan-request time-out from the CM1 flags instead
    void TransFanRequestError(int);
    // never emitted; the engine fan-request gauge takes its time-out from E0FF00_error
    void EngineFanRequestError(int);
    // time-out flag of 0xE0FF from 0x03: 1 when not received for GAUGE_TIMEOUT, else 0
    void ACTMError(int);
    // time-out flag of 0xE0FF from 0x80: 1 when not received for GAUGE_TIMEOUT, else 0
    void PCSError(int);
    // time-out flag of 0xE0FF from 0x66: 1 when not received for GAUGE_TIMEOUT, else 0
    void WAVEError(int);
    // time-out flag of the fan-request message 0xE000 (to address 0x00) from address 0x03, as above
    void E00003_error(int);
    // time-out flag of the fan-request message 0xE04E (to address 0x4E) from address 0x03, as above
    void E04E03_error(int);
    // time-out flag of the fan-request message 0xE099 (to address 0x99) from address 0x03, as above
    void E09903_error(int);
    // time-out flag of the fan-request message 0xE04E (to address 0x4E) from address 0x27, as above
    void E04E27_error(int);
    // time-out flag of the fan-request message 0xE04E (to address 0x4E) from address 0x80, as above
    void E04E80_error(int);
    // time-out flag of the fan-request message 0xE0FF (to address 0xFF) from address 0x00, as above
    void E0FF00_error(int);
    // time-out flag of the fan-request message 0xE0FF (to address 0xFF) from address 0x03, as above
    void E0FF03_error(int);
    // time-out flag of the fan-request message 0xE0FF (to address 0xFF) from address 0x66, as above
    void E0FF66_error(int);
    // time-out flag of the fan-request message 0xE0FF (to address 0xFF) from address 0x80, as above
    void E0FF80_error(int);
};

// Pages, manual mode, menus, the Security Access login, the landing page
// and the tool windows.
class GUISignalsContainer : public QObject {
    Q_OBJECT

public:
    explicit GUISignalsContainer(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // "efan" or "btms": the one automatic page switch after discovery when the landing page is skipped
    void SwitchView(const QString&);
    // View menu: show the E-Fan page; the BTMS watchdog timer stops
    void SwitchToEFan();
    // View menu: show the BTMS page; the BTMS watchdog timer starts
    void SwitchToBTMS();
    // the bus maker's BTMS variant flag changed: the BTMS schematic switches layout
    void SwitchBTMSSchematic();
    // show (true) or hide the LP/HP switch group of the BTMS schematic
    void ShowLPHPGroup(bool);
    // adapter connected: CAN capture button enabled (unless the RP1210 driver list is missing)
    void EnableCANDownload();
    // connection failed or lost: CAN capture button disabled
    void DisableCANDownload();
    // never emitted; no receiver
    void OpenDIDAuthentication();
    // leave Security Access: the keep-alive stops and the login level is cleared
    void StopDIDAuthentication();
    // stop the periodic tester-present only
    void StopTesterPresent();
    // start the periodic tester-present
    void StartTesterPresent();
    // never emitted; no receiver
    void OpenDIDHistogram();
    // new gauge edge in pixels for the fan layouts
    void ResizeGaugeLayouts(int);
    // Connect Adapter tile or button: show the adapter selection window
    void ConnectButtonPressed();
    // open the RS-232 fault-log download dialog; no control of the dashboards emits it
    void DownloadButtonPressed();
    // manual RAD fan percentage changed
    void ManualRADChanged(double);
    // manual CAC fan percentage changed
    void ManualCACChanged(double);
    // manual oil-cooler or hybrid fan percentage changed
    void ManualOCChanged(double);
    // manual ECP fan percentage changed
    void ManualECPChanged(double);
    // manual MCP fan percentage changed
    void ManualMCPChanged(double);
    // E-Fan manual mode switched on (true) or off
    void ManualModeChanged(bool);
    // enable (true) or disable the E-Fan and BTMS manual-mode boxes
    void ManualModeEnabled(bool);
    // connection lost: the fault box is emptied
    void ClearFaultBox();
    // connection lost: fire and reverse indicators reset
    void ClearAnalogInputs();
    // RP1210 driver list missing at start: connect button disabled
    void DisableUserConnect();
    // connection failed or lost: connect button enabled
    void EnableUserConnect();
    // true for US units, false for metric: gauges convert; the choice is saved
    void UnitsSelected(bool);
    // fan-page index chosen or restored: the fan-page stack follows; saved to the key fan_page of the
    // settings section View
    void FanPageSelected(int);
    // fire override active (true) or not, for the indicator
    void FireOverride(bool);
    // fan reverse active (true) or not, for the indicator
    void ReverseOverride(bool);
    // "did", "histogram" or "all": the calibratable-parameters and run-time windows lock each other out in
    // menus and tiles; "all" enables both
    void DisableDIDMenuAction(const QString&);
    // true disables the Login menu entry (no adapter), false enables it
    void DisableLoginMenuAction(bool);
    // true disables the Logout menu entry, false enables it (after a login)
    void DisableLogoutMenuAction(bool);
    // user activity in a UDS tool window or on its View menu entry: the inactivity clock restarts
    void UpdateLastActivityTime();
    // login succeeded (not the flashing login): the inactivity check starts
    void StartUserSession();
    // stops the inactivity check; never emitted
    void EndUserSession();
    // show the landing page
    void ShowLandingPage();
    // hide the landing page
    void HideLandingPage();
    // a tracked window reports its own close by name
    void CloseOneWindow(const QString&);
    // never emitted; no receiver
    void OpenEFanPage();
    // never emitted; no receiver
    void OpenBTMSPage();
    // View menu: open or raise the J1939 generator window
    void OpenJ1939Generator();
    // View menu: open or raise the calibratable-parameters window
    void OpenCalibratableParams();
    // View menu: open or raise the run-time and duty-cycle window
    void OpenHistogram();
    // View menu: open or raise the diagnostic monitor
    void OpenDTCMonitor();
    // View menu: open or raise controller flashing
    void OpenControllerFlashing();
    // View menu: open or raise the ECP/MCP status window
    void OpenECPMCPStatus();
    // View menu: open or raise the rooftop cooler status window
    void OpenRooftopStatus();
};

// The BTMS page: values of the BTMS status messages.
class BTMSSignalsContainer : public QObject {
    Q_OBJECT

public:
    explicit BTMSSignalsContainer(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // ambient temperature (°C)
    void t1_ambient_update(double);
    // compressor discharge temperature (°C)
    void t2_discharge_update(double);
    // evaporator outlet temperature (°C)
    void t3_evap_out_update(double);
    // coolant outlet temperature (°C)
    void t4_coolant_out_update(double);
    // coolant inlet temperature (°C)
    void t5_coolant_in_update(double);
    // condenser pressure (kPa absolute)
    void a1_cond_pressure_update(double);
    // evaporator pressure (kPa absolute)
    void a2_evap_pressure_update(double);
    // coolant level (%)
    void a3_coolant_level_update(double);
    // coolant valve position (%)
    void a4_valve_position_update(double);
    // condenser fan 1 status code
    void d1_fan1_status_update(int);
    // condenser fan 2 status code
    void d2_fan2_status_update(int);
    // high-pressure switch code
    void d3_hp_switch_status(int);
    // low-pressure switch code
    void d4_lp_switch_status_update(int);
    // HVIL status code
    void d5_hvil_status_update(int);
    // reverse status code; no receiver
    void d13_reverse_status_update(int);
    // fire status code; no receiver
    void d14_fire_status_update(int);
    // compressor speed command (rpm)
    void compressor_speed_command(double);
    // compressor speed (rpm)
    void compressor_speed(double);
    // compressor voltage (V)
    void compressor_voltage(double);
    // compressor current (A)
    void compressor_current(double);
    // compressor power (kW)
    void compressor_power_kw(double);
    // heater power command
    void heater_power_command(double);
    // heater 1 power
    void heater1_power(double);
    // heater 2 power; no receiver
    void heater2_power(double);
    // condenser fans PWM (%)
    void pwm1_cond_fans_update(double);
    // PWM output 2 (%); no receiver
    void pwm2_update(double);
    // PWM output 3 (%); no receiver
    void pwm3_update(double);
    // HVIL sink current (mA)
    void hvil_sink_current_update(double);
    // heater 1 voltage (V)
    void heater1_voltage(double);
    // heater 2 voltage (V); no receiver
    void heater2_voltage(double);
    // pump 1 speed (rpm)
    void pump1_speed(double);
    // pump 2 speed (rpm)
    void pump2_speed(double);
    // pump 1 speed command (%)
    void pump1_speed_command(double);
    // pump 2 speed command (%)
    void pump2_speed_command(double);
    // PID set point; no receiver
    void pid_set_point(double);
    // PID proportional term; no receiver
    void pid_p_term(double);
    // PID integral term; no receiver
    void pid_i_term(double);
    // PID elapsed time; no receiver
    void pid_elapsed_time(double);
    // controller input voltage (V); no receiver
    void controller_input_voltage(double);
    // the BTMS page was resized: the schematic rescales
    void changeSVGSize();
    // HVIL-in status code
    void hvil_in_status_update(int);
    // HVIL-out status code
    void hvil_out_status_update(int);
    // never emitted; no receiver
    void quandra_detected();
};

// The bus maker's first BTMS unit.
class QuandraH8RM0415 : public QObject {
    Q_OBJECT

public:
    explicit QuandraH8RM0415(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // coolant status code
    void coolant_status(int);
    // mode code
    void btms_mode(int);
    // state code
    void btms_state(int);
    // fault code
    void fault_code(int);
    // power estimate
    void power_estimate(double);
    // HVIL status code
    void hvil_status(int);
    // fan PWM output (%)
    void fan_pwm_output(double);
};

// The coach maker's BTMS unit.
class ZJX58RM0284Container : public QObject {
    Q_OBJECT

public:
    explicit ZJX58RM0284Container(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

signals:
    // (mode, state, HV power, coolant status, fault code) of the coach maker's BTMS unit
    void info_box(int mode, int state, double hv_power, int coolant_status, int fault_code);
};

// The hub: the top-level signals, the groups and the flag.
class GlobalSignalsContainer : public QObject {
    Q_OBJECT

public:
    // Registers the record meta-types, so that queued calls can copy them.
    explicit GlobalSignalsContainer(QObject* parent = nullptr);

    RP1210SignalsContainer RP1210;
    GUISignalsContainer GUI;
    BTMSSignalsContainer BTMS;
    QuandraH8RM0415 H8RM0415;
    ZJX58RM0284Container ZJX58RM0284;

    // No RP1210 vendor is installed: set by the adapter window when it finds
    // none to list, never reset; the start-up reads it for its first status
    // text and the capture button stays disabled while it is set.
    bool rp121032_missing = false;

signals:
    // connection status text for both status bars: the connection status texts and the dashboards'
    // firmware-identification texts
    void StatusBarUpdate(const QString&);
    // the connection state with its text, right after that text on StatusBarUpdate: from the connection loop,
    // and ControllerFound with the dashboards' firmware lines
    void ConnectionStatusChanged(const ConnectionStatus&);
    // error field of the status bars: an adapter result code or a ready text
    void StatusBarError(const QVariant&);
    // number of frames received in the last second (integer), once a second
    void StatusBarMessagePerSec(const QVariant&);
    // Security Access text after a login: "Access Level: ", the level, a blank, a vertical bar and a blank;
    // empty after a logout, a new part number or a lost connection
    void StatusBarLogininfo(const QString&);
    // the user accepted the main window's adapter selection: the connection loop restarts its connect
    // sequence as a user-chosen connect
    void UserConnect();
    // menu Restart: stop everything and start the program anew
    void RestartApplication();
    // menu Exit: stop every thread and end the program
    void ExitApplication();
    // shutdown: every worker loop stops
    void KillThreads();
    // start the connection loop again after controller flashing paused it
    void StartConnectionHandlerLoop();
    // pause the connection loop while a flashing login runs
    void StopConnectionHandlerLoop();
    // remove the UDS routers registered under this identifier (integer) from both CAN clients
    void RemoveRouterByID(int);
};

// The one hub of the program, built on first use. The start-up builds it
// first, on the main thread (which becomes the GUI thread).
GlobalSignalsContainer& GlobalSignals();

// A real value as a hub integer: empty when it is not a whole number within
// the 32-bit signed range (the no-value marker among them, and NaN).
std::optional<int> toHubInt(double value);

// Emits an integer signal with a real value, or refuses it: returns false
// without emitting when `toHubInt` refuses the value.
//     if (!emitInt(GlobalSignals().BTMS, &BTMSSignalsContainer::d1_fan1_status_update, v))
//         debug_print.error(...);
template <typename Group> bool emitInt(Group& group, void (Group::*signal)(int), double value)
{
    const std::optional<int> v = toHubInt(value);
    if (!v)
        return false;
    (group.*signal)(*v);
    return true;
}
