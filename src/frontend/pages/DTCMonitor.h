#pragma once

// The diagnostic monitor window, "Diagnostic Monitor": the side lamps on the
// left, the node table above the DTC tabs on the right. It takes every DM1,
// DM2 and acknowledgement of the hub (DMMessages), routes DM1s to the node
// table and the rest to the tabs, and wires its parts through its own
// DTCSignals. Every window stands alone; closing it stops its lamps, ends
// and joins its silence watch and reports "DTC Monitor" on CloseOneWindow.

#include "J1939Message.h"

#include <QMenuBar>
#include <QWidget>

class DTCSignals;
class LampIndicatorTable;
class QSplitter;
class QToolButton;
class SideLampIndicator;
class TabInfoWidget;

class DTCMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit DTCMenuBar(QWidget* parent = nullptr);
    QAction* toolMenu;
};

class DTCMonitor : public QWidget {
    Q_OBJECT
public:
    explicit DTCMonitor(QWidget* parent = nullptr);
    ~DTCMonitor() override;

    // Installs the builders of the landing tile, the View menu and the
    // dashboards' button; called once at start.
    static void installWindowFactories();

    DTCSignals* dtcSignals;
    DTCMenuBar* menuBar;
    SideLampIndicator* side_lamp;
    LampIndicatorTable* top_lamp;
    TabInfoWidget* bottom_tab;
    QSplitter* splitter;
    QToolButton* collapse_btn;

public slots:
    void parseMessage(const J1939Message& message);
    void handleSplitterButton(bool checked);
    void changeSplitterSize();
    void centerWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_closed = false;
};
