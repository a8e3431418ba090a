#pragma once

// The BTMS manual-mode panel: a checkable group box "Manual Mode" with five
// rows (pump, fans, heater, compressor, valve), each ticked to take part.
// While it is checked and the BTMS page is current it sends the two command
// frames every MANUAL_COMMAND_TX_PERIOD; rows not ticked go as no command.
// The period is kept by the box's entry of the periodic sender (the
// program's by default): each slot asks the GUI thread for one turn
// (`transmit`), which reads the widgets; a turn still waiting there is not
// asked for again, so a busy GUI skips slots instead of sending a burst.
//
// Stop frames (eight 0xFF bytes to each destination) go out once whenever
// commands were being sent and stop: the user unchecks the box, the box is
// greyed (it is unchecked then), the BTMS page stops being current, or the
// program stops (`finishManualMode`). The box is usable only while the
// connection allows manual mode (`ManualModeEnabled`) and a controller
// that identified itself as a BTMS in its own reply is on the bus.

#include "adapters/AdapterResult.h"
#include "core/PeriodicSender.h"

#include <QDoubleSpinBox>
#include <QGroupBox>

#include <atomic>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;

// A command spin box that never cuts what the user types: a number outside
// its range, with more decimals than it shows, or no number at all stays in
// the editor as typed, and when the entry ends (Enter, an arrow step, the
// focus leaving) it is refused: the value stays what it was before the
// entry and `entryRefused` says why. The value changes only when an entry
// ends, so no partly typed number becomes a command.
class ManualCommandSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit ManualCommandSpinBox(QWidget* parent = nullptr);
    QValidator::State validate(QString& text, int& pos) const override;
    void stepBy(int steps) override;

signals:
    // `reason` names the typed text and the range or precision it misses.
    void entryRefused(const QString& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Why the text in the editor cannot be taken; empty when it can.
    QString refusalReason() const;
};

// A spin box, its label and a spacer; `command` follows the spin box.
class ManualCommandEntry : public QWidget {
    Q_OBJECT
public:
    explicit ManualCommandEntry(const QString& label, QWidget* parent = nullptr);
    void setRange(double minimum, double maximum);
    void setSingleStep(double step);
    void setDecimals(int count);
    ManualCommandSpinBox* spinBox() const { return spin; }
    double command = 0.0;
    void setCommand(double value) { command = value; }

private:
    ManualCommandSpinBox* spin;
};

// Fan speed or PWM with its mode list.
class FanCommandEntry : public QWidget {
    Q_OBJECT
public:
    explicit FanCommandEntry(QWidget* parent = nullptr);
    ManualCommandSpinBox* spinBox() const { return spin; }
    QComboBox* modeList() const { return modes; }
    double command = 0.0;
    // The user picked mode `index` of the list.
    void selectMode(int index);
    void setCommand(double spinValue);

private:
    ManualCommandSpinBox* spin;
    QComboBox* modes;
};

// Valve position with the Active / Passive / Custom list.
class ValvePositionEntry : public QWidget {
    Q_OBJECT
public:
    explicit ValvePositionEntry(QWidget* parent = nullptr);
    void setRange(double minimum, double maximum);
    void setSingleStep(double step);
    void setDecimals(int count);
    ManualCommandSpinBox* spinBox() const { return spin; }
    QComboBox* positionList() const { return positions; }
    double command = 0.0;
    void setCommand(double value);
    void updateDropdown(double value);
    void updateSpinBox(const QString& entry);

private:
    ManualCommandSpinBox* spin;
    QComboBox* positions;
};

class BTMSManualModeGroupBox : public QGroupBox {
    Q_OBJECT
public:
    // Sends one frame: PGN, priority, source, destination, data, size, and
    // whether to return only once it is on the bus (the CAN client's
    // `txAndWait`, else its `tx`); the client's result.
    using Sender = std::function<AdapterResult(quint32, int, int, int, const QByteArray&, int, bool)>;

    static constexpr int SPINBOX_MIN_WIDTH = 60;
    static constexpr double MIN_FORWARD_FAN_PWM = 40;
    static constexpr double REVERSE_FAN_PWM = 20;
    static constexpr double FAN_OFF_PWM_PCT = 3;

    // On the main client's `tx`.
    explicit BTMSManualModeGroupBox(QWidget* parent = nullptr);
    BTMSManualModeGroupBox(Sender sender, QWidget* parent);
    BTMSManualModeGroupBox(Sender sender, PeriodicSender& periodic, QWidget* parent);

    ManualCommandEntry* pumpSpeed;
    FanCommandEntry* fanCommand;
    ManualCommandEntry* heaterPower;
    ManualCommandEntry* compressorSpeed;
    ValvePositionEntry* valvePosition;
    QCheckBox* rowCheck[5];
    // Says why the last entry of a row was refused; hidden until one is.
    QLabel* refusalNote;

    // One turn of the schedule: sends the command frames, or the stop
    // frames once sending has to stop.
    void transmit();
    // The user checked or unchecked the box.
    void setManualMode(bool checked);
    // Sends the stop frames if commands were being sent, returning once they
    // are on the bus: the program's stop closes the adapter right after.
    void finishManualMode();
    void enabledGroupBox();
    void disabledGroupBox();
    void uncheckAllCheckboxes();
    void clearAllSpinBoxValues();
    void checkboxState(bool ticked, int row);
    void enableButtons(int row);
    void disableButtons(int row);

    // ManualModeEnabled: whether the connection allows manual mode.
    void setConnectionAllows(bool allows);
    // Commands went out since the last stop frames.
    bool commandsActive() const { return commands_out; }
    // The box's schedule runs (it is shown, checked or has commands out).
    bool scheduleRunning() const { return bool(m_schedule); }
    // The period of the schedule, in ms.
    int sendPeriodMs() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showRefusal(const QString& note);
    void clearRefusal();
    void updateAvailability();
    // Runs the schedule while the box is shown, checked or has commands out.
    void runScheduleWhileNeeded(bool visible);
    void sendBoth(const QByteArray& frame1, const QByteArray& frame2, bool wait, const char* failure);

    Sender send;
    PeriodicSender& m_periodic;
    bool connection_allows = false;
    bool commands_out = false;
    // A turn asked of the GUI thread has not run yet.
    const std::shared_ptr<std::atomic<bool>> m_turnAsked = std::make_shared<std::atomic<bool>>(false);
    // Declared last: removed first, so no slot reaches a box being destroyed.
    PeriodicSender::Entry m_schedule;
};
