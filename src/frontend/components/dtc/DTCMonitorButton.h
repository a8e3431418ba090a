#pragma once

// "Open DTC Monitor": every click builds a new diagnostic monitor window,
// which shows itself, and keeps it as `dtc_win`. Earlier windows stay open
// until the user closes them; each window deletes itself when closed, and
// the windows still open go with the button.
//
// The window comes from the tool-window registry's DTC Monitor entry
// (ToolWindows.h), the same one the landing page opens.

#include "shell/IconTextButton.h"

#include <QPointer>
#include <QVector>

#include <functional>

class DTCMonitorButton : public IconTextButton {
    Q_OBJECT

public:
    using WindowFactory = std::function<QWidget*()>;

    explicit DTCMonitorButton(QWidget* parent = nullptr);
    ~DTCMonitorButton() override;

    // registerToolWindow(ToolWindow::DTCMonitor, factory).
    static void setWindowFactory(WindowFactory factory);

    // The last window the button opened; null once it is closed.
    QWidget* dtcWin() const { return dtc_win; }
    // The windows opened by this button that are still open.
    QVector<QWidget*> openWindows() const;

public slots:
    void openDTCMonitor();

private:
    QPointer<QWidget> dtc_win;
    QVector<QPointer<QWidget>> windows_;
};
