#include "dtc/DTCMonitorButton.h"

#include "Log.h"
#include "core/ProgramPaths.h"
#include "shell/ToolWindows.h"

DTCMonitorButton::DTCMonitorButton(QWidget* parent)
    : IconTextButton(DTC_MONITOR_ICON(), QStringLiteral("Open DTC Monitor"), parent)
{
    connect(this, &QPushButton::clicked, this, &DTCMonitorButton::openDTCMonitor);
}

DTCMonitorButton::~DTCMonitorButton()
{
    for (const QPointer<QWidget>& w : qAsConst(windows_))
        delete w.data();
}

void DTCMonitorButton::setWindowFactory(WindowFactory f)
{
    registerToolWindow(ToolWindow::DTCMonitor, std::move(f));
}

QVector<QWidget*> DTCMonitorButton::openWindows() const
{
    QVector<QWidget*> out;
    for (const QPointer<QWidget>& w : windows_)
        if (w)
            out << w.data();
    return out;
}

void DTCMonitorButton::openDTCMonitor()
{
    const ToolWindowBuild built = buildToolWindow(ToolWindow::DTCMonitor);
    if (built.failure == ToolWindowBuild::Failure::NotAvailable) {
        Log::error(QStringLiteral("DTCMonitorButton.openDTCMonitor(): no diagnostic monitor is available"));
        return;
    }
    if (built.failure == ToolWindowBuild::Failure::Threw)
        Log::error(QStringLiteral("DTCMonitorButton.openDTCMonitor(): ") + built.what);
    else if (built.failure == ToolWindowBuild::Failure::ThrewUnknown)
        Log::error(QStringLiteral("DTCMonitorButton.openDTCMonitor(): unknown failure"));
    QWidget* w = built.window;
    if (!w)
        return;
    w->setAttribute(Qt::WA_DeleteOnClose);
    windows_.removeAll(QPointer<QWidget>());
    windows_ << w;
    dtc_win = w;
    if (!w->isVisible())
        w->show();
}
