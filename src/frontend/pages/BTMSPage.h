#pragma once

// The BTMS dashboard page: the live schematic above a bottom row with the
// manual-mode panel, the active DM1 faults, the analog inputs with the
// dashboard buttons, and the maker's logo. It owns the BTMS decoder (with
// its message watchdog) and the timer that renders the schematic every
// SVG_UPDATE_PERIOD while the page is shown (a hidden page's timer would wake
// the GUI thread ten times a second for nothing); the schematic renders, the
// decoder decodes and the panel sends only while the BTMS page is current.

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

class BTMSManualModeGroupBox;
class BTMSSchematic;
class BTMSSignals;
class DM1FaultBox;
class GroupedAnalogInputs_DataButtons;

// The fault column: caption, the page's own fault box, a stretching row.
class BTMSDM1 : public QVBoxLayout {
    Q_OBJECT
public:
    explicit BTMSDM1(QWidget* owner);
    DM1FaultBox* faultBox;
};

// The bottom row, left to right: manual mode, faults, inputs and buttons, logo.
class BTMSBottomBar : public QHBoxLayout {
    Q_OBJECT
public:
    explicit BTMSBottomBar(QWidget* owner);
    BTMSManualModeGroupBox* manualMode;
    BTMSDM1* DM1;
    GroupedAnalogInputs_DataButtons* dataButtons;
};

class BTMSPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int SVG_UPDATE_PERIOD = 100; // ms

    explicit BTMSPage(QWidget* parent = nullptr);

    BTMSSchematic* schematic;
    BTMSBottomBar* bottomBar;
    // The decoder (`signals` is a Qt keyword).
    BTMSSignals* btmsSignals;
    QTimer renderTimer;

protected:
    // The schematic takes the page's new size.
    void resizeEvent(QResizeEvent* event) override;
    // The render timer runs while the page is shown; a page shown renders
    // what changed while it was hidden at once.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};
