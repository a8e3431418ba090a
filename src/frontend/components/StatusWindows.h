#pragma once

// The two status windows of the E-Fan side, modeless dialogs of the main
// window that open by themselves when discovery finds their controller:
// - `ECP_MCP_Window`: the ECP's two fans, the MCP's three fans and the fan
//   speed each is asked for; opens on ECPDetected/MCPDetected while the
//   E-Fan page is current.
// - `UI_HarnelRooftop_Window`: the rooftop cooler's four fans (a rooftop
//   fan page); opens on HarnelDetected whatever page is current.
// Closing one only hides it; the next detection opens it again.

#include <QDialog>

class FanGauge;
class FanPage;
class GaugeWidget;

class ECP_MCP_Window : public QDialog {
    Q_OBJECT
public:
    explicit ECP_MCP_Window(QWidget* parent = nullptr);

    void ecpMcpDetected();

    FanGauge* fanWidget_n1;
    FanGauge* fanWidget_n2;
    FanGauge* fanWidget_p1;
    FanGauge* fanWidget_p2;
    FanGauge* fanWidget_p3;
    GaugeWidget* ECP_widget;
    GaugeWidget* MCP_widget;

private:
    void setupUi();
};

class UI_HarnelRooftop_Window : public QDialog {
    Q_OBJECT
public:
    explicit UI_HarnelRooftop_Window(QWidget* parent = nullptr);
    ~UI_HarnelRooftop_Window() override;

    FanPage* Gauges;
};
