#include "gauges/CentredText.h"

#include <QPaintDevice>
#include <QPainter>
#include <QRect>
#include <QTextLayout>

#include <cmath>
#include <memory>

// One text laid out as drawText lays out a single line: left aligned, no
// wrap within its huge line width, at the top of its layout; its width and
// height place it in the box.
struct CentredText::Line {
    QTextLayout layout;
    qreal width = 0;
    qreal height = 0;
    qreal advance = 0;
};

namespace {

// Characters that drawText replaces or treats apart before its layout.
bool laidOutApart(const QString& text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t')
            || c == QChar(ushort(0x9c)))
            return true;
    }
    return false;
}

} // namespace

CentredText::CentredText() = default;
CentredText::~CentredText() = default;

void CentredText::setFont(const QFont& font, QPaintDevice* device)
{
    const int dpiX = device ? device->logicalDpiX() : 0;
    const int dpiY = device ? device->logicalDpiY() : 0;
    if (font == m_font && dpiX == m_dpiX && dpiY == m_dpiY && !m_font.family().isEmpty())
        return;
    m_font = device ? QFont(font, device) : font;
    m_dpiX = dpiX;
    m_dpiY = dpiY;
    m_lines.clear();
    m_laidOut = 0;
}

const CentredText::Line& CentredText::line(const QString& text)
{
    if (const Line* known = m_lines.object(text))
        return *known;
    auto line = std::make_unique<Line>();
    QTextLayout& layout = line->layout;
    layout.setFont(m_font);
    layout.setText(text);
    QTextOption option;
    option.setTextDirection(m_direction);
    option.setAlignment(Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine l = layout.createLine();
    if (l.isValid()) {
        l.setLineWidth(0x01000000);
        l.setPosition(QPointF(0., 0.));
        line->height = l.ascent() + l.descent();
        line->width = l.naturalTextWidth();
    }
    layout.endLayout();
    if (l.isValid())
        line->advance = l.horizontalAdvance();
    ++m_laidOut;
    // Kept, the least recently drawn text dropped when past the bound;
    // the new one is the most recent, so it stays.
    Line* kept = line.release();
    m_lines.insert(text, kept);
    return *kept;
}

void CentredText::draw(QPainter& p, const QRect& box, const QString& text)
{
    if (text.isEmpty())
        return;
    // Laid out in the painter's direction, as drawText lays it out.
    if (p.layoutDirection() != m_direction) {
        m_direction = p.layoutDirection();
        m_lines.clear();
    }
    if (laidOutApart(text)) {
        p.setFont(m_font);
        p.drawText(box, Qt::AlignCenter, text);
        return;
    }
    const Line& l = line(text);
    if (l.layout.lineCount() != 1) {
        p.setFont(m_font);
        p.drawText(box, Qt::AlignCenter, text);
        return;
    }
    const QRectF r(box);
    const qreal yoff = (r.height() - l.height) / 2;
    const QRectF bounds(r.x() + (r.width() - l.width) / 2, r.y() + yoff, l.width, l.height);
    // As drawText: clipped to the box only where the text runs past it.
    const bool clip = !r.contains(bounds);
    if (clip) {
        p.save();
        p.setClipRect(r, Qt::IntersectClip);
    }
    l.layout.lineAt(0).draw(&p, QPointF(r.x() + (r.width() - l.advance) / 2, r.y() + yoff));
    if (clip)
        p.restore();
}
