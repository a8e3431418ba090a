#pragma once

// The one registry of tool windows. Each tool installs the builder of its
// window at start-up, before the windows that open it are built:
//     registerToolWindow(ToolWindow::DTCMonitor, [] { return new DTCMonitorWindow(); });
// Everything that opens a tool window goes through here: the landing page's
// tiles and its handling of the View-menu signals, the dashboard's "Open DTC
// Monitor" button and the menu bars' Login entry. A tool without a builder
// is not available: its tile is disabled and opening it only logs.

#include <QString>
#include <QWidget>

#include <functional>

enum class ToolWindow {
    J1939Generator,
    CalibratableParameters,
    Histogram,
    DTCMonitor,
    ControllerFlashing,
    Login
};

// Builds a new window of the tool, which shows itself; it may throw.
using ToolWindowBuilder = std::function<QWidget*()>;

// Installs or replaces the tool's builder; an empty one makes the tool
// unavailable again. GUI thread only.
void registerToolWindow(ToolWindow tool, ToolWindowBuilder builder);

bool isToolWindowAvailable(ToolWindow tool);

// The name the tool's window reports on CloseOneWindow, e.g. "DTC Monitor".
QString toolWindowName(ToolWindow tool);

// A new window of the tool, or why there is none; each caller words the
// failure for its own log line.
struct ToolWindowBuild {
    enum class Failure { None, NotAvailable, NothingBuilt, Threw, ThrewUnknown };
    QWidget* window = nullptr;
    Failure failure = Failure::None;
    QString what; // the exception's text, for Threw
};
ToolWindowBuild buildToolWindow(ToolWindow tool);
