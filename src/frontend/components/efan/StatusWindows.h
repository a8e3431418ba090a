#pragma once

// The two status windows of the E-Fan side, modeless dialogs of the main
// window that open by themselves when discovery finds their controller:
// - `ECP_MCP_Window`: the ECP's two fans, the MCP's three fans and the fan
//   speed each is asked for; opens on ECPDetected/MCPDetected while the
//   E-Fan page is current.
// - `UI_HarnelRooftop_Window`: the rooftop cooler's four fans (a rooftop
//   fan page); opens on HarnelDetected whatever page is current.
// Closing one only hides it. A window the user closed stays closed while
// its controllers stay listed by discovery: the next detection opens it
// only once one of them has been dropped from the list (not heard for
// `DiscoveryRoster::kMissedRounds` rounds in a row, or a connection reset)
// and found again. The View menu opens it at any time.

#include <QDialog>

#include <vector>

class FanGauge;
class FanPage;
class GaugeWidget;

// Whether a status window's controllers are listed by discovery, and
// whether the user closed the window since one of them was last found.
class StatusWindowPresence {
public:
    explicit StatusWindowPresence(int controllers);

    // A detection of controller `which` in the current round; true when the
    // window is to show (the user has not closed it since the controller
    // was found).
    bool found(int which);
    // The round ended: a listed controller not heard in it ages by a round.
    void roundEnded();
    // The connection was reset: nothing is listed.
    void cleared();
    void closedByUser() { m_closed = true; }
    void openedByUser() { m_closed = false; }
    bool listed(int which) const;

private:
    struct Controller {
        bool listed = false;
        bool heard = false;
        int missed = 0;
    };
    std::vector<Controller> m_controllers;
    bool m_closed = false;
};

class ECP_MCP_Window : public QDialog {
    Q_OBJECT
public:
    explicit ECP_MCP_Window(QWidget* parent = nullptr);

    // A detection of the ECP (0) or the MCP (1): shows the window while the
    // E-Fan page is current, unless the user closed it (see above).
    void ecpMcpDetected(int which = 0);
    // The View menu's entry: shows and raises the window on any page.
    void openFromMenu();
    // Closing by the user (title bar, Escape) keeps it closed.
    void reject() override;

    FanGauge* fanWidget_n1;
    FanGauge* fanWidget_n2;
    FanGauge* fanWidget_p1;
    FanGauge* fanWidget_p2;
    FanGauge* fanWidget_p3;
    GaugeWidget* ECP_widget;
    GaugeWidget* MCP_widget;

private:
    void setupUi();
    StatusWindowPresence m_presence { 2 };
};

class UI_HarnelRooftop_Window : public QDialog {
    Q_OBJECT
public:
    explicit UI_HarnelRooftop_Window(QWidget* parent = nullptr);
    ~UI_HarnelRooftop_Window() override;

    // A detection of the rooftop cooler: shows the window on any page,
    // unless the user closed it (see above).
    void harnelDetected();
    void openFromMenu();
    void reject() override;

    FanPage* Gauges;

private:
    StatusWindowPresence m_presence { 1 };
};
