#pragma once

// The widgets that every dashboard page shows beside its own gauges: the
// DM1 fault box with its caption, the analog inputs (with the fire and
// reverse indicators) and the monitor, capture and connect buttons, and the
// logo. Each page builds its own; every widget follows the hub by itself.

#include <QWidget>

class DM1FaultBox;
class GroupedAnalogInputs_DataButtons;

class DashboardSharedWidgets : public QWidget {
    Q_OBJECT

public:
    explicit DashboardSharedWidgets(QWidget* parent = nullptr);

    DM1FaultBox* faultBox() const { return fault_box; }
    GroupedAnalogInputs_DataButtons* inputsAndButtons() const { return inputs_buttons; }

private:
    DM1FaultBox* fault_box;
    GroupedAnalogInputs_DataButtons* inputs_buttons;
};
