// Readouts, layouts and variants of the BTMS schematic, as tables of value
// -> text, colour and visibility, on the real drawing.

#include "btms/BTMSSchematicReadouts.h"
#include "BTMSSchematicTestSupport.h"
#include "btms/BTMSNumberFormat.h"
#include "btms/BTMSSchematicDocument.h"
#include "btms/ColorFunctions.h"
#include "efan/FunctionHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using R = BTMSSchematicReadouts;
const double NONE = DEFAULT_VALUE_CODE;

class Readouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(doc.load(copy.path)) << doc.error().toStdString();
        readouts.applyStartState();
    }
    QString text(const QString& id) { return BTMSSchematicDocument::ownText(doc.getSVGElements(id).front()); }
    QString attr(const QString& id, const QString& name) { return doc.attribute(id, name); }

    btmstest::DrawingCopy copy;
    BTMSSchematicDocument doc;
    bool quandra = false;
    R readouts { doc, [this] { return quandra; } };
};

TEST(BTMSNumberFormat, RoundsTheExactValueHalfToEvenAndWritesTheShortestText)
{
    struct Case {
        std::function<QString(double)> format;
        double value;
        const char* text;
    };
    using namespace BTMSNumberFormat;
    const Case cases[] = {
        { places2, 25.125, "25.12" },
        { places2, 25.375, "25.38" },
        { places2, 2.675, "2.67" },
        { places2, 25, "25.0" },
        { places2, 25.03, "25.03" },
        { places1, 12.34, "12.3" },
        { places1, 0.05, "0.1" },
        { places1, 0.25, "0.2" },
        { places1, -0.04, "-0.0" },
        { whole, 34.5, "34" },
        { whole, 35.5, "36" },
        { whole, 1013.2, "1013" },
        { whole, -0.4, "0" },
        { tens, 645, "640.0" },
        { tens, 655, "660.0" },
        { tens, 650, "650.0" },
        { tens, 644.9, "640.0" },
        { tens, 645.0001, "650.0" },
        { tens, -645, "-640.0" },
        { tens, 4, "0.0" },
        { shortest, 0.5833333333333334, "0.5833333333333334" },
        { shortest, 1.0, "1.0" },
        { shortest, 108.747704, "108.747704" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.format(c.value), QString(c.text)) << c.value;
}

TEST(BTMSColours, ToRgbAndMixColors)
{
    EXPECT_EQ(to_rgb(0, 176, 80), "#00b050");
    EXPECT_EQ(to_rgb(300, -5, 15.9), "#ff000f");
    EXPECT_EQ(to_rgb(std::nan(""), 1, 2), "#000102");
    const struct {
        double strength;
        const char* colour;
    } mixes[] = { { 0, "#00b050" }, { 1, "#d0d0d0" }, { 0.5, "#68c090" }, { 0.25, "#34b870" },
        { 0.75, "#9cc8b0" } };
    for (const auto& m : mixes)
        EXPECT_EQ(mix_colors("#00b050", "#d0d0d0", m.strength), QString(m.colour)) << m.strength;
    EXPECT_EQ(mix_colors("#00b05", "#d0d0d0", 0.5), "#000000");
    EXPECT_EQ(mix_colors("#00b050", "d0d0d0#", 0.5), "#000000");
    EXPECT_EQ(mix_colors("#-1b050", "#d0d0d0", 0.5), "#000000");
}

TEST_F(Readouts, ValuesBecomeTextsInTheirColours)
{
    struct Case {
        void (R::*slot)(double);
        double value;
        const char* id;
        QString text;
        const char* fill;
    };
    const QString C = DEGREE_SYMBOL + "C";
    const Case cases[] = {
        { &R::setAmbientTemperature, 25, "AmbientTempValueLabel", "25.0" + C, "#000000" },
        { &R::setAmbientTemperature, 25.125, "AmbientTempValueLabel", "25.12" + C, "#000000" },
        { &R::setAmbientTemperature, NONE, "AmbientTempValueLabel", "---" + C, "#000000" },
        { &R::setDischargeTemperature, 71.03125, "DischargeTemperatureValue", "71.03" + C, "#000000" },
        { &R::setEvapOutTemperature, -3.5, "EvapTemperatureValue", "-3.5" + C, "#000000" },
        { &R::setCoolantOutTemperature, NONE, "OutletTemperatureLabel", "---" + C, "#000000" },
        { &R::setCoolantInTemperature, 27.09375, "InletTemperatureLabel", "27.09" + C, "#000000" },
        { &R::setCondPressure, 101.3, "DischargePressureValue", "101 kPa(a)", "#000000" },
        { &R::setCondPressure, NONE, "DischargePressureValue", "--- kPa(a)", "#000000" },
        { &R::setEvapPressure, 1012.5, "EvapPressureValue", "1012 kPa(a)", "#000000" },
        { &R::setCoolantLevel, 80, "CoolantLevelValueLabel", "80%", "#00FF00" },
        { &R::setCoolantLevel, NONE, "CoolantLevelValueLabel", "---", "#000000" },
        { &R::setValvePosition, 49.5, "ValvePositionValue", "50%", "#000000" },
        { &R::setValvePosition, NONE, "ValvePositionValue", "---", "#000000" },
        { &R::setCompressorSpeedCommand, 4200, "CompressorCommandValue", "4200 rpm", "#000000" },
        { &R::setCompressorSpeed, NONE, "CompressorSpeedValue", "--- rpm", "#000000" },
        { &R::setCompressorCurrent, 12.25, "CompressorCurrentValue", "12.2 A", "#000000" },
        { &R::setCompressorCurrent, NONE, "CompressorCurrentValue", "--- A", "#000000" },
        { &R::setCompressorVoltage, 645, "CompressorVoltageValue", "640.0 V", "#000000" },
        { &R::setCompressorVoltage, 655, "CompressorVoltageValue", "660.0 V", "#000000" },
        { &R::setCompressorPower, 255, "CompressorPowerValue", "255.0 kW", "#000000" },
        { &R::setCompressorPower, 255.1, "CompressorPowerValue", "--- kW", "#000000" },
        { &R::setCompressorPower, NONE, "CompressorPowerValue", "--- kW", "#000000" },
        { &R::setHeaterVoltage, 652, "HeaterVoltageValue", "650.0 V", "#000000" },
        { &R::setHeaterPower, 1234, "HeaterPowerValue", "1.2 kW", "#000000" },
        { &R::setHeaterPower, NONE, "HeaterPowerValue", "--- kW", "#000000" },
        { &R::setHeaterCommand, 4000, "HeaterPowerCommandValue", "4.0 kW", "#000000" },
        { &R::setHeaterCommand, NONE, "HeaterPowerCommandValue", "--- kW", "#000000" },
        { &R::setPump1Speed, 3120.4, "Pump1SpeedValue", "3120 rpm", "#000000" },
        { &R::setPump1SpeedCommand, 50, "Pump1CommandValue", "50.0%", "#000000" },
        { &R::setPump1SpeedCommand, NONE, "Pump1CommandValue", "--- %", "#000000" },
        { &R::setPump2Speed, NONE, "Pump2SpeedValue", "--- rpm", "#000000" },
        { &R::setPump2SpeedCommand, 37.5, "Pump2CommandValue", "37.5%", "#000000" },
        { &R::setHVILCurrent, 9.75, "HVILCurrentValue", "9.8 mA", "#000000" },
        { &R::setHVILCurrent, NONE, "HVILCurrentValue", "---", "#000000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.value));
        (readouts.*c.slot)(c.value);
        EXPECT_EQ(text(c.id), c.text);
        EXPECT_EQ(attr(c.id, "fill"), c.fill);
    }
}

TEST_F(Readouts, CoolantLevelBarAndColourFollowTheUnroundedLevel)
{
    const struct {
        double level;
        const char* text;
        const char* colour;
        const char* height;
        const char* y;
        const char* barFill;
    } cases[] = {
        { 34, "34%", "#FF0000", "34.0", "79.747704", "#00b050" },
        { 34.5, "34%", "#FFA500", "34.5", "79.247704", "#00b050" },
        { 74, "74%", "#FFA500", "74.0", "39.747704", "#00b050" },
        { 76, "76%", "#FFFF00", "76.0", "37.747704", "#00b050" },
        { 76.2, "76%", "#00FF00", "76.2", "37.547703999999996", "#00b050" },
        { 100, "100%", "#00FF00", "100.0", "13.747703999999999", "#00b050" },
        { 130, "130%", "#00FF00", "100.0", "13.747703999999999", "#00b050" },
        { 0, "0%", "#FF0000", "5.0", "108.747704", "#00b050" },
        { -10, "-10%", "#FF0000", "5.0", "108.747704", "#00b050" },
        { NONE, "---", "#000000", "5.0", "108.747704", "none" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        readouts.setCoolantLevel(c.level);
        EXPECT_EQ(text("CoolantLevelValueLabel"), c.text);
        EXPECT_EQ(attr("CoolantLevelValueLabel", "fill"), c.colour);
        EXPECT_EQ(attr("CoolantLevelFill", "height"), c.height);
        EXPECT_EQ(attr("CoolantLevelFill", "y"), c.y);
        EXPECT_EQ(attr("CoolantLevelFill", "fill"), c.barFill);
    }
}

TEST_F(Readouts, ValvePositionSplitsTheCoolantBetweenTheBranches)
{
    const QStringList radiator = { "lineValveToRAD", "lineRADToPump2" };
    const QStringList other
        = { "lineValveToChiller", "lineValveToHeater", "lineHeaterToPump2", "lineChillerToPump2" };
    const struct {
        double v;
        const char* rad;
        const char* rest;
    } cases[] = { { 100, "#00b050", "#d0d0d0" }, { 0, "#d0d0d0", "#00b050" }, { 50, "#68c090", "#68c090" },
        { 25, "#9cc8b0", "#34b870" }, { NONE, "#d0d0d0", "#d0d0d0" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        readouts.setValvePosition(c.v);
        for (const QString& id : radiator)
            EXPECT_EQ(attr(id, "stroke"), c.rad) << id.toStdString();
        for (const QString& id : other)
            EXPECT_EQ(attr(id, "stroke"), c.rest) << id.toStdString();
    }
    // Quandra: only the (hidden) text changes.
    readouts.setValvePosition(100);
    quandra = true;
    readouts.setValvePosition(0);
    EXPECT_EQ(text("ValvePositionValue"), "0%");
    EXPECT_EQ(attr("lineValveToRAD", "stroke"), "#00b050");
}

TEST_F(Readouts, CompressorPowerDrivesCompressorChillerAndRefrigerantLoop)
{
    const struct {
        double command;
        double power;
        const char* body;
        const char* outline;
        const char* chillerStroke;
        const char* stop1;
        const char* stop2;
        bool running;
    } cases[] = {
        { NONE, NONE, "none", "#808080", "#808080", "stop-color:#FFFFFF;stop-opacity:0;",
            "stop-color:#FFFFFF;stop-opacity:0;", false },
        { 0, 0.04, "#FFFFFF", "#000000", "#000000", "stop-color:#0087ff;stop-opacity:0.006666666666666667;",
            "stop-color:#0087ff;stop-opacity:0;", false },
        { 1, 0, "#FFFFFF", "#000000", "#000000", "stop-color:#FFFFFF;stop-opacity:0;",
            "stop-color:#FFFFFF;stop-opacity:0;", true },
        { 0, 3.5, "#FFFFFF", "#000000", "#000000", "stop-color:#00c3ff;stop-opacity:0.5833333333333334;",
            "stop-color:#00c3ff;stop-opacity:0;", true },
        { 0, 6, "#FFFFFF", "#000000", "#000000", "stop-color:#00ffff;stop-opacity:1.0;",
            "stop-color:#00ffff;stop-opacity:0;", true },
        { 0.4, 255.1, "#FFFFFF", "#000000", "#000000", "stop-color:#00FFFF;stop-opacity:1;",
            "stop-color:#00FFFF;stop-opacity:0;", false },
        { NONE, -1, "#FFFFFF", "#000000", "#000000", "stop-color:#00FFFF;stop-opacity:1;",
            "stop-color:#00FFFF;stop-opacity:0;", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " rpm, " + std::to_string(c.power) + " kW");
        readouts.setCompressorSpeedCommand(c.command);
        readouts.setCompressorPower(c.power);
        EXPECT_EQ(attr("CompressorFill", "fill"), c.body);
        EXPECT_EQ(attr("CompressorStroke", "stroke"), c.outline);
        EXPECT_EQ(attr("ChillerGraphic", "stroke"), c.chillerStroke);
        EXPECT_EQ(attr("stop4664", "style"), c.stop1);
        EXPECT_EQ(attr("stop4666", "style"), c.stop2);
        const QStringList expected = c.running ? QStringList { "#ea700d", "#f9c499", "#00b0f0" }
                                               : QStringList { "#d0d0d0", "#d0d0d0", "#d0d0d0" };
        EXPECT_EQ((QStringList { attr("lineCompressorToCOND", "stroke"), attr("lineChillerToCOND", "stroke"),
                      attr("lineChillerToCompressor", "stroke") }),
            expected);
    }
}

TEST_F(Readouts, HeaterPowerDrivesTheHeaterGradient)
{
    const struct {
        double watts;
        const char* stroke;
        const char* stop1;
        const char* stop2;
    } cases[] = {
        { NONE, "#808080", "stop-color:#FFFFFF;stop-opacity:0;", "stop-color:#FFFFFF;stop-opacity:0;" },
        { 0, "#000000", "stop-color:#FFFFFF;stop-opacity:0;", "stop-color:#FFFFFF;stop-opacity:0;" },
        { 500, "#000000", "stop-color:#ffc800;stop-opacity:0.0625;", "stop-color:#ffc800;stop-opacity:0;" },
        { 4000, "#000000", "stop-color:#ff7800;stop-opacity:0.5;", "stop-color:#ff7800;stop-opacity:0;" },
        { 8000, "#000000", "stop-color:#ff2800;stop-opacity:1.0;", "stop-color:#ff2800;stop-opacity:0;" },
        { 9000, "#000000", "stop-color:#FF2800;stop-opacity:1;", "stop-color:#FF2800;stop-opacity:0;" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watts);
        readouts.setHeaterPower(c.watts);
        EXPECT_EQ(attr("HeaterGraphic", "stroke"), c.stroke);
        EXPECT_EQ(attr("stop1122", "style"), c.stop1);
        EXPECT_EQ(attr("stop1124", "style"), c.stop2);
    }
}

TEST_F(Readouts, FanSpeedBandsAndFanStatus)
{
    const struct {
        double pwm;
        const char* text;
    } bands[] = { { NONE, "---" }, { -3, "OFF" }, { 7, "OFF" }, { 9, "OFF/REVERSE" }, { 9.5, "REVERSE" },
        { 22, "REVERSE" }, { 24, "REVERSE/25%" }, { 40, "25%" }, { 40.5, "25.8%" }, { 90, "100.0%" },
        { 90.5, "100%" }, { 254, "100%" }, { 254.5, "---" } };
    for (const auto& b : bands) {
        SCOPED_TRACE(b.pwm);
        readouts.setPWM1(b.pwm);
        EXPECT_EQ(text("Fan1SpeedValue"), b.text);
        EXPECT_EQ(text("Fan2SpeedValue"), b.text);
    }

    const struct {
        double pwm;
        int code;
        const char* text;
        const char* colour;
    } status[] = { { NONE, 0, "OFF", "#000000" }, { NONE, 1, "ON", "#000000" }, { NONE, 2, "N/A", "#0000FF" },
        { 40, 2, "", "#0000FF" }, { 40, 1, "ON", "#000000" } };
    for (const auto& s : status) {
        SCOPED_TRACE(std::to_string(s.pwm) + " " + std::to_string(s.code));
        readouts.setPWM1(s.pwm);
        readouts.setFan1Status(s.code);
        readouts.setFan2Status(s.code);
        for (const char* id : { "Fan1OnOff-1", "Fan1OnOff-2", "Fan2OnOff-1", "Fan2OnOff-2" }) {
            EXPECT_EQ(text(id), s.text) << id;
            EXPECT_EQ(attr(id, "fill"), s.colour) << id;
        }
    }
}

TEST_F(Readouts, HvilPressureSwitchAndHvilInOutCodes)
{
    const struct {
        int code;
        const char* text;
        const char* colour;
        const char* closed;
        const char* open;
    } hvil[] = { { 0, "FAULT", "#FF0000", "#FFFFFF", "#505050" },
        { 1, "OK", "#00FF00", "#505050", "#FFFFFF" }, { 2, "N/A", "#0000FF", "#FFFFFF", "#FFFFFF" } };
    for (const auto& h : hvil) {
        SCOPED_TRACE(h.code);
        readouts.setHVILStatus(h.code);
        EXPECT_EQ(text("HVILStatusValue"), h.text);
        EXPECT_EQ(attr("HVILStatusValue", "fill"), h.colour);
        EXPECT_EQ(attr("HVILSwitchClosed", "stroke"), h.closed);
        EXPECT_EQ(attr("HVILSwitchOpen", "stroke"), h.open);
    }
    const struct {
        int code;
        const char* text;
        const char* colour;
        const char* opacity;
    } inout[] = { { 0, "OK", "#00FF00", "1" }, { 1, "F", "#FF0000", "1" }, { 3, "N/A", "#0000FF", "0" } };
    for (const auto& c : inout) {
        SCOPED_TRACE(c.code);
        readouts.setHVILIn(c.code);
        readouts.setHVILOut(c.code);
        for (const auto& [status, caption] :
            { std::pair("HVILInStatus", "HVILInLabel"), { "HVILOutStatus", "HVILOutLabel" } }) {
            EXPECT_EQ(text(status), c.text);
            EXPECT_EQ(attr(status, "fill"), c.colour);
            EXPECT_EQ(attr(status, "fill-opacity"), c.opacity);
            EXPECT_EQ(attr(caption, "fill-opacity"), c.opacity);
        }
    }
    const struct {
        int code;
        const char* text;
        const char* indicator;
    } switches[] = { { 0, "Open", "#FF0000" }, { 1, "Closed", "#00FF00" }, { 3, "Invalid", "#FF0000" },
        { 2, "Unknown", "#FFFFFF" } };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.code);
        readouts.setLPValue(s.code);
        readouts.setHPValue(s.code);
        EXPECT_EQ(text("LPText"), s.text);
        EXPECT_EQ(text("HPText"), s.text);
        EXPECT_EQ(attr("LPText", "fill"), "#000000");
        EXPECT_EQ(attr("LPColor", "fill"), s.indicator);
        EXPECT_EQ(attr("HPColor", "fill"), s.indicator);
    }
}

TEST_F(Readouts, StartStateShowsNoValuesAndTheNormalLayout)
{
    const QString C = DEGREE_SYMBOL + "C";
    const std::pair<const char*, QString> texts[]
        = { { "OutletTemperatureLabel", "---" + C }, { "CoolantLevelValueLabel", "---" },
              { "CompressorPowerValue", "--- kW" }, { "Pump1CommandValue", "--- %" },
              { "Fan1OnOff-1", "N/A" }, { "Fan2OnOff-2", "N/A" }, { "HVILStatusValue", "N/A" },
              { "Fan1SpeedValue", "---" }, { "HeaterVoltageValue", "--- V" }, { "ValvePositionValue", "---" },
              // not part of the start state: kept as the drawing holds them
              { "LPText", "Unknown" }, { "HVILInStatus", "N/A" } };
    for (const auto& [id, t] : texts)
        EXPECT_EQ(text(id), t) << id;
    EXPECT_EQ(attr("H8RM0415InfoGroup", "display"), "none");
    EXPECT_EQ(attr("58RM0284InfoGroup", "display"), "none");
    EXPECT_EQ(attr("Pump2Graphic", "display"), "block");
    EXPECT_EQ(attr("pathQuandraValve", "stroke-opacity"), "0");
}

// ---- layouts and variants ----

TEST_F(Readouts, EachLayoutShowsAndHidesItsElements)
{
    struct Expect {
        const char* id;
        const char* attribute;
        const char* normal;
        const char* quandra;
    };
    const Expect table[] = {
        { "CoolantInMeasureLabel", "display", "block", "none" },
        { "CoolantInMeasureGraphic", "display", "block", "none" },
        { "InletTemperatureLabel", "display", "block", "none" },
        { "Pump2Graphic", "display", "block", "none" },
        { "Pump2CommandValue", "display", "block", "none" },
        { "Pump2SpeedValue", "display", "block", "none" },
        { "Pump2Label", "display", "block", "none" },
        { "ValveCircleFill", "display", "block", "none" },
        { "ValveCircleStroke", "display", "block", "none" },
        { "ValveTriangleFill", "display", "block", "none" },
        { "ValveGraphicGroup", "display", "block", "none" },
        { "ValveLabel", "display", "block", "none" },
        { "ValvePositionValue", "display", "block", "none" },
        { "RADGraphic", "stroke-width", "0.999975", "0" },
        { "RADFill", "fill", "#ffffff", "#f0f0f0" },
        { "RADLabel", "display", "block", "none" },
        { "lineRADToPump2", "stroke-width", "2.99992", "0" },
        { "lineValveToRAD", "stroke-width", "2.99992", "0" },
        { "lineChillerToPump2", "stroke-width", "2.99992", "0" },
        { "lineHeaterToPump2", "stroke-width", "2.99992", "0" },
        { "H8RM0415InfoGroup", "display", "none", "block" },
        { "pathQuandraValve", "stroke-opacity", "0", "1" },
        { "pathQuandraHeater", "stroke-opacity", "0", "1" },
        { "58RM0284InfoGroup", "display", "none", "none" },
    };
    for (bool q : { true, false, true }) {
        quandra = q;
        readouts.switchSchematic();
        for (const Expect& e : table)
            EXPECT_EQ(attr(e.id, e.attribute), q ? e.quandra : e.normal)
                << e.id << (q ? " quandra" : " normal");
    }
}

TEST_F(Readouts, QuandraFlowLinesFollowPumpOne)
{
    const QStringList flow = { "lineCoolantInletToPump1", "linePump1ToCoolant", "path2039",
        "lineCoolantToValve", "linePump2ToCoolantOut", "lineCompressorToCOND", "path2047",
        "lineChillerToCOND", "lineValveToHeater", "lineValveToChiller", "lineChillerToCompressor" };
    quandra = true;
    readouts.switchSchematic();
    const struct {
        double rpm;
        const char* text;
        const char* colour;
    } cases[] = { { 0.4, "0 rpm", "#d0d0d0" }, { 0.6, "1 rpm", "#00b050" }, { NONE, "--- rpm", "#d0d0d0" },
        { 1500, "1500 rpm", "#00b050" }, { 0, "0 rpm", "#d0d0d0" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rpm);
        readouts.setPump1Speed(c.rpm);
        EXPECT_EQ(text("Pump1SpeedValue"), c.text);
        for (const QString& id : flow)
            EXPECT_EQ(attr(id, "stroke"), c.colour) << id.toStdString();
        for (const auto& n : doc.getSVGElementsByLabel("QuandraPath"))
            EXPECT_EQ(QString(n.attribute("stroke").value()), c.colour);
    }
    // The refrigerant readouts leave the lines alone in this layout.
    readouts.setPump1Speed(1500);
    readouts.setCompressorSpeedCommand(0);
    readouts.setCompressorPower(NONE);
    EXPECT_EQ(attr("lineCompressorToCOND", "stroke"), "#00b050");
    // In the normal layout pump 1 recolours nothing but the hidden lines.
    quandra = false;
    readouts.switchSchematic();
    readouts.setCompressorPower(NONE);
    readouts.setPump1Speed(2000);
    EXPECT_EQ(attr("lineCoolantInletToPump1", "stroke"), "#00b050");
    EXPECT_EQ(attr("lineCompressorToCOND", "stroke"), "#d0d0d0");
}

TEST_F(Readouts, PressureSwitchGroupFollowsItsSignal)
{
    EXPECT_EQ(attr("LPHPGroup", "display"), "block");
    readouts.showHideLPHPGroup(false);
    EXPECT_EQ(attr("LPHPGroup", "display"), "none");
    readouts.showHideLPHPGroup(true);
    EXPECT_EQ(attr("LPHPGroup", "display"), "block");
}

TEST_F(Readouts, TheBusMakersFirstUnitFillsItsBox)
{
    const struct {
        void (R::*slot)(int);
        int code;
        const char* id;
        const char* text;
    } codes[] = {
        { &R::setCoolantStatus_H8RM0415, 3, "CoolantStatus", "Sensor Fault (open/short)" },
        { &R::setCoolantStatus_H8RM0415, 4, "CoolantStatus", "N/A" },
        { &R::setBTMSMode_H8RM0415, 4, "BTMSMode", "Fill Mode" },
        { &R::setBTMSMode_H8RM0415, 6, "BTMSMode", "N/A" },
        { &R::setBTMSState_H8RM0415, 2, "BTMSState", "Reserved" },
        { &R::setBTMSState_H8RM0415, -1, "BTMSState", "N/A" },
    };
    for (const auto& c : codes) {
        (readouts.*c.slot)(c.code);
        EXPECT_EQ(text(c.id), c.text) << c.id << " " << c.code;
        EXPECT_STREQ(doc.getSVGElements(c.id).front().child("tspan").child_value(), "") << "tspan emptied";
    }
    const struct {
        int code;
        const char* text;
        const char* opacity;
    } faults[] = { { 164, "low pressure switch open", "1" }, { 4, "N/A", "0" },
        { 3, "Compressor heartbeat fault", "1" }, { 168, "Low coolant fault", "1" } };
    for (const auto& f : faults) {
        readouts.setFaultCode_H8RM0415(f.code);
        EXPECT_EQ(text("FaultCode"), f.text);
        EXPECT_EQ(attr("FaultCode", "fill-opacity"), f.opacity);
        EXPECT_EQ(attr("FaultCodeLabel", "fill-opacity"), f.opacity);
    }
    const std::pair<double, const char*> power[] = { { 32767.5, "32767.5 W" }, { 32768, "--- W" },
        { NONE, "--- W" }, { 1000, "1000.0 W" }, { 1234.5, "1234.5 W" }, { -1, "--- W" } };
    for (const auto& [v, t] : power) {
        readouts.setPowerEstimate_H8RM0415(v);
        EXPECT_EQ(text("PowerEstimate"), t) << v;
    }
    const std::pair<double, const char*> fan[]
        = { { 127.5, "127.5%" }, { 128, "---" }, { NONE, "---" }, { 0, "0.0%" } };
    for (const auto& [v, t] : fan) {
        readouts.setPWM1_H8RM0415(v);
        EXPECT_EQ(text("Fan1SpeedValue"), t) << v;
        EXPECT_EQ(text("Fan2SpeedValue"), t) << v;
    }
    const struct {
        int code;
        const char* text;
        const char* colour;
        const char* closed;
        const char* open;
    } hvil[] = { { 0, "Closed (OK)", "#00FF00", "#505050", "#FFFFFF" },
        { 1, "Open", "#FF0000", "#FFFFFF", "#505050" }, { 5, "N/A", "#0000FF", "#FFFFFF", "#FFFFFF" } };
    for (const auto& h : hvil) {
        readouts.setHVILStatus_H8RM0415(h.code);
        EXPECT_EQ(text("HVILStatusValue"), h.text);
        EXPECT_EQ(attr("HVILStatusValue", "fill"), h.colour);
        EXPECT_EQ(attr("HVILSwitchClosed", "stroke"), h.closed);
        EXPECT_EQ(attr("HVILSwitchOpen", "stroke"), h.open);
    }
}

TEST_F(Readouts, TheCoachMakersBoxShowsFromTheFirstValueAndNeverHides)
{
    EXPECT_FALSE(readouts.zjx_58rm0284);
    EXPECT_EQ(attr("58RM0284InfoGroup", "display"), "none");
    const struct {
        int mode, state;
        double power;
        int coolant, fault;
        const char *modeText, *stateText, *powerText, *coolantText, *faultText;
    } cases[] = {
        { 1, 1, 5000, 0, 17, "Cool", "On", "5000.0 W", "OK", "17" },
        { 2, 3, 32768, 7, 256, "Heat", "Fault", "--- W", "Unknown (Fault)", "N/A" },
        { 3, 2, 0.5, 4, -1, "N/A", "N/A", "0.5 W", "N/A", "N/A" },
        { 0, 0, 12.25, 3, 0, "Circulate", "Off", "12.25 W", "Full", "0" },
    };
    for (const auto& c : cases) {
        readouts.set58RM0284InfoGroup(c.mode, c.state, c.power, c.coolant, c.fault);
        EXPECT_TRUE(readouts.zjx_58rm0284);
        EXPECT_EQ(attr("58RM0284InfoGroup", "display"), "block");
        EXPECT_EQ(text("BTMSMode1"), c.modeText);
        EXPECT_EQ(text("BTMSState1"), c.stateText);
        EXPECT_EQ(text("PowerEstimate1"), c.powerText);
        EXPECT_EQ(text("CoolantStatus1"), c.coolantText);
        EXPECT_EQ(text("FaultCode1"), c.faultText);
    }
    // Layout changes never hide it.
    quandra = true;
    readouts.switchSchematic();
    quandra = false;
    readouts.switchSchematic();
    EXPECT_EQ(attr("58RM0284InfoGroup", "display"), "block");
}

} // namespace
