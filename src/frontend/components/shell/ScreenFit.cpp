#include "shell/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

namespace {

// Holds a window's layout. It needs at least the window's former minimum
// size, and more where its layout needs more (a longer text widens it).
class FitContent : public QWidget {
public:
    FitContent(QWidget* parent, QSize floor)
        : QWidget(parent)
        , m_floor(floor)
    {
    }
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(m_floor); }

private:
    QSize m_floor;
};

} // namespace

ScreenFit* ScreenFit::install(QWidget* window)
{
    if (auto* existing = window->findChild<ScreenFit*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    QWidget* content = nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        content = main->centralWidget();
    } else {
        // The window's layout, with its widgets, moves into the content
        // widget; the window keeps a bare layout that holds it.
        content = new FitContent(window, window->minimumSize());
        content->setObjectName(QStringLiteral("screenFitContent"));
        if (QLayout* own = window->layout())
            content->setLayout(own);
        auto* outer = new QVBoxLayout(window);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        outer->addWidget(content);
        // The window's own minimum went with the content; the window's
        // layout passes it on while the content does not scroll.
        window->setMinimumSize(0, 0);
    }
    return new ScreenFit(window, content);
}

ScreenFit::ScreenFit(QWidget* window, QWidget* content)
    : QObject(window)
    , m_window(window)
    , m_content(content)
    , m_minimum(window->minimumSize())
    , m_given(window->testAttribute(Qt::WA_Resized) ? window->size() : QSize())
{
    setObjectName(QStringLiteral("screenFit"));
    window->installEventFilter(this);
    if (content)
        content->installEventFilter(this);
}

QWidget* ScreenFit::content() const
{
    return m_content;
}

QScrollArea* ScreenFit::scrollArea() const
{
    return m_scroll;
}

void ScreenFit::setAvailableArea(std::function<QSize()> area)
{
    m_area = std::move(area);
    fit();
}

QSize ScreenFit::availableArea() const
{
    if (m_area)
        return m_area();
    // A headless run gives every window the same room at once (its virtual
    // screen is smaller than any real one).
    const QVariant given = qApp ? qApp->property("screenFitAvailableArea") : QVariant();
    if (given.canConvert<QSize>() && given.toSize().isValid())
        return given.toSize();
    const QScreen* s = m_window->screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry().size() : QSize();
}

bool ScreenFit::scrolled() const
{
    return m_scroll && m_content && m_content->parentWidget() == m_scroll->viewport();
}

void ScreenFit::placeContent(QWidget* widget)
{
    if (auto* main = qobject_cast<QMainWindow*>(m_window)) {
        main->takeCentralWidget();
        main->setCentralWidget(widget);
        return;
    }
    QLayout* outer = m_window->layout();
    outer->addWidget(widget);
}

void ScreenFit::setScrolled(bool scrolled)
{
    if (!m_content || scrolled == this->scrolled())
        return;
    if (scrolled) {
        if (!m_scroll) {
            m_scroll = new QScrollArea(m_window);
            m_scroll->setObjectName(QStringLiteral("contentScroll"));
            m_scroll->setFrameShape(QFrame::NoFrame);
            m_scroll->setWidgetResizable(true);
            m_scroll->hide();
        }
        if (!qobject_cast<QMainWindow*>(m_window))
            m_window->layout()->removeWidget(m_content);
        else
            static_cast<QMainWindow*>(m_window)->takeCentralWidget();
        m_scroll->setWidget(m_content);
        placeContent(m_scroll);
        m_scroll->show();
    } else {
        if (!qobject_cast<QMainWindow*>(m_window))
            m_window->layout()->removeWidget(m_scroll);
        else
            static_cast<QMainWindow*>(m_window)->takeCentralWidget();
        m_scroll->takeWidget();
        m_scroll->hide();
        m_content->setParent(m_window);
        placeContent(m_content);
    }
    m_content->show();
}

void ScreenFit::fit()
{
    if (m_fitting || !m_content)
        return;
    m_fitting = true;
    const QSize frame = m_window->isVisible() ? m_window->frameGeometry().size() - m_window->geometry().size()
                                              : QSize(0, 0);
    const QSize room = availableArea() - frame;
    // The size the window needs unscrolled, its own minimum included.
    const bool was = scrolled();
    setScrolled(false);
    m_window->setMinimumSize(m_minimum);
    if (QLayout* l = m_window->layout()) {
        l->invalidate();
        l->activate();
    }
    const QSize wanted = m_window->minimumSizeHint().expandedTo(m_minimum);
    const bool scroll = room.isValid() && (wanted.width() > room.width() || wanted.height() > room.height());
    if (!scroll) {
        // The given size, as far as the area allows it.
        if (m_given.isValid())
            m_window->resize(
                m_given.expandedTo(wanted).boundedTo(room.isValid() ? room : m_given).expandedTo(wanted));
        else if (was)
            m_window->adjustSize();
        else if (room.isValid() && m_window->testAttribute(Qt::WA_Resized))
            m_window->resize(m_window->size().boundedTo(room).expandedTo(wanted));
        keepOnArea();
        m_fitting = false;
        return;
    }
    // The window's own minimum no longer holds: the content keeps what its
    // layout needs and scrolls inside a window that takes the area.
    m_window->setMinimumSize(0, 0);
    setScrolled(true);
    if (QLayout* l = m_window->layout()) {
        l->invalidate();
        l->activate();
    }
    const int bar = m_window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll);
    QSize size = (m_given.isValid() ? m_given : m_window->sizeHint()).expandedTo(wanted);
    if (size.height() > room.height())
        size.rwidth() += bar;
    if (size.width() > room.width())
        size.rheight() += bar;
    m_window->resize(size.boundedTo(room).expandedTo(m_window->minimumSizeHint()));
    m_contentMinimum = m_content->minimumSizeHint();
    keepOnArea();
    m_fitting = false;
}

// A window placed for its size before the fit (centred while it was taller
// than the screen) would keep its title bar above the screen: the frame is
// moved, as little as it takes, into the area from the screen's top left.
void ScreenFit::keepOnArea()
{
    if (!m_window->isVisible())
        return;
    const QScreen* s = m_window->screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    const QSize size = availableArea();
    if (!s || !size.isValid())
        return;
    const QRect area(s->availableGeometry().topLeft(), size);
    QRect frame = m_window->frameGeometry();
    if (frame.right() > area.right())
        frame.moveRight(area.right());
    if (frame.bottom() > area.bottom())
        frame.moveBottom(area.bottom());
    if (frame.left() < area.left())
        frame.moveLeft(area.left());
    if (frame.top() < area.top())
        frame.moveTop(area.top());
    if (frame.topLeft() != m_window->frameGeometry().topLeft())
        m_window->move(frame.topLeft());
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Show && !event->spontaneous()) {
        // Shown, the window knows its frame and its screen.
        const QSize room = availableArea();
        const QSize frame = m_window->frameGeometry().size();
        if (room.isValid() && (frame.width() > room.width() || frame.height() > room.height()))
            fit();
    }
    // Scrolled, the content's new needs (a longer text) do not reach the
    // window by its layout: the window follows them within the area.
    if (watched == m_content && event->type() == QEvent::LayoutRequest && !m_fitting && !m_refitQueued
        && scrolled()) {
        m_refitQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_refitQueued = false;
            if (scrolled() && m_content->minimumSizeHint() != m_contentMinimum)
                fit();
        });
    }
    return QObject::eventFilter(watched, event);
}
