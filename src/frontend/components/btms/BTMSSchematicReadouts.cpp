#include "btms/BTMSSchematicReadouts.h"

#include "Log.h"
#include "btms/BTMSNumberFormat.h"
#include "btms/BTMSSchematicDocument.h"
#include "btms/ColorFunctions.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>

using namespace BTMSColors;
namespace fmt = BTMSNumberFormat;

namespace {

bool noValue(double v)
{
    // Only the marker means "no value"; a value that is no number at all
    // cannot be shown either.
    return v == DEFAULT_VALUE_CODE || !std::isfinite(v);
}

const QString kDegreesC = DEGREE_SYMBOL + QStringLiteral("C");

QString lookup(const std::map<int, QString>& table, int code)
{
    const auto it = table.find(code);
    return it == table.end() ? QStringLiteral("N/A") : it->second;
}

QString hexColour(long value)
{
    return QStringLiteral("#%1").arg(value, 6, 16, QLatin1Char('0'));
}

const QStringList INLET_GROUP
    = { "CoolantInMeasureLabel", "CoolantInMeasureGraphic", "InletTemperatureLabel" };
const QStringList PUMP2_GRAPHICS_LABELS
    = { "Pump2Graphic", "Pump2CommandValue", "Pump2SpeedValue", "Pump2Label" };
const QStringList VALVE_GRAPHICS_LABEL = { "ValveCircleFill", "ValveCircleStroke", "ValveTriangleFill",
    "ValveGraphicGroup", "ValveLabel", "ValvePositionValue" };
const QStringList VALVE_BRANCH_LINES
    = { "lineRADToPump2", "lineValveToRAD", "lineChillerToPump2", "lineHeaterToPump2" };
const QStringList ALL_QNDRA_PATH = { "lineCoolantInletToPump1", "linePump1ToCoolant", "path2039",
    "lineCoolantToValve", "linePump2ToCoolantOut", "lineCompressorToCOND", "path2047", "lineChillerToCOND",
    "lineValveToHeater", "lineValveToChiller", "lineChillerToCompressor" };
const QString H8RM0415_PATH = QStringLiteral("QuandraPath");

} // namespace

BTMSSchematicReadouts::BTMSSchematicReadouts(
    BTMSSchematicDocument& document, std::function<bool()> quandraDetected, QObject* parent)
    : QObject(parent)
    , doc(document)
    , quandraDetected(quandraDetected ? std::move(quandraDetected) : std::function<bool()>([] {
        return GlobalVariables().quandraDetected();
    }))
{
}

bool BTMSSchematicReadouts::quandra() const
{
    return quandraDetected();
}

void BTMSSchematicReadouts::connectHub(GlobalSignalsContainer& hub)
{
    using B = BTMSSignalsContainer;
    using R = BTMSSchematicReadouts;
    B* b = &hub.BTMS;
    connect(b, &B::t1_ambient_update, this, &R::setAmbientTemperature);
    connect(b, &B::t2_discharge_update, this, &R::setDischargeTemperature);
    connect(b, &B::t3_evap_out_update, this, &R::setEvapOutTemperature);
    connect(b, &B::t4_coolant_out_update, this, &R::setCoolantOutTemperature);
    connect(b, &B::t5_coolant_in_update, this, &R::setCoolantInTemperature);
    connect(b, &B::a1_cond_pressure_update, this, &R::setCondPressure);
    connect(b, &B::a2_evap_pressure_update, this, &R::setEvapPressure);
    connect(b, &B::a3_coolant_level_update, this, &R::setCoolantLevel);
    connect(b, &B::a4_valve_position_update, this, &R::setValvePosition);
    connect(b, &B::compressor_speed_command, this, &R::setCompressorSpeedCommand);
    connect(b, &B::compressor_speed, this, &R::setCompressorSpeed);
    connect(b, &B::compressor_current, this, &R::setCompressorCurrent);
    connect(b, &B::compressor_voltage, this, &R::setCompressorVoltage);
    connect(b, &B::compressor_power_kw, this, &R::setCompressorPower);
    connect(b, &B::heater1_voltage, this, &R::setHeaterVoltage);
    connect(b, &B::heater1_power, this, &R::setHeaterPower);
    connect(b, &B::heater_power_command, this, &R::setHeaterCommand);
    connect(b, &B::pump1_speed, this, &R::setPump1Speed);
    connect(b, &B::pump1_speed_command, this, &R::setPump1SpeedCommand);
    connect(b, &B::pump2_speed, this, &R::setPump2Speed);
    connect(b, &B::pump2_speed_command, this, &R::setPump2SpeedCommand);
    connect(b, &B::pwm1_cond_fans_update, this, &R::setPWM1);
    connect(b, &B::hvil_sink_current_update, this, &R::setHVILCurrent);
    connect(b, &B::d1_fan1_status_update, this, &R::setFan1Status);
    connect(b, &B::d2_fan2_status_update, this, &R::setFan2Status);
    connect(b, &B::d5_hvil_status_update, this, &R::setHVILStatus);
    connect(b, &B::hvil_in_status_update, this, &R::setHVILIn);
    connect(b, &B::hvil_out_status_update, this, &R::setHVILOut);
    connect(b, &B::d4_lp_switch_status_update, this, &R::setLPValue);
    connect(b, &B::d3_hp_switch_status, this, &R::setHPValue);

    connect(&hub.GUI, &GUISignalsContainer::SwitchBTMSSchematic, this, &R::switchSchematic);
    connect(&hub.GUI, &GUISignalsContainer::ShowLPHPGroup, this, &R::showHideLPHPGroup);

    QuandraH8RM0415* h = &hub.H8RM0415;
    connect(h, &QuandraH8RM0415::coolant_status, this, &R::setCoolantStatus_H8RM0415);
    connect(h, &QuandraH8RM0415::btms_mode, this, &R::setBTMSMode_H8RM0415);
    connect(h, &QuandraH8RM0415::btms_state, this, &R::setBTMSState_H8RM0415);
    connect(h, &QuandraH8RM0415::fault_code, this, &R::setFaultCode_H8RM0415);
    connect(h, &QuandraH8RM0415::power_estimate, this, &R::setPowerEstimate_H8RM0415);
    connect(h, &QuandraH8RM0415::hvil_status, this, &R::setHVILStatus_H8RM0415);
    connect(h, &QuandraH8RM0415::fan_pwm_output, this, &R::setPWM1_H8RM0415);
    connect(&hub.ZJX58RM0284, &ZJX58RM0284Container::info_box, this, &R::set58RM0284InfoGroup);
}

void BTMSSchematicReadouts::applyStartState()
{
    const double none = DEFAULT_VALUE_CODE;
    setCoolantOutTemperature(none);
    setCoolantInTemperature(none);
    setCoolantLevel(none);
    setDischargeTemperature(none);
    setEvapOutTemperature(none);
    setCondPressure(none);
    setEvapPressure(none);
    setCompressorSpeed(none);
    setCompressorSpeedCommand(none);
    setCompressorCurrent(none);
    setCompressorVoltage(none);
    setCompressorPower(none);
    setPump1Speed(none);
    setPump1SpeedCommand(none);
    setPump2Speed(none);
    setPump2SpeedCommand(none);
    setAmbientTemperature(none);
    fanStatus(QStringLiteral("1"), std::nullopt);
    fanStatus(QStringLiteral("2"), std::nullopt);
    setValvePosition(none);
    hvilStatus(std::nullopt);
    setHVILCurrent(none);
    setHeaterCommand(none);
    setHeaterPower(none);
    setHeaterVoltage(none);
    setPWM1(none);
    switchSchematic();
}

// ---- temperatures, pressures and plain values ----

void BTMSSchematicReadouts::setAmbientTemperature(double v)
{
    doc.setLabel("AmbientTempValueLabel", noValue(v) ? "---" + kDegreesC : fmt::places2(v) + kDegreesC);
}

void BTMSSchematicReadouts::setDischargeTemperature(double v)
{
    doc.setLabel("DischargeTemperatureValue", noValue(v) ? "---" + kDegreesC : fmt::places2(v) + kDegreesC);
}

void BTMSSchematicReadouts::setEvapOutTemperature(double v)
{
    doc.setLabel("EvapTemperatureValue", noValue(v) ? "---" + kDegreesC : fmt::places2(v) + kDegreesC);
}

void BTMSSchematicReadouts::setCoolantOutTemperature(double v)
{
    doc.setLabel("OutletTemperatureLabel", noValue(v) ? "---" + kDegreesC : fmt::places2(v) + kDegreesC);
}

void BTMSSchematicReadouts::setCoolantInTemperature(double v)
{
    doc.setLabel("InletTemperatureLabel", noValue(v) ? "---" + kDegreesC : fmt::places2(v) + kDegreesC);
}

void BTMSSchematicReadouts::setCondPressure(double v)
{
    doc.setLabel("DischargePressureValue", noValue(v) ? "--- kPa(a)" : fmt::whole(v) + " kPa(a)");
}

void BTMSSchematicReadouts::setEvapPressure(double v)
{
    doc.setLabel("EvapPressureValue", noValue(v) ? "--- kPa(a)" : fmt::whole(v) + " kPa(a)");
}

void BTMSSchematicReadouts::setCompressorSpeed(double v)
{
    doc.setLabel("CompressorSpeedValue", noValue(v) ? "--- rpm" : fmt::whole(v) + " rpm");
}

void BTMSSchematicReadouts::setCompressorCurrent(double v)
{
    doc.setLabel("CompressorCurrentValue", noValue(v) ? "--- A" : fmt::places1(v) + " A");
}

void BTMSSchematicReadouts::setCompressorVoltage(double v)
{
    doc.setLabel("CompressorVoltageValue", noValue(v) ? "--- V" : fmt::tens(v) + " V");
}

void BTMSSchematicReadouts::setHeaterVoltage(double v)
{
    doc.setLabel("HeaterVoltageValue", noValue(v) ? "--- V" : fmt::tens(v) + " V");
}

void BTMSSchematicReadouts::setHeaterCommand(double v)
{
    doc.setLabel("HeaterPowerCommandValue", noValue(v) ? "--- kW" : fmt::places1(v / 1000) + " kW");
}

void BTMSSchematicReadouts::setPump1SpeedCommand(double v)
{
    doc.setLabel("Pump1CommandValue", noValue(v) ? "--- %" : fmt::places1(v) + "%");
}

void BTMSSchematicReadouts::setPump2Speed(double v)
{
    doc.setLabel("Pump2SpeedValue", noValue(v) ? "--- rpm" : fmt::whole(v) + " rpm");
}

void BTMSSchematicReadouts::setPump2SpeedCommand(double v)
{
    doc.setLabel("Pump2CommandValue", noValue(v) ? "--- %" : fmt::places1(v) + "%");
}

void BTMSSchematicReadouts::setHVILCurrent(double v)
{
    doc.setLabel("HVILCurrentValue", noValue(v) ? "---" : fmt::places1(v) + " mA");
}

// ---- coolant level and branches ----

void BTMSSchematicReadouts::setCoolantLevel(double v)
{
    const bool none = noValue(v);
    doc.setLabel("CoolantLevelValueLabel", none ? "---" : fmt::whole(v) + "%");

    const double level = none ? DEFAULT_VALUE_CODE : v;
    const double h = std::clamp(level / 100 * COOLANT_FULL_HEIGHT, COOLANT_EMPTY_HEIGHT, COOLANT_FULL_HEIGHT);
    const double y = COOLANT_TOP_Y + COOLANT_FULL_HEIGHT - h;
    doc.setSVGAttribute("CoolantLevelFill", fmt::shortest(h), "height");
    doc.setSVGAttribute("CoolantLevelFill", fmt::shortest(y), "y");

    QString colour;
    if (none)
        colour = BLACK;
    else if (v <= COOLANT_LEVEL_CRITICAL)
        colour = RED;
    else if (v <= COOLANT_LEVEL_LOW)
        colour = ORANGE;
    else if (v <= COOLANT_LEVEL_GOOD)
        colour = YELLOW;
    else
        colour = GREEN;
    doc.setSVGAttribute("CoolantLevelValueLabel", colour, "fill");
    doc.setSVGAttribute("CoolantLevelFill", none ? QStringLiteral("none") : DARK_GREEN, "fill");
}

void BTMSSchematicReadouts::setValvePosition(double v)
{
    const bool none = noValue(v);
    doc.setLabel("ValvePositionValue", none ? "---" : fmt::whole(v) + "%");
    if (quandra())
        return;
    const QStringList radiator = { "lineValveToRAD", "lineRADToPump2" };
    const QStringList chillerHeater
        = { "lineValveToChiller", "lineValveToHeater", "lineHeaterToPump2", "lineChillerToPump2" };
    const QString radiatorColour
        = none ? COOLANT_OFF_COLOR : mix_colors(COOLANT_ON_COLOR, COOLANT_OFF_COLOR, 1 - v / 100);
    const QString otherColour
        = none ? COOLANT_OFF_COLOR : mix_colors(COOLANT_ON_COLOR, COOLANT_OFF_COLOR, v / 100);
    for (const QString& id : radiator)
        doc.setStrokeColor(id, radiatorColour);
    for (const QString& id : chillerHeater)
        doc.setStrokeColor(id, otherColour);
}

// ---- compressor, refrigerant loop, chiller and heater ----

void BTMSSchematicReadouts::setCompressorSpeedCommand(double v)
{
    doc.setLabel("CompressorCommandValue", noValue(v) ? "--- rpm" : fmt::whole(v) + " rpm");
    setConditionerLoopLineColor();
}

void BTMSSchematicReadouts::setConditionerLoopLineColor()
{
    // An empty schematic (its drawing refused) has said so once already.
    if (!doc.isLoaded())
        return;
    const auto& command = doc.getSVGElements("CompressorCommandValue");
    const auto& power = doc.getSVGElements("CompressorPowerValue");
    if (command.empty() || power.empty()) {
        Log::error(QStringLiteral("In serConditionerLoopLineColor: ")
            + (command.empty() ? QStringLiteral("no element CompressorCommandValue")
                               : QStringLiteral("no element CompressorPowerValue")));
        return;
    }
    if (quandra())
        return;
    const QString commandText = BTMSSchematicDocument::ownText(command.front());
    const QString powerText = BTMSSchematicDocument::ownText(power.front());
    const bool stopped = (commandText == "--- rpm" || commandText == "0 rpm")
        && (powerText == "--- kW" || powerText == "0.0 kW");
    if (stopped) {
        doc.setStrokeColor("lineCompressorToCOND", GREY);
        doc.setStrokeColor("lineChillerToCOND", GREY);
        doc.setStrokeColor("lineChillerToCompressor", GREY);
    } else {
        doc.setStrokeColor("lineCompressorToCOND", "#ea700d");
        doc.setStrokeColor("lineChillerToCOND", "#f9c499");
        doc.setStrokeColor("lineChillerToCompressor", "#00b0f0");
    }
}

void BTMSSchematicReadouts::gradient(const QString& graphic, const QString& firstStop,
    const QString& secondStop, bool hasValue, const QString& colour, const QString& opacity)
{
    doc.setStrokeColor(graphic, hasValue ? BLACK : DARK_GREY);
    doc.setSVGAttribute(firstStop, "stop-color:" + colour + ";stop-opacity:" + opacity + ";", "style");
    doc.setSVGAttribute(secondStop, "stop-color:" + colour + ";stop-opacity:0;", "style");
}

void BTMSSchematicReadouts::setCompressorPower(double v)
{
    const bool none = noValue(v);
    doc.setLabel("CompressorPowerValue", (none || v > 255) ? "--- kW" : fmt::places1(v) + " kW");
    setConditionerLoopLineColor();

    doc.setSVGFillColor("CompressorFill", none ? QStringLiteral("none") : WHITE);
    doc.setStrokeColor("CompressorStroke", none ? DARK_GREY : BLACK);

    QString colour;
    QString opacity;
    if (none || v == 0) {
        colour = WHITE;
        opacity = "0";
    } else if (v > 0 && v <= 6) {
        colour = hexColour(0x0087FF + 0x1400 * long(std::trunc(v)));
        opacity = fmt::shortest(v / 6);
    } else {
        colour = "#00FFFF";
        opacity = "1";
    }
    gradient("ChillerGraphic", "stop4664", "stop4666", !none, colour, opacity);
}

void BTMSSchematicReadouts::setHeaterPower(double v)
{
    const bool none = noValue(v);
    const double k = v / 1000;
    doc.setLabel("HeaterPowerValue", none ? "--- kW" : fmt::places1(k) + " kW");

    QString colour;
    QString opacity;
    if (none || k == 0) {
        colour = WHITE;
        opacity = "0";
    } else if (k > 0 && k <= 8) {
        colour = hexColour(0xFFC800 - 0x1400 * long(std::trunc(k)));
        opacity = fmt::shortest(k / 8);
    } else {
        colour = "#FF2800";
        opacity = "1";
    }
    gradient("HeaterGraphic", "stop1122", "stop1124", !none, colour, opacity);
}

// ---- pumps and fans ----

void BTMSSchematicReadouts::setPump1Speed(double v)
{
    const bool none = noValue(v);
    doc.setLabel("Pump1SpeedValue", none ? "--- rpm" : fmt::whole(v) + " rpm");
    if (!quandra())
        return;
    if (!none && std::nearbyint(v) > 0)
        greenAllPaths();
    else
        greyAllPaths();
}

QString BTMSSchematicReadouts::fanSpeedText(double v)
{
    if (noValue(v))
        return "---";
    if (v <= 7)
        return "OFF";
    if (v <= 9)
        return "OFF/REVERSE";
    if (v <= 22)
        return "REVERSE";
    if (v <= 24)
        return "REVERSE/25%";
    if (v <= 40)
        return "25%";
    if (v <= 90)
        return fmt::places1(1.5 * v - 35) + "%";
    if (v <= 254)
        return "100%";
    return "---";
}

void BTMSSchematicReadouts::setPWM1(double v)
{
    const QString text = fanSpeedText(v);
    doc.setLabel("Fan1SpeedValue", text);
    doc.setLabel("Fan2SpeedValue", text);
}

void BTMSSchematicReadouts::fanStatus(const QString& which, std::optional<int> code)
{
    const QStringList targets = { "Fan" + which + "OnOff-1", "Fan" + which + "OnOff-2" };
    QString text;
    QString colour = BLACK;
    if (code == 0) {
        text = "OFF";
    } else if (code == 1) {
        text = "ON";
    } else {
        if (!doc.isLoaded())
            return;
        const auto& speed = doc.getSVGElements("Fan1SpeedValue");
        if (speed.empty()) {
            Log::error("In setFan" + which + "Status: no element Fan1SpeedValue");
            return;
        }
        colour = BLUE;
        text = BTMSSchematicDocument::ownText(speed.front()) == "---" ? QStringLiteral("N/A") : QString();
    }
    for (const QString& id : targets)
        doc.setLabel(id, text, colour);
}

void BTMSSchematicReadouts::setFan1Status(int code)
{
    fanStatus(QStringLiteral("1"), code);
}

void BTMSSchematicReadouts::setFan2Status(int code)
{
    fanStatus(QStringLiteral("2"), code);
}

// ---- HVIL and pressure switches ----

void BTMSSchematicReadouts::hvilStatus(std::optional<int> code)
{
    if (code == 0) {
        doc.setLabel("HVILStatusValue", "FAULT", RED);
        doc.setStrokeColor("HVILSwitchClosed", WHITE);
        doc.setStrokeColor("HVILSwitchOpen", HVIL_SWITCH_COLOR);
    } else if (code == 1) {
        doc.setLabel("HVILStatusValue", "OK", GREEN);
        doc.setStrokeColor("HVILSwitchClosed", HVIL_SWITCH_COLOR);
        doc.setStrokeColor("HVILSwitchOpen", WHITE);
    } else {
        doc.setLabel("HVILStatusValue", "N/A", BLUE);
        doc.setStrokeColor("HVILSwitchClosed", WHITE);
        doc.setStrokeColor("HVILSwitchOpen", WHITE);
    }
}

void BTMSSchematicReadouts::setHVILStatus(int code)
{
    hvilStatus(code);
}

void BTMSSchematicReadouts::hvilInOut(const QString& status, const QString& caption, int code)
{
    QString opacity = "1";
    if (code == 0) {
        doc.setLabel(status, "OK", GREEN);
    } else if (code == 1) {
        doc.setLabel(status, "F", RED);
    } else {
        doc.setLabel(status, "N/A", BLUE);
        opacity = "0";
    }
    doc.setSVGAttribute(caption, opacity, "fill-opacity");
    doc.setSVGAttribute(status, opacity, "fill-opacity");
}

void BTMSSchematicReadouts::setHVILIn(int code)
{
    hvilInOut("HVILInStatus", "HVILInLabel", code);
}

void BTMSSchematicReadouts::setHVILOut(int code)
{
    hvilInOut("HVILOutStatus", "HVILOutLabel", code);
}

void BTMSSchematicReadouts::pressureSwitch(const QString& text, const QString& indicator, int code)
{
    QString words = "Unknown";
    QString colour = WHITE;
    if (code == 0) {
        words = "Open";
        colour = RED;
    } else if (code == 1) {
        words = "Closed";
        colour = GREEN;
    } else if (code == 3) {
        words = "Invalid";
        colour = RED;
    }
    doc.setLabel(text, words, BLACK);
    doc.setSVGFillColor(indicator, colour);
}

void BTMSSchematicReadouts::setLPValue(int code)
{
    pressureSwitch("LPText", "LPColor", code);
}

void BTMSSchematicReadouts::setHPValue(int code)
{
    pressureSwitch("HPText", "HPColor", code);
}

// ---- layouts ----

void BTMSSchematicReadouts::switchSchematic()
{
    if (quandra())
        detectQuandra();
    else
        detectNormalBTMS();
}

void BTMSSchematicReadouts::detectQuandra()
{
    for (const QString& id : INLET_GROUP + PUMP2_GRAPHICS_LABELS)
        doc.setSVGAttribute(id, "none", "display");
    doc.setSVGAttribute("RADGraphic", "0", "stroke-width");
    doc.setSVGFillColor("RADFill", "#f0f0f0");
    doc.setSVGAttribute("RADLabel", "none", "display");
    for (const QString& id : VALVE_GRAPHICS_LABEL)
        doc.setSVGAttribute(id, "none", "display");
    for (const QString& id : VALVE_BRANCH_LINES)
        doc.setSVGAttribute(id, "0", "stroke-width");
    doc.setSVGAttribute("H8RM0415InfoGroup", "block", "display");
    doc.setSVGAttributeByLabel(H8RM0415_PATH, "1", "stroke-opacity");
    greyAllPaths();
}

void BTMSSchematicReadouts::detectNormalBTMS()
{
    for (const QString& id : INLET_GROUP + PUMP2_GRAPHICS_LABELS)
        doc.setSVGAttribute(id, "block", "display");
    doc.setSVGAttribute("RADGraphic", "0.999975", "stroke-width");
    doc.setSVGFillColor("RADFill", "#ffffff");
    doc.setSVGAttribute("RADLabel", "block", "display");
    for (const QString& id : VALVE_GRAPHICS_LABEL)
        doc.setSVGAttribute(id, "block", "display");
    for (const QString& id : VALVE_BRANCH_LINES)
        doc.setSVGAttribute(id, "2.99992", "stroke-width");
    doc.setSVGAttribute("H8RM0415InfoGroup", "none", "display");
    doc.setSVGAttributeByLabel(H8RM0415_PATH, "0", "stroke-opacity");
}

void BTMSSchematicReadouts::flowColour(const QString& colour)
{
    if (quandra())
        for (const QString& id : ALL_QNDRA_PATH)
            doc.setStrokeColor(id, colour);
    doc.setSVGAttributeByLabel(H8RM0415_PATH, colour, "stroke");
}

void BTMSSchematicReadouts::greenAllPaths()
{
    flowColour(DARK_GREEN);
}

void BTMSSchematicReadouts::greyAllPaths()
{
    flowColour(GREY);
}

void BTMSSchematicReadouts::showHideLPHPGroup(bool show)
{
    doc.setSVGAttribute("LPHPGroup", show ? "block" : "none", "display");
}

// ---- the bus maker's first unit ----

QString BTMSSchematicReadouts::h8CoolantStatusText(int code)
{
    static const std::map<int, QString> table = { { 0, "Coolant OK" }, { 1, "Coolant Low" },
        { 2, "No Coolant" }, { 3, "Sensor Fault (open/short)" } };
    return lookup(table, code);
}

QString BTMSSchematicReadouts::h8ModeText(int code)
{
    static const std::map<int, QString> table = { { 0, "Passive Cooling" }, { 1, "Active Cooling" },
        { 2, "Heating" }, { 3, "Circulating" }, { 4, "Fill Mode" }, { 5, "Standby" } };
    return lookup(table, code);
}

QString BTMSSchematicReadouts::h8StateText(int code)
{
    static const std::map<int, QString> table
        = { { 0, "Off" }, { 1, "On" }, { 2, "Reserved" }, { 3, "Fault" } };
    return lookup(table, code);
}

QString BTMSSchematicReadouts::h8FaultText(int code)
{
    static const std::map<int, QString> table = {
        { 3, "Compressor heartbeat fault" },
        { 5, "Pump 1 heartbeat fault" },
        { 7, "Heater 1 heartbeat fault" },
        { 128, "Fan 1 Inoperable" },
        { 129, "Fan 2 Inoperable" },
        { 130, "Compressor Fault" },
        { 132, "Pump 1 Inoperable" },
        { 134, "Heater Fault" },
        { 140, "Over-Voltage (LV)" },
        { 141, "Under-Voltage (LV)" },
        { 142, "Over-Voltage (HV)" },
        { 143, "Under-Voltage (HV)" },
        { 151, "No coolant fault" },
        { 160, "Pressure sensor voltage high" },
        { 161, "Pressure sensor voltage low" },
        { 164, "low pressure switch open" },
        { 166, "High pressure switch open" },
        { 168, "Low coolant fault" },
    };
    return lookup(table, code);
}

void BTMSSchematicReadouts::setCoolantStatus_H8RM0415(int code)
{
    doc.setLabel("CoolantStatus", h8CoolantStatusText(code));
}

void BTMSSchematicReadouts::setBTMSMode_H8RM0415(int code)
{
    doc.setLabel("BTMSMode", h8ModeText(code));
}

void BTMSSchematicReadouts::setBTMSState_H8RM0415(int code)
{
    doc.setLabel("BTMSState", h8StateText(code));
}

void BTMSSchematicReadouts::setFaultCode_H8RM0415(int code)
{
    const QString text = h8FaultText(code);
    doc.setLabel("FaultCode", text);
    const QString opacity = text == "N/A" ? "0" : "1";
    doc.setSVGAttribute("FaultCode", opacity, "fill-opacity");
    doc.setSVGAttribute("FaultCodeLabel", opacity, "fill-opacity");
}

namespace {

QString powerText(double v)
{
    if (std::isfinite(v) && v >= 0 && v <= 32767.5)
        return fmt::shortest(v) + " W";
    return "--- W";
}

} // namespace

void BTMSSchematicReadouts::setPowerEstimate_H8RM0415(double v)
{
    doc.setLabel("PowerEstimate", powerText(v));
}

void BTMSSchematicReadouts::setHVILStatus_H8RM0415(int code)
{
    if (code == 0) {
        doc.setLabel("HVILStatusValue", "Closed (OK)", GREEN);
        doc.setStrokeColor("HVILSwitchClosed", HVIL_SWITCH_COLOR);
        doc.setStrokeColor("HVILSwitchOpen", WHITE);
    } else if (code == 1) {
        doc.setLabel("HVILStatusValue", "Open", RED);
        doc.setStrokeColor("HVILSwitchClosed", WHITE);
        doc.setStrokeColor("HVILSwitchOpen", HVIL_SWITCH_COLOR);
    } else {
        doc.setLabel("HVILStatusValue", "N/A", BLUE);
        doc.setStrokeColor("HVILSwitchClosed", WHITE);
        doc.setStrokeColor("HVILSwitchOpen", WHITE);
    }
}

void BTMSSchematicReadouts::setPWM1_H8RM0415(double v)
{
    const QString text
        = (std::isfinite(v) && v >= 0 && v <= 127.5) ? fmt::places1(v) + "%" : QStringLiteral("---");
    doc.setLabel("Fan1SpeedValue", text);
    doc.setLabel("Fan2SpeedValue", text);
}

// ---- the coach maker's unit ----

QString BTMSSchematicReadouts::zjxModeText(int code)
{
    static const std::map<int, QString> table = { { 0, "Circulate" }, { 1, "Cool" }, { 2, "Heat" } };
    return lookup(table, code);
}

QString BTMSSchematicReadouts::zjxStateText(int code)
{
    static const std::map<int, QString> table = { { 0, "Off" }, { 1, "On" }, { 3, "Fault" } };
    return lookup(table, code);
}

QString BTMSSchematicReadouts::zjxCoolantStatusText(int code)
{
    static const std::map<int, QString> table
        = { { 0, "OK" }, { 1, "Low" }, { 2, "Critical Low" }, { 3, "Full" }, { 7, "Unknown (Fault)" } };
    return lookup(table, code);
}

void BTMSSchematicReadouts::set58RM0284InfoGroup(
    int mode, int state, double hv_power, int coolant_status, int fault)
{
    if (!zjx_58rm0284) {
        doc.setSVGAttribute("58RM0284InfoGroup", "block", "display");
        zjx_58rm0284 = true;
    }
    doc.setLabel("BTMSMode1", zjxModeText(mode));
    doc.setLabel("BTMSState1", zjxStateText(state));
    doc.setLabel("PowerEstimate1", powerText(hv_power));
    doc.setLabel("CoolantStatus1", zjxCoolantStatusText(coolant_status));
    doc.setLabel("FaultCode1", (fault >= 0 && fault <= 255) ? QString::number(fault) : QStringLiteral("N/A"));
}
