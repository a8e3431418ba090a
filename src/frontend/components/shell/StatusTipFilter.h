#pragma once

// Swallows status-tip events, so that moving over a menu bar and its open
// menus never clears or replaces the status-bar message. Installed on a
// menu bar: the status tips of the bar and of the menus it opens reach it.

#include <QObject>

class StatusTipFilter : public QObject {
    Q_OBJECT
public:
    explicit StatusTipFilter(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

    // A status-tip event is reported as handled and goes no further; every
    // other event goes on to the default handling.
    bool eventFilter(QObject* watched, QEvent* event) override;
};
