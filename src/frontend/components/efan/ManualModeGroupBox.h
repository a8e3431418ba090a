#pragma once

// The "Manual Mode" box of the E-Fan page: one row per fan bank (RAD, CAC,
// OC) and for the ECP and MCP controllers, each an entry and its label.
//
// States: Unavailable (no check box, rows disabled, ECP/MCP rows hidden),
// Off (check box unchecked, rows disabled), On (checked, rows enabled).
// A connect or a detected controller makes it Off when it was Unavailable;
// a lost connection makes it Unavailable (emitting ManualModeChanged(false)
// when it was On). Only the user's clicks switch between Off and On. The
// RAD, CAC and OC rows shown, and their labels, follow the fan page.
//
// The ECP and MCP entries are shown but stay disabled: the ECP and MCP
// fans follow the RAD and OC frames of their own command form, so those
// two values would reach no fan.

#include <QGroupBox>

class QDoubleSpinBox;
class QLabel;
class QSpinBox;

class ManualModeGroupBox : public QGroupBox {
    Q_OBJECT

public:
    enum class State { Unavailable, Off, On };

    explicit ManualModeGroupBox(QWidget* parent = nullptr);

    State state() const { return m_state; }

    void ManualModeEnabled(bool enabled);
    void enableManualMode();
    void disableManualMode();
    void ECP_detected();
    void MCP_detected();
    void HarnelRooftop_detected();
    // Row rules of a fan page (0 to 18); any other index changes nothing.
    void setFanConfig(int index);

    QDoubleSpinBox* manual_RAD;
    QDoubleSpinBox* manual_CAC;
    QDoubleSpinBox* manual_OC;
    QSpinBox* manual_ECP;
    QSpinBox* manual_MCP;
    QLabel* label_RAD;
    QLabel* label_CAC;
    QLabel* label_OC;
    QLabel* label_ECP;
    QLabel* label_MCP;

private:
    void setManualMode(bool checked);
    void enableButtons();
    void disableButtons();
    void showRow(QWidget* entry, QLabel* label, const QString& text);
    void hideRow(QWidget* entry, QLabel* label);
    void showECPandMCP();

    State m_state = State::Unavailable;
};
