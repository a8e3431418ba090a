#pragma once

// The dashboards' column beside the fault box: top to bottom the "Analog
// Inputs" group, an expanding spacer and the buttons "Open DTC Monitor",
// "Start CAN Capture" and "Connect Adapter". Each dashboard page builds its
// own; every widget follows the hub by itself.
//
// A layout: the widgets become children of the widget the layout is set on.

#include <QHBoxLayout>

class AdapterConnectButton;
class AnalogInputsGroupBox;
class CANCaptureButton;
class DTCMonitorButton;

class GroupedAnalogInputs_DataButtons : public QHBoxLayout {
    Q_OBJECT

public:
    explicit GroupedAnalogInputs_DataButtons(QWidget* parent = nullptr);

    AnalogInputsGroupBox* analogInputs() const { return analog_; }
    DTCMonitorButton* dtcMonitorButton() const { return dtc_; }
    CANCaptureButton* canCaptureButton() const { return capture_; }
    AdapterConnectButton* adapterConnectButton() const { return connect_; }

private:
    AnalogInputsGroupBox* analog_;
    DTCMonitorButton* dtc_;
    CANCaptureButton* capture_;
    AdapterConnectButton* connect_;
};
