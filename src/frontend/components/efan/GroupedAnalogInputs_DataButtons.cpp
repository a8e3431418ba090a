#include "efan/GroupedAnalogInputs_DataButtons.h"

#include "dtc/DTCMonitorButton.h"
#include "efan/AnalogInputsGroupBox.h"
#include "shell/AdapterConnectButton.h"
#include "shell/CANCaptureButton.h"

#include <QSpacerItem>
#include <QVBoxLayout>

GroupedAnalogInputs_DataButtons::GroupedAnalogInputs_DataButtons(QWidget* parent)
    : QHBoxLayout(parent)
    , analog_(new AnalogInputsGroupBox)
    , dtc_(new DTCMonitorButton)
    , capture_(new CANCaptureButton)
    , connect_(new AdapterConnectButton)
{
    auto* column = new QVBoxLayout;
    column->addWidget(analog_);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    column->addWidget(dtc_);
    column->addWidget(capture_);
    column->addWidget(connect_);
    addLayout(column);
}
