#include "DashboardSharedWidgets.h"

#include "AnalogInputsGroupBox.h"
#include "DM1FaultBox.h"
#include "GroupedAnalogInputs_DataButtons.h"
#include "TarvikLogo.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

DashboardSharedWidgets::DashboardSharedWidgets(QWidget* parent)
    : QWidget(parent)
    , fault_box(new DM1FaultBox(true, this))
    , fire(new FireOverrideIndicator(this))
    , reverse(new ReverseOverrideIndicator(this))
    , inputs_buttons(new GroupedAnalogInputs_DataButtons)
{
    auto* column = new QVBoxLayout(this);
    column->addWidget(new DM1FaultLabel(this));
    column->addWidget(fault_box, 1);
    auto* indicators = new QHBoxLayout;
    indicators->addWidget(fire);
    indicators->addWidget(reverse);
    column->addLayout(indicators);
    column->addLayout(inputs_buttons);
    column->addWidget(new TarvikLogo(this), 0, Qt::AlignHCenter);
}
