#pragma once
// Keeps a top-level window on its screen: when the screen's available area is
// smaller than the window's minimum size, the window's content sits in a
// scroll area and the window takes the area; on a large screen nothing changes.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <functional>

class QScrollArea;
class QWidget;

class ScreenFit : public QObject {
    Q_OBJECT
public:
    // For a QMainWindow the central widget scrolls; for any other window the
    // widgets of its layout move into a content widget that scrolls. Call it
    // once the window has its layout and its given size.
    static ScreenFit* install(QWidget* window);

    // The screen's available area; by default that of the window's screen.
    void setAvailableArea(std::function<QSize()> area);
    QSize availableArea() const;

    QWidget* content() const;
    // Null until the content first needs to scroll.
    QScrollArea* scrollArea() const;
    bool scrolled() const;

    // Chooses scrolled or not for the current area and sizes the window.
    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ScreenFit(QWidget* window, QWidget* content);
    void setScrolled(bool scrolled);
    void keepOnArea();
    void placeContent(QWidget* widget);

    QWidget* m_window;
    QPointer<QWidget> m_content;
    QPointer<QScrollArea> m_scroll;
    std::function<QSize()> m_area;
    // The window's own minimum size and given size, kept while they fit.
    QSize m_minimum;
    QSize m_given;
    bool m_fitting = false;
    bool m_refitQueued = false;
    QSize m_contentMinimum;
};
