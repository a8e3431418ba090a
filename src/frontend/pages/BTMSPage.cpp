#include "BTMSPage.h"

#include "btms/BTMSManualModeGroupBox.h"
#include "btms/BTMSSchematic.h"
#include "btms/BTMSSignals.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "efan/GroupedAnalogInputs_DataButtons.h"
#include "shell/TarvikLogo.h"

#include <QIcon>

BTMSDM1::BTMSDM1(QWidget* owner)
    : faultBox(new DM1FaultBox(true, owner))
{
    addWidget(new DM1FaultLabel(owner));
    addWidget(faultBox);
    addStretch(1);
}

BTMSBottomBar::BTMSBottomBar(QWidget* owner)
    : manualMode(new BTMSManualModeGroupBox(owner))
    , DM1(new BTMSDM1(owner))
    , dataButtons(new GroupedAnalogInputs_DataButtons)
{
    addWidget(manualMode, 0, Qt::AlignTop);
    addLayout(DM1, 1);
    addLayout(dataButtons);
    addWidget(new TarvikLogo(owner), 0, Qt::AlignBottom);
}

BTMSPage::BTMSPage(QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Tarvik BTMS"));
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    // The drawing is parsed, its start state applied and the file written
    // back here, at start.
    schematic = new BTMSSchematic(this);
    auto* column = new QVBoxLayout(this);
    column->addWidget(schematic, 1);
    column->addSpacing(1);
    bottomBar = new BTMSBottomBar(this);
    column->addLayout(bottomBar, 0);
    btmsSignals = new BTMSSignals(this);
    renderTimer.setInterval(SVG_UPDATE_PERIOD);
    connect(&renderTimer, &QTimer::timeout, schematic, &BTMSSchematic::reloadSVG);
}

void BTMSPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    schematic->reloadSVG();
    renderTimer.start();
}

void BTMSPage::hideEvent(QHideEvent* event)
{
    renderTimer.stop();
    QWidget::hideEvent(event);
}

void BTMSPage::resizeEvent(QResizeEvent* event)
{
    emit GlobalSignals().BTMS.changeSVGSize();
    QWidget::resizeEvent(event);
}
