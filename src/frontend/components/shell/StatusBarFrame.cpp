#include "shell/StatusBarFrame.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace StatusBarFrame {

QRect messageRoom(const QStatusBar& bar, const QWidget& permanent)
{
    int left = 6;
    int right = bar.width() - 12;
    if (permanent.isVisible()) {
        if (bar.layoutDirection() == Qt::RightToLeft)
            left = std::max(left, permanent.x() + permanent.width() + 2);
        else
            right = std::min(right, permanent.x() - 2);
    }
    return QRect(left, 0, std::max(0, right - left), bar.height());
}

void paintPanel(QPainter& p, QStatusBar& bar, const QWidget& permanent, const QPaintEvent& event)
{
    QStyleOption opt;
    opt.initFrom(&bar);
    bar.style()->drawPrimitive(QStyle::PE_PanelStatusBar, &opt, &p, &bar);
    if (!permanent.isVisible())
        return;
    const QRect frame = permanent.geometry().adjusted(-2, -1, 2, 1);
    if (!event.rect().intersects(frame))
        return;
    QStyleOption item;
    item.rect = frame;
    item.palette = bar.palette();
    item.state = QStyle::State_None;
    bar.style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &item, &p, &permanent);
}

} // namespace StatusBarFrame
