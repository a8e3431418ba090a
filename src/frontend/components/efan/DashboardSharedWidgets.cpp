#include "efan/DashboardSharedWidgets.h"

#include "dtc/DM1FaultBox.h"
#include "efan/GroupedAnalogInputs_DataButtons.h"
#include "shell/TarvikLogo.h"

#include <QVBoxLayout>

DashboardSharedWidgets::DashboardSharedWidgets(QWidget* parent)
    : QWidget(parent)
    , fault_box(new DM1FaultBox(true, this))
    , inputs_buttons(new GroupedAnalogInputs_DataButtons)
{
    auto* column = new QVBoxLayout(this);
    column->addWidget(new DM1FaultLabel(this));
    column->addWidget(fault_box, 1);
    column->addLayout(inputs_buttons);
    column->addWidget(new TarvikLogo(this), 0, Qt::AlignHCenter);
}
