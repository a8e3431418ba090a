#include "shell/ToolWindows.h"

#include <exception>
#include <map>
#include <utility>

namespace {

std::map<ToolWindow, ToolWindowBuilder>& builders()
{
    static std::map<ToolWindow, ToolWindowBuilder> map;
    return map;
}

} // namespace

void registerToolWindow(ToolWindow tool, ToolWindowBuilder builder)
{
    if (builder)
        builders()[tool] = std::move(builder);
    else
        builders().erase(tool);
}

bool isToolWindowAvailable(ToolWindow tool)
{
    return builders().count(tool) != 0;
}

QString toolWindowName(ToolWindow tool)
{
    switch (tool) {
    case ToolWindow::J1939Generator:
        return QStringLiteral("J1939 Generator");
    case ToolWindow::CalibratableParameters:
        return QStringLiteral("Calibratable Parameters");
    case ToolWindow::Histogram:
        return QStringLiteral("Histogram");
    case ToolWindow::DTCMonitor:
        return QStringLiteral("DTC Monitor");
    case ToolWindow::ControllerFlashing:
        return QStringLiteral("Controller Flashing");
    case ToolWindow::Login:
        break;
    }
    return QStringLiteral("DID Authentication");
}

ToolWindowBuild buildToolWindow(ToolWindow tool)
{
    using Failure = ToolWindowBuild::Failure;
    ToolWindowBuild result;
    const auto it = builders().find(tool);
    if (it == builders().end()) {
        result.failure = Failure::NotAvailable;
        return result;
    }
    // A copy: the builder may install another one while it runs.
    const ToolWindowBuilder build = it->second;
    try {
        result.window = build();
        if (!result.window)
            result.failure = Failure::NothingBuilt;
    } catch (const std::exception& e) {
        result.failure = Failure::Threw;
        result.what = QString::fromLocal8Bit(e.what());
    } catch (...) {
        result.failure = Failure::ThrewUnknown;
    }
    return result;
}
