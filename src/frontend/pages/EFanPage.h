#pragma once

// The E-Fan dashboard page, view 0 of the main window: on the left the
// fan-page stack (the 19 cooling-package pages, all built at once and kept
// live) over the bottom row (manual-mode box and units, fan configuration
// and fault box, analog inputs and buttons); on the right the logo over
// the J1939 panel. The fan page and the units are page-wide choices carried
// by `FanPageSelected` and `UnitsSelected`; every resize of the stack sets
// the fan gauges' edge (page width / 12, 150 to 200 px) through
// `ResizeGaugeLayouts`.

#include <QComboBox>
#include <QGroupBox>
#include <QStackedWidget>
#include <QWidget>

#include <vector>

class CANClient;
class DM1FaultBox;
class FanPage;
class GroupedAnalogInputs_DataButtons;
class J1939Gauges;
class ManualModeGroupBox;
class QRadioButton;
class TarvikLogo;

// The page's own parts; in a namespace because the run-time report window
// has a units box of the same name.
namespace efanpage {

class FanConfigStackedWidget : public QStackedWidget {
    Q_OBJECT
public:
    FanConfigStackedWidget(QWidget* efanPage, CANClient* client, QWidget* parent = nullptr);
    // Shows the page of that index; an index outside the pages changes nothing.
    void showPage(int index);
    FanPage* page(int index) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_efanPage;
    std::vector<FanPage*> m_pages;
};

class FanConfigDropdown : public QComboBox {
    Q_OBJECT
public:
    explicit FanConfigDropdown(QWidget* parent = nullptr);
    // Makes the index current when it differs (which broadcasts it again);
    // an index outside the rows shows no entry and broadcasts -1.
    void setSelection(int index);
    // The list opens as wide as its longest caption.
    void showPopup() override;
    // The width a row of the list needs for the longest caption.
    int popupRowWidth() const;

private:
    bool m_following = false;
};

class UnitsRadioButtons : public QGroupBox {
    Q_OBJECT
public:
    explicit UnitsRadioButtons(QWidget* parent = nullptr);
    void setSelection(bool us_units);

    QRadioButton* us;
    QRadioButton* si;

private:
    bool m_following = false;
};

} // namespace efanpage

class EFanPage : public QWidget {
    Q_OBJECT
public:
    // `client` carries the oil-temperature router (the main client when none).
    explicit EFanPage(CANClient* client = nullptr, QWidget* parent = nullptr);

    efanpage::FanConfigStackedWidget* FanPages;
    efanpage::FanConfigDropdown* fanConfigDropdown;
    efanpage::UnitsRadioButtons* unitsRadioButtons;
    ManualModeGroupBox* manualModeGroupBox;
    DM1FaultBox* faultBox;
    GroupedAnalogInputs_DataButtons* inputsAndButtons;
    TarvikLogo* logo;
    J1939Gauges* j1939Gauges;
};
