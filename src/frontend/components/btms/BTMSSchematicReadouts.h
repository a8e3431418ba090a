#pragma once

// The BTMS schematic's readouts and layouts: the slots that turn the hub's
// BTMS values into texts, colours, bars and visibility of the drawing's
// elements, the start state, the normal and Quandra layouts with their flow
// colours, and the information boxes of the customer units. They edit the
// element tree only; the schematic widget renders it. Qt Core only.
//
// Real-valued slots take a double that equals `DEFAULT_VALUE_CODE` for "no
// value". Integer-valued slots take the hub's code; the start state gives
// them "no code" directly, which shows as any unknown code does.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class BTMSSchematicDocument;
class GlobalSignalsContainer;

namespace BTMSColors {
inline const QString BLACK = QStringLiteral("#000000");
inline const QString WHITE = QStringLiteral("#FFFFFF");
inline const QString RED = QStringLiteral("#FF0000");
inline const QString GREEN = QStringLiteral("#00FF00");
inline const QString DARK_GREEN = QStringLiteral("#00b050");
inline const QString BLUE = QStringLiteral("#0000FF");
inline const QString YELLOW = QStringLiteral("#FFFF00");
inline const QString ORANGE = QStringLiteral("#FFA500");
inline const QString GREY = QStringLiteral("#d0d0d0");
inline const QString DARK_GREY = QStringLiteral("#808080");
inline const QString COOLANT_ON_COLOR = QStringLiteral("#00b050");
inline const QString COOLANT_OFF_COLOR = QStringLiteral("#d0d0d0");
inline const QString HVIL_SWITCH_COLOR = QStringLiteral("#505050");
} // namespace BTMSColors

// Level bar of the coolant tank (drawing units) and level thresholds (%).
inline constexpr double COOLANT_FULL_HEIGHT = 100;
inline constexpr double COOLANT_EMPTY_HEIGHT = 5;
inline constexpr double COOLANT_TOP_Y = 13.747704;
inline constexpr double COOLANT_LEVEL_CRITICAL = 34;
inline constexpr double COOLANT_LEVEL_LOW = 74;
inline constexpr double COOLANT_LEVEL_GOOD = 76;

class BTMSSchematicReadouts : public QObject {
    Q_OBJECT

public:
    // `quandraDetected` reads the bus maker's variant flag (by default the
    // shared state's); it is read whenever a slot runs.
    explicit BTMSSchematicReadouts(BTMSSchematicDocument& document,
        std::function<bool()> quandraDetected = {}, QObject* parent = nullptr);

    // Connects every readout, layout and variant slot to its hub signal.
    void connectHub(GlobalSignalsContainer& hub);

    // The start state: the no-value marker (or no code) to each readout in
    // the fixed order, then the layout.
    void applyStartState();

    // The coach maker's information box has been shown in this run.
    bool zjx_58rm0284 = false;

    // Texts of the customer units' codes ("N/A" for a code not listed).
    static QString h8CoolantStatusText(int code);
    static QString h8ModeText(int code);
    static QString h8StateText(int code);
    static QString h8FaultText(int code);
    static QString zjxModeText(int code);
    static QString zjxStateText(int code);
    static QString zjxCoolantStatusText(int code);
    // The condenser fan speed text of a PWM value (no value: "---").
    static QString fanSpeedText(double pwm);

public slots:
    void setAmbientTemperature(double value);
    void setDischargeTemperature(double value);
    void setEvapOutTemperature(double value);
    void setCoolantOutTemperature(double value);
    void setCoolantInTemperature(double value);
    void setCondPressure(double value);
    void setEvapPressure(double value);
    void setCoolantLevel(double value);
    void setValvePosition(double value);
    void setCompressorSpeedCommand(double value);
    void setCompressorSpeed(double value);
    void setCompressorCurrent(double value);
    void setCompressorVoltage(double value);
    void setCompressorPower(double value);
    void setHeaterVoltage(double value);
    void setHeaterPower(double value);
    void setHeaterCommand(double value);
    void setPump1Speed(double value);
    void setPump1SpeedCommand(double value);
    void setPump2Speed(double value);
    void setPump2SpeedCommand(double value);
    void setPWM1(double value);
    void setHVILCurrent(double value);
    void setFan1Status(int code);
    void setFan2Status(int code);
    void setHVILStatus(int code);
    void setHVILIn(int code);
    void setHVILOut(int code);
    void setLPValue(int code);
    void setHPValue(int code);
    // Greys the refrigerant loop when both the compressor command and power
    // texts say it stands still, else colours it (normal layout only).
    void setConditionerLoopLineColor();

    void switchSchematic();
    void detectQuandra();
    void detectNormalBTMS();
    void greenAllPaths();
    void greyAllPaths();
    void showHideLPHPGroup(bool show);

    void setCoolantStatus_H8RM0415(int code);
    void setBTMSMode_H8RM0415(int code);
    void setBTMSState_H8RM0415(int code);
    void setFaultCode_H8RM0415(int code);
    void setPowerEstimate_H8RM0415(double value);
    void setHVILStatus_H8RM0415(int code);
    void setPWM1_H8RM0415(double value);
    void set58RM0284InfoGroup(int mode, int state, double hv_power, int coolant_status, int fault);

private:
    bool quandra() const;
    void fanStatus(const QString& which, std::optional<int> code);
    void hvilStatus(std::optional<int> code);
    void hvilInOut(const QString& status, const QString& caption, int code);
    void pressureSwitch(const QString& text, const QString& indicator, int code);
    void gradient(const QString& graphic, const QString& firstStop, const QString& secondStop, bool hasValue,
        const QString& colour, const QString& opacity);
    void flowColour(const QString& colour);

    BTMSSchematicDocument& doc;
    std::function<bool()> quandraDetected;
};
