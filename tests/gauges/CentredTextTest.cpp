// Texts laid out once and drawn centred in a box give the pixels of
// QPainter::drawText(box, Qt::AlignCenter, text): for the dials' texts and
// fonts, at fractional and whole positions, for a text wider than its box
// (clipped to it as drawText clips), and for the texts drawText lays out
// in a way of its own (handed to it).

#include "gauges/CentredText.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

QFont dialFont(int points)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSize(points);
    font.setBold(true);
    font.setItalic(true);
    return font;
}

// `box` filled and its text drawn on a white image, by drawText or by the
// cache, with the painter set up as a gauge's paint sets it up.
QImage drawn(const QString& text, const QFont& font, const QRect& box, CentredText* cache)
{
    QImage image(240, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QPen(QBrush(Qt::red), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (cache) {
        cache->setFont(font, &image);
        cache->draw(p, box, text);
    } else {
        p.setFont(font);
        p.drawText(box, Qt::AlignCenter, text);
    }
    return image;
}

TEST(CentredText, DrawsThePixelsOfDrawText)
{
    struct Case {
        const char* text;
        int points;
        QRect box;
    };
    const Case cases[] = {
        { "Fan 1", 11, QRect(0, 0, 150, 110) },
        { "Fan 13", 15, QRect(0, 0, 200, 146) },
        { "65%", 11, QRect(0, 17, 150, 150) },
        { "100%", 14, QRect(0, 22, 200, 200) },
        { "-12.5", 9, QRect(3, 5, 173, 97) },
        { "3999", 11, QRect(1, 1, 151, 111) },
        { "\u00B0F 41.0", 12, QRect(10, 10, 137, 60) },
        // Wider than its box: clipped to the box, as drawText clips it.
        { "Engine coolant temperature", 13, QRect(20, 20, 90, 40) },
        // Laid out by drawText itself: a line break and a tab.
        { "two\nlines", 10, QRect(0, 0, 200, 110) },
        { "a\tb", 10, QRect(0, 0, 200, 110) },
    };
    CentredText cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        const QFont font = dialFont(c.points);
        const QImage reference = drawn(text, font, c.box, nullptr);
        // Laid out, then drawn again from the layout kept.
        EXPECT_EQ(drawn(text, font, c.box, &cache), reference);
        EXPECT_EQ(drawn(text, font, c.box, &cache), reference);
    }
}

TEST(CentredText, KeepsEachTextOnceAndStartsAgainForANewFont)
{
    CentredText cache;
    QImage image(200, 100, QImage::Format_RGB32);
    QPainter p(&image);
    cache.setFont(dialFont(11), &image);
    for (int i = 0; i < 3; ++i) {
        cache.draw(p, QRect(0, 0, 200, 100), QStringLiteral("40%"));
        cache.draw(p, QRect(0, 0, 200, 100), QStringLiteral("41%"));
    }
    EXPECT_EQ(cache.size(), 2);
    cache.setFont(dialFont(11), &image);
    EXPECT_EQ(cache.size(), 2);
    cache.setFont(dialFont(12), &image);
    EXPECT_EQ(cache.size(), 0);
    // Past its bound it starts again rather than growing.
    for (int i = 0; i <= CentredText::kKept; ++i)
        cache.draw(p, QRect(0, 0, 200, 100), QString::number(i));
    EXPECT_LE(cache.size(), CentredText::kKept);
}

TEST(CentredText, ATextDrawnAgainAndAgainStaysLaidOutAmongAStreamOfOthers)
{
    CentredText cache;
    QImage image(200, 100, QImage::Format_RGB32);
    QPainter p(&image);
    cache.setFont(dialFont(11), &image);
    const QRect box(0, 0, 200, 100);
    cache.draw(p, box, QStringLiteral("40%"));
    // Three times as many other texts as are kept, each met once, with the
    // percent drawn between them.
    const int others = 3 * CentredText::kKept;
    for (int i = 0; i < others; ++i) {
        cache.draw(p, box, QString::number(1000 + i));
        cache.draw(p, box, QStringLiteral("40%"));
    }
    EXPECT_EQ(cache.laidOut(), 1 + others);
    EXPECT_EQ(cache.size(), CentredText::kKept);
}

} // namespace
