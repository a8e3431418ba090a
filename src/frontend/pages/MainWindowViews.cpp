#include "MainWindowViews.h"

MainWindowViews::MainWindowViews(QWidget* parent)
    : QStackedWidget(parent)
{
    // The hints change with the page: let the enclosing layout ask again.
    connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
}

QSize MainWindowViews::sizeHint() const
{
    if (const QWidget* page = currentWidget())
        return page->sizeHint();
    return QStackedWidget::sizeHint();
}

QSize MainWindowViews::minimumSizeHint() const
{
    if (const QWidget* page = currentWidget())
        return page->minimumSizeHint();
    return QStackedWidget::minimumSizeHint();
}
