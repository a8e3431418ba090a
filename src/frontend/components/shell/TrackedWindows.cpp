#include "shell/TrackedWindows.h"

#include <QPointer>
#include <QVector>
#include <QWidget>

#include <algorithm>

namespace TrackedWindows {
namespace {

QVector<QPointer<QWidget>>& windows()
{
    static QVector<QPointer<QWidget>> list;
    return list;
}

void prune()
{
    auto& list = windows();
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }),
        list.end());
}

} // namespace

void add(QWidget* window)
{
    if (!window)
        return;
    prune();
    for (const QPointer<QWidget>& w : windows()) {
        if (w == window)
            return;
    }
    windows().append(window);
}

QList<QWidget*> all()
{
    prune();
    QList<QWidget*> out;
    for (const QPointer<QWidget>& w : windows())
        out.append(w.data());
    return out;
}

QList<QWidget*> open()
{
    QList<QWidget*> out;
    for (QWidget* w : all()) {
        if (w->isVisible())
            out.append(w);
    }
    return out;
}

} // namespace TrackedWindows
