#include "efan/EFanViewWatch.h"

#include "efan/TimeoutLevels.h"

#include <QEvent>
#include <QWidget>

namespace {

class ViewWatch : public QObject {
public:
    explicit ViewWatch(QWidget* view)
        : QObject(view)
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            efan::views::shown();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void watchEFanView(QWidget* view)
{
    new ViewWatch(view);
}
