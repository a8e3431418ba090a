#include "DTCMonitorButton.h"

#include "Log.h"
#include "ProgramPaths.h"

namespace {
DTCMonitorButton::WindowFactory& factory()
{
    static DTCMonitorButton::WindowFactory f;
    return f;
}
} // namespace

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
    factory() = std::move(f);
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
    if (!factory()) {
        Log::error(QStringLiteral("DTCMonitorButton.openDTCMonitor(): no diagnostic monitor is available"));
        return;
    }
    QWidget* w = factory()();
    if (!w)
        return;
    w->setAttribute(Qt::WA_DeleteOnClose);
    windows_.removeAll(QPointer<QWidget>());
    windows_ << w;
    dtc_win = w;
    if (!w->isVisible())
        w->show();
}
