#include "btms/BTMSManualModeGroupBox.h"

#include "Log.h"
#include "adapters/RP1210Support.h"
#include "btms/BTMSManualCommands.h"
#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <exception>

namespace {

const QString kFanSpeed = QStringLiteral("Fan Speed %");
const QString kFanReverse = QStringLiteral("Fan Reverse");
const QString kFanManual = QStringLiteral("Fan Manual PWM");
const QString kFanOff = QStringLiteral("Fan OFF");
const QString kValveActive = QStringLiteral("Valve Position: Active");
const QString kValvePassive = QStringLiteral("Valve Position: Passive");
const QString kValveCustom = QStringLiteral("Valve Position: Custom");

ManualCommandSpinBox* newSpinBox(QWidget* parent)
{
    auto* s = new ManualCommandSpinBox(parent);
    s->setRange(0, 100.0);
    s->setSingleStep(1);
    s->setDecimals(1);
    s->setMinimumWidth(BTMSManualModeGroupBox::SPINBOX_MIN_WIDTH);
    return s;
}

} // namespace

ManualCommandSpinBox::ManualCommandSpinBox(QWidget* parent)
    : QDoubleSpinBox(parent)
{
    setKeyboardTracking(false);
}

QValidator::State ManualCommandSpinBox::validate(QString& text, int& pos) const
{
    const QValidator::State state = QDoubleSpinBox::validate(text, pos);
    // What the editor would drop is kept as typed and refused, with its
    // reason, when the entry ends.
    return state == QValidator::Invalid ? QValidator::Intermediate : state;
}

QString ManualCommandSpinBox::refusalReason() const
{
    const QString typed = lineEdit()->displayText();
    QString copy = typed;
    int pos = 0;
    if (QDoubleSpinBox::validate(copy, pos) == QValidator::Acceptable)
        return {};
    QString number = typed;
    if (!prefix().isEmpty() && number.startsWith(prefix()))
        number.remove(0, prefix().size());
    if (!suffix().isEmpty() && number.endsWith(suffix()))
        number.chop(suffix().size());
    number = number.trimmed();
    if (number.isEmpty())
        return QStringLiteral("an empty entry was refused");
    bool ok = false;
    const double value = locale().toDouble(number, &ok);
    // A long paste is named by its start.
    const QString shown = QStringLiteral("\u201C")
        + (number.size() > 16 ? number.left(16) + QStringLiteral("\u2026") : number)
        + QStringLiteral("\u201D");
    if (!ok)
        return shown + QStringLiteral(" was refused, it is not a number");
    if (value < minimum() || value > maximum()) {
        // Written as the spin box writes its numbers.
        QLocale plain = locale();
        plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
        return shown + QStringLiteral(" was refused, the range is ")
            + plain.toString(minimum(), 'f', decimals()) + QStringLiteral(" to ")
            + plain.toString(maximum(), 'f', decimals());
    }
    if (decimals() == 0)
        return shown + QStringLiteral(" was refused, only whole numbers are taken");
    return shown + QStringLiteral(" was refused, at most ") + QString::number(decimals())
        + (decimals() == 1 ? QStringLiteral(" decimal is taken") : QStringLiteral(" decimals are taken"));
}

void ManualCommandSpinBox::keyPressEvent(QKeyEvent* event)
{
    const bool ends = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const QString reason = ends ? refusalReason() : QString();
    QDoubleSpinBox::keyPressEvent(event);
    if (!reason.isEmpty())
        emit entryRefused(reason);
}

void ManualCommandSpinBox::focusOutEvent(QFocusEvent* event)
{
    const QString reason = refusalReason();
    QDoubleSpinBox::focusOutEvent(event);
    if (!reason.isEmpty())
        emit entryRefused(reason);
}

void ManualCommandSpinBox::stepBy(int steps)
{
    // A step first ends the entry; a refused one is not stepped from.
    const QString reason = refusalReason();
    QDoubleSpinBox::stepBy(steps);
    if (!reason.isEmpty())
        emit entryRefused(reason);
}

ManualCommandEntry::ManualCommandEntry(const QString& label, QWidget* parent)
    : QWidget(parent)
    , spin(newSpinBox(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(spin);
    auto* text = new QLabel(label, this);
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text);
    row->addStretch(1);
    connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &ManualCommandEntry::setCommand);
}

void ManualCommandEntry::setRange(double minimum, double maximum)
{
    spin->setRange(minimum, maximum);
}

void ManualCommandEntry::setSingleStep(double step)
{
    spin->setSingleStep(step);
}

void ManualCommandEntry::setDecimals(int count)
{
    spin->setDecimals(count);
}

FanCommandEntry::FanCommandEntry(QWidget* parent)
    : QWidget(parent)
    , spin(newSpinBox(this))
    , modes(new QComboBox(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(spin);
    modes->addItems({ kFanSpeed, kFanReverse, kFanManual, kFanOff });
    modes->setMinimumWidth(150);
    row->addWidget(modes);
    row->addStretch(1);
    spin->setSingleStep(5);
    command = BTMSManualModeGroupBox::MIN_FORWARD_FAN_PWM;
    connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &FanCommandEntry::setCommand);
    connect(modes, qOverload<int>(&QComboBox::activated), this, &FanCommandEntry::selectMode);
}

void FanCommandEntry::selectMode(int index)
{
    modes->setCurrentIndex(index);
    const QString mode = modes->itemText(index);
    // The spin box first; the mode's own command wins over the value rule.
    if (mode == kFanSpeed) {
        spin->setEnabled(true);
        spin->setValue(0);
        spin->setSingleStep(5);
        command = BTMSManualModeGroupBox::MIN_FORWARD_FAN_PWM;
    } else if (mode == kFanReverse) {
        spin->setEnabled(false);
        spin->setValue(25);
        command = BTMSManualModeGroupBox::REVERSE_FAN_PWM;
    } else if (mode == kFanManual) {
        spin->setEnabled(true);
        spin->setSingleStep(1);
        spin->setValue(0);
        command = BTMSManualModeGroupBox::FAN_OFF_PWM_PCT;
    } else if (mode == kFanOff) {
        spin->setEnabled(false);
        spin->setValue(0);
        command = BTMSManualModeGroupBox::FAN_OFF_PWM_PCT;
    }
}

void FanCommandEntry::setCommand(double spinValue)
{
    command = modes->currentText() == kFanSpeed ? fanSpeedToPwm(spinValue) : spinValue;
}

ValvePositionEntry::ValvePositionEntry(QWidget* parent)
    : QWidget(parent)
    , spin(newSpinBox(this))
    , positions(new QComboBox(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    spin->setSuffix(QStringLiteral("%"));
    row->addWidget(spin);
    positions->addItems({ kValveActive, kValvePassive, kValveCustom });
    row->addWidget(positions);
    row->addStretch(1);
    connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &ValvePositionEntry::setCommand);
    connect(positions, &QComboBox::textActivated, this, &ValvePositionEntry::updateSpinBox);
}

void ValvePositionEntry::setRange(double minimum, double maximum)
{
    spin->setRange(minimum, maximum);
}

void ValvePositionEntry::setSingleStep(double step)
{
    spin->setSingleStep(step);
}

void ValvePositionEntry::setDecimals(int count)
{
    spin->setDecimals(count);
}

void ValvePositionEntry::setCommand(double value)
{
    command = value;
    updateDropdown(value);
}

void ValvePositionEntry::updateDropdown(double value)
{
    const QString entry = value == 0 ? kValveActive : value == 100 ? kValvePassive : kValveCustom;
    const QSignalBlocker quiet(positions);
    positions->setCurrentText(entry);
}

void ValvePositionEntry::updateSpinBox(const QString& entry)
{
    if (entry == kValveActive)
        spin->setValue(0);
    else if (entry == kValvePassive)
        spin->setValue(100);
    else if (entry == kValveCustom)
        spin->setValue(1);
}

BTMSManualModeGroupBox::BTMSManualModeGroupBox(QWidget* parent)
    : BTMSManualModeGroupBox(
        [](quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size, bool wait) {
            return wait ? TarvikClient().txAndWait(pgn, pri, sa, da, data, size)
                        : TarvikClient().tx(pgn, pri, sa, da, data, size);
        },
        parent)
{
}

BTMSManualModeGroupBox::BTMSManualModeGroupBox(Sender sender, QWidget* parent)
    : BTMSManualModeGroupBox(std::move(sender), backend().periodic(), parent)
{
}

BTMSManualModeGroupBox::BTMSManualModeGroupBox(Sender sender, PeriodicSender& periodic, QWidget* parent)
    : QGroupBox(QStringLiteral("Manual Mode"), parent)
    , pumpSpeed(new ManualCommandEntry(QStringLiteral("Pump Speed (%)"), this))
    , fanCommand(new FanCommandEntry(this))
    , heaterPower(new ManualCommandEntry(QStringLiteral("Heater Power (W)"), this))
    , compressorSpeed(new ManualCommandEntry(QStringLiteral("Compressor Speed (rpm)"), this))
    , valvePosition(new ValvePositionEntry(this))
    , refusalNote(new QLabel(this))
    , send(std::move(sender))
    , m_periodic(periodic)
{
    setCheckable(true);
    setChecked(false);
    pumpSpeed->setDecimals(0);
    pumpSpeed->setRange(0, 100);
    pumpSpeed->setSingleStep(5);
    fanCommand->spinBox()->setDecimals(1);
    heaterPower->setDecimals(0);
    heaterPower->setRange(0, MANUAL_MAX_WORD_COMMAND);
    heaterPower->setSingleStep(500);
    compressorSpeed->setDecimals(0);
    compressorSpeed->setRange(0, MANUAL_MAX_WORD_COMMAND);
    compressorSpeed->setSingleStep(100);
    valvePosition->setDecimals(0);
    valvePosition->setRange(0, 100);
    valvePosition->setSingleStep(5);

    auto* grid = new QGridLayout(this);
    QWidget* entries[5] = { pumpSpeed, fanCommand, heaterPower, compressorSpeed, valvePosition };
    for (int row = 0; row < 5; ++row) {
        rowCheck[row] = new QCheckBox(this);
        grid->addWidget(rowCheck[row], row, 0);
        grid->addWidget(entries[row], row, 1);
        connect(rowCheck[row], &QCheckBox::toggled, this, [this, row](bool on) { checkboxState(on, row); });
        disableButtons(row);
    }
    refusalNote->setTextFormat(Qt::PlainText);
    refusalNote->setWordWrap(true);
    refusalNote->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
    refusalNote->hide();
    grid->addWidget(refusalNote, 5, 0, 1, 2);
    const std::pair<ManualCommandSpinBox*, std::function<QString()>> named[5] = {
        { pumpSpeed->spinBox(), [] { return QStringLiteral("Pump Speed (%)"); } },
        { fanCommand->spinBox(), [this] { return fanCommand->modeList()->currentText(); } },
        { heaterPower->spinBox(), [] { return QStringLiteral("Heater Power (W)"); } },
        { compressorSpeed->spinBox(), [] { return QStringLiteral("Compressor Speed (rpm)"); } },
        { valvePosition->spinBox(), [] { return QStringLiteral("Valve Position"); } },
    };
    for (const auto& [spin, name] : named) {
        connect(spin, &ManualCommandSpinBox::entryRefused, this,
            [this, spin = spin, name = name](const QString& reason) {
                showRefusal(name() + QStringLiteral(": ") + reason + QStringLiteral("; it stays ")
                    + spin->text() + QLatin1Char('.'));
            });
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &BTMSManualModeGroupBox::clearRefusal);
    }

    connect(&GlobalSignals().GUI, &GUISignalsContainer::ManualModeEnabled, this,
        &BTMSManualModeGroupBox::setConnectionAllows);
    connect(this, &QGroupBox::clicked, this, &BTMSManualModeGroupBox::setManualMode);
    connect(this, &QGroupBox::toggled, this, [this] { runScheduleWhileNeeded(isVisible()); });
    updateAvailability();
    runScheduleWhileNeeded(false);
}

int BTMSManualModeGroupBox::sendPeriodMs() const
{
    return MANUAL_COMMAND_TX_PERIOD;
}

void BTMSManualModeGroupBox::showRefusal(const QString& note)
{
    refusalNote->setText(note);
    refusalNote->show();
}

void BTMSManualModeGroupBox::clearRefusal()
{
    refusalNote->clear();
    refusalNote->hide();
}

void BTMSManualModeGroupBox::runScheduleWhileNeeded(bool visible)
{
    // Shown, the schedule keeps the box's availability current; checked or
    // with commands out, it sends them or their stop frames. Otherwise it
    // would only wake the GUI thread ten times a second.
    const bool needed = visible || isChecked() || commands_out;
    if (needed && !m_schedule) {
        m_schedule = m_periodic.add(QStringLiteral("BTMS manual commands"),
            std::chrono::milliseconds(MANUAL_COMMAND_TX_PERIOD), [this, asked = m_turnAsked] {
                if (!asked->exchange(true))
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            m_turnAsked->store(false);
                            transmit();
                        },
                        Qt::QueuedConnection);
                return true;
            });
    } else if (!needed) {
        m_schedule.reset();
    }
}

void BTMSManualModeGroupBox::showEvent(QShowEvent* event)
{
    QGroupBox::showEvent(event);
    updateAvailability();
    runScheduleWhileNeeded(true);
}

void BTMSManualModeGroupBox::hideEvent(QHideEvent* event)
{
    QGroupBox::hideEvent(event);
    runScheduleWhileNeeded(false);
}

void BTMSManualModeGroupBox::setConnectionAllows(bool allows)
{
    connection_allows = allows;
    updateAvailability();
}

void BTMSManualModeGroupBox::updateAvailability()
{
    const bool usable = connection_allows && btmsIdentifiedOnBus();
    if (usable == isEnabled())
        return;
    if (!usable && isChecked()) {
        // A greyed box drives nothing: it is unchecked and its commands end.
        setChecked(false);
        disabledGroupBox();
        finishManualMode();
    }
    setEnabled(usable);
}

void BTMSManualModeGroupBox::transmit()
{
    updateAvailability();
    if (!isChecked() || !View::pageIs(QStringLiteral("btms"))) {
        // Leaving the page (or the box) ends the commands.
        finishManualMode();
        runScheduleWhileNeeded(isVisible());
        return;
    }
    double values[5] = { 0, 0, 0, 0, 0 };
    try {
        const double commands[5] = { pumpSpeed->command, fanCommand->command, heaterPower->command,
            compressorSpeed->command, valvePosition->command };
        for (int row = 0; row < 5; ++row)
            values[row] = rowCheck[row]->isChecked() ? commands[row] : MANUAL_NO_COMMAND;
    } catch (const std::exception& e) {
        Log::error(
            QStringLiteral("BTMS: Failed to get manual command values: ") + QString::fromUtf8(e.what()));
    }
    QByteArray frame1, frame2;
    try {
        frame1 = toManualMessage1Data(values[0], values[1], values[2], values[3]);
        frame2 = toManualMessage2Data(values[4]);
    } catch (const std::exception& e) {
        Log::error(
            QStringLiteral("BTMS: Failed to get manual command bytes: ") + QString::fromUtf8(e.what()));
        return;
    }
    commands_out = true;
    sendBoth(frame1, frame2, false, "BTMS: Failed to get transmit manual commands: ");
}

void BTMSManualModeGroupBox::sendBoth(
    const QByteArray& frame1, const QByteArray& frame2, bool wait, const char* failure)
{
    try {
        send(BTMS_COMMAND1_PGN, BTMS_COMMAND_PRIORITY, DIAGNOSTIC_TOOL_SA, BTMS_COMMAND1_SA, frame1, 8, wait);
        send(BTMS_COMMAND2_PGN, BTMS_COMMAND_PRIORITY, DIAGNOSTIC_TOOL_SA, BTMS_COMMAND2_SA, frame2, 8, wait);
    } catch (const std::exception& e) {
        Log::error(QLatin1String(failure) + QString::fromUtf8(e.what()));
    }
}

void BTMSManualModeGroupBox::setManualMode(bool checked)
{
    if (checked) {
        enabledGroupBox();
    } else {
        disabledGroupBox();
        finishManualMode();
    }
}

void BTMSManualModeGroupBox::finishManualMode()
{
    if (!commands_out)
        return;
    commands_out = false;
    sendBoth(manualStopData(), manualStopData(), true,
        "BTMS: in finishManualMode() failed to send J1939 message: ");
}

void BTMSManualModeGroupBox::enabledGroupBox()
{
    uncheckAllCheckboxes();
    clearAllSpinBoxValues();
    for (int row = 0; row < 5; ++row)
        disableButtons(row);
}

void BTMSManualModeGroupBox::disabledGroupBox()
{
    uncheckAllCheckboxes();
    clearAllSpinBoxValues();
    clearRefusal();
}

void BTMSManualModeGroupBox::uncheckAllCheckboxes()
{
    for (QCheckBox* box : rowCheck)
        box->setChecked(false);
}

void BTMSManualModeGroupBox::clearAllSpinBoxValues()
{
    for (QDoubleSpinBox* s : { pumpSpeed->spinBox(), fanCommand->spinBox(), heaterPower->spinBox(),
             compressorSpeed->spinBox(), valvePosition->spinBox() })
        s->setValue(0);
}

void BTMSManualModeGroupBox::checkboxState(bool ticked, int row)
{
    if (ticked)
        enableButtons(row);
    else
        disableButtons(row);
    clearRefusal();
}

void BTMSManualModeGroupBox::enableButtons(int row)
{
    switch (row) {
    case 0:
        pumpSpeed->spinBox()->setEnabled(true);
        break;
    case 1:
        fanCommand->spinBox()->setEnabled(true);
        fanCommand->modeList()->setEnabled(true);
        break;
    case 2:
        heaterPower->spinBox()->setEnabled(true);
        break;
    case 3:
        compressorSpeed->spinBox()->setEnabled(true);
        break;
    case 4:
        valvePosition->spinBox()->setEnabled(true);
        valvePosition->positionList()->setEnabled(true);
        break;
    default:
        break;
    }
}

void BTMSManualModeGroupBox::disableButtons(int row)
{
    ManualCommandSpinBox* spins[5] = { pumpSpeed->spinBox(), fanCommand->spinBox(), heaterPower->spinBox(),
        compressorSpeed->spinBox(), valvePosition->spinBox() };
    if (row < 0 || row >= 5)
        return;
    if (row == 1)
        fanCommand->modeList()->setEnabled(false);
    if (row == 4)
        valvePosition->positionList()->setEnabled(false);
    spins[row]->setEnabled(false);
    spins[row]->setValue(0);
}
