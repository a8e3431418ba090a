#include "efan/ManualModeGroupBox.h"

#include "core/GlobalSignals.h"
#include "efan/FanPages.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>

namespace {

const QString kRAD = QStringLiteral("RAD Fan Speed / PWM %");
const QString kCAC = QStringLiteral("CAC Fan Speed / PWM %");
const QString kOC = QStringLiteral("Hybrid Fan Speed / PWM %");
const QString kECP = QStringLiteral("ECP Fan Speed %");
const QString kMCP = QStringLiteral("MCP Fan Speed %");

QDoubleSpinBox* percentEntry(QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(0.0, 100.0);
    box->setSingleStep(1);
    box->setDecimals(1);
    box->setValue(0);
    return box;
}

QSpinBox* wholeEntry(QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setRange(0, 100);
    box->setSingleStep(1);
    box->setValue(0);
    box->setToolTip(QStringLiteral("The ECP and MCP fans follow the RAD and OC settings"));
    return box;
}

} // namespace

ManualModeGroupBox::ManualModeGroupBox(QWidget* parent)
    : QGroupBox(QStringLiteral("Manual Mode"), parent)
{
    setCheckable(true);
    setChecked(false);

    auto* grid = new QGridLayout(this);
    manual_RAD = percentEntry(this);
    manual_CAC = percentEntry(this);
    manual_OC = percentEntry(this);
    manual_ECP = wholeEntry(this);
    manual_MCP = wholeEntry(this);
    label_RAD = new QLabel(kRAD, this);
    label_CAC = new QLabel(kCAC, this);
    label_OC = new QLabel(kOC, this);
    label_ECP = new QLabel(kECP, this);
    label_MCP = new QLabel(kMCP, this);
    QWidget* entries[] = { manual_RAD, manual_CAC, manual_OC, manual_ECP, manual_MCP };
    QLabel* labels[] = { label_RAD, label_CAC, label_OC, label_ECP, label_MCP };
    for (int r = 0; r < 5; ++r) {
        grid->addWidget(entries[r], r, 0);
        grid->addWidget(labels[r], r, 1);
    }

    setFanConfig(0);

    GUISignalsContainer& gui = GlobalSignals().GUI;
    RP1210SignalsContainer& rp = GlobalSignals().RP1210;
    connect(&gui, &GUISignalsContainer::ManualModeEnabled, this, &ManualModeGroupBox::ManualModeEnabled);
    connect(&rp, &RP1210SignalsContainer::ECPDetected, this, &ManualModeGroupBox::ECP_detected);
    connect(&rp, &RP1210SignalsContainer::MCPDetected, this, &ManualModeGroupBox::MCP_detected);
    connect(&rp, &RP1210SignalsContainer::HarnelDetected, this, &ManualModeGroupBox::HarnelRooftop_detected);
    connect(&gui, &GUISignalsContainer::FanPageSelected, this, &ManualModeGroupBox::setFanConfig);
    connect(this, &QGroupBox::clicked, this, &ManualModeGroupBox::setManualMode);
    connect(manual_RAD, qOverload<double>(&QDoubleSpinBox::valueChanged), &gui,
        &GUISignalsContainer::ManualRADChanged);
    connect(manual_CAC, qOverload<double>(&QDoubleSpinBox::valueChanged), &gui,
        &GUISignalsContainer::ManualCACChanged);
    connect(manual_OC, qOverload<double>(&QDoubleSpinBox::valueChanged), &gui,
        &GUISignalsContainer::ManualOCChanged);
    connect(manual_ECP, qOverload<int>(&QSpinBox::valueChanged), this,
        [](int v) { emit GlobalSignals().GUI.ManualECPChanged(v); });
    connect(manual_MCP, qOverload<int>(&QSpinBox::valueChanged), this,
        [](int v) { emit GlobalSignals().GUI.ManualMCPChanged(v); });

    // Unavailable from the start, emitting nothing.
    m_state = State::Off;
    disableManualMode();
}

void ManualModeGroupBox::ManualModeEnabled(bool enabled)
{
    if (enabled)
        enableManualMode();
    else
        disableManualMode();
}

void ManualModeGroupBox::enableManualMode()
{
    if (m_state != State::Unavailable)
        return;
    setCheckable(true);
    setChecked(false);
    disableButtons();
    m_state = State::Off;
}

void ManualModeGroupBox::disableManualMode()
{
    const bool wasOn = m_state == State::On;
    m_state = State::Unavailable;
    if (isCheckable())
        setChecked(false);
    setCheckable(false);
    disableButtons();
    hideRow(manual_ECP, label_ECP);
    hideRow(manual_MCP, label_MCP);
    if (wasOn)
        emit GlobalSignals().GUI.ManualModeChanged(false);
}

void ManualModeGroupBox::setManualMode(bool checked)
{
    if (!isCheckable())
        return;
    if (checked) {
        enableButtons();
        m_state = State::On;
        emit GlobalSignals().GUI.ManualModeChanged(true);
    } else {
        disableButtons();
        m_state = State::Off;
        emit GlobalSignals().GUI.ManualModeChanged(false);
    }
}

void ManualModeGroupBox::enableButtons()
{
    for (QWidget* w : std::initializer_list<QWidget*> {
             manual_RAD, manual_CAC, manual_OC, label_RAD, label_CAC, label_OC, label_ECP, label_MCP })
        w->setEnabled(true);
    // Shown for the controllers found, never live (see the header).
    manual_ECP->setEnabled(false);
    manual_MCP->setEnabled(false);
}

void ManualModeGroupBox::disableButtons()
{
    for (QWidget* w : std::initializer_list<QWidget*> { manual_RAD, manual_CAC, manual_OC, manual_ECP,
             manual_MCP, label_RAD, label_CAC, label_OC, label_ECP, label_MCP })
        w->setEnabled(false);
}

void ManualModeGroupBox::showRow(QWidget* entry, QLabel* label, const QString& text)
{
    label->setText(text);
    label->setVisible(true);
    entry->setVisible(true);
}

void ManualModeGroupBox::hideRow(QWidget* entry, QLabel* label)
{
    label->setVisible(false);
    entry->setVisible(false);
}

void ManualModeGroupBox::showECPandMCP()
{
    showRow(manual_ECP, label_ECP, kECP);
    showRow(manual_MCP, label_MCP, kMCP);
}

void ManualModeGroupBox::ECP_detected()
{
    enableManualMode();
    showECPandMCP();
}

void ManualModeGroupBox::MCP_detected()
{
    enableManualMode();
    showECPandMCP();
}

void ManualModeGroupBox::HarnelRooftop_detected()
{
    enableManualMode();
    showRow(manual_OC, label_OC, kOC);
}

void ManualModeGroupBox::setFanConfig(int index)
{
    const std::vector<FanPageRow>& table = fanPageTable();
    if (index < 0 || index >= int(table.size()))
        return;
    const FanPageRow& pageRow = table[size_t(index)];
    const QString& rows = pageRow.manualRows;
    if (rows.contains(QLatin1Char('R')))
        showRow(manual_RAD, label_RAD, kRAD);
    else
        hideRow(manual_RAD, label_RAD);
    if (rows.contains(QLatin1Char('C')))
        showRow(manual_CAC, label_CAC, kCAC);
    else
        hideRow(manual_CAC, label_CAC);
    if (rows.contains(QLatin1Char('O')))
        showRow(manual_OC, label_OC, kOC);
    else
        hideRow(manual_OC, label_OC);
    if (!pageRow.cacCaption.isEmpty())
        label_CAC->setText(pageRow.cacCaption);
    if (!pageRow.ocCaption.isEmpty())
        label_OC->setText(pageRow.ocCaption);
}
