#pragma once

// Lines of text drawn again and again in one font, centred in a box (a
// dial's title and its values): each text is laid out once and drawn with
// the pixels of QPainter::drawText(box, Qt::AlignCenter, text), which lays
// the text out afresh at every call.

#include <QCache>
#include <QFont>
#include <QString>

class QPainter;
class QPaintDevice;
class QRect;
class QTextLayout;

class CentredText {
public:
    CentredText();
    ~CentredText();
    CentredText(const CentredText&) = delete;
    CentredText& operator=(const CentredText&) = delete;

    // The font the texts are drawn in, as the painter of `device` resolves
    // it; a change forgets the texts laid out so far.
    void setFont(const QFont& font, QPaintDevice* device);
    // Draws `text` centred in `box` with the painter's pen, laid out in the
    // painter's direction. A text that drawText treats in a way of its own
    // (line breaks, tabs, length variants) goes to drawText.
    void draw(QPainter& p, const QRect& box, const QString& text);
    // How many texts are kept laid out.
    int size() const { return m_lines.count(); }
    // How many texts have been laid out since the font was set.
    int laidOut() const { return m_laidOut; }

    // At most this many texts are kept; past it the least recently drawn
    // is dropped, so the texts drawn again and again (a page's percents)
    // stay among a stream of others (an engine speed's).
    static constexpr int kKept = 512;

private:
    struct Line;
    const Line& line(const QString& text);

    QFont m_font;
    int m_dpiX = 0, m_dpiY = 0;
    Qt::LayoutDirection m_direction = Qt::LeftToRight;
    QCache<QString, Line> m_lines { kKept };
    int m_laidOut = 0;
};
