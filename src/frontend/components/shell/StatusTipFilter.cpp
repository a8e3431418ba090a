#include "shell/StatusTipFilter.h"

#include <QEvent>

bool StatusTipFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::StatusTip)
        return true;
    return QObject::eventFilter(watched, event);
}
