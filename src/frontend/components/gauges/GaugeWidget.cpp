#include "gauges/GaugeWidget.h"

#include <QCache>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QTransform>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace GaugeGeometry;

namespace {

QFont dialFont(double points, int w)
{
    QFont font(QString::fromLatin1(DEFAULT_FONT));
    font.setPointSize(std::max(1, fontPoints(points, w)));
    font.setBold(true);
    font.setItalic(true);
    return font;
}

QPen solidPen(const QColor& color, double width, Qt::PenCapStyle cap = Qt::RoundCap)
{
    return QPen(QBrush(color), width, Qt::SolidLine, cap, Qt::RoundJoin);
}

// Draws one gauge; made afresh for every paint, all geometry from the
// current width and height.
class GaugePainter {
public:
    GaugePainter()
        : needlePath(needleShape())
    {
    }

    // A thin triangle pointing to 6 o'clock in a 100 × 100 frame.
    static QPainterPath needleShape()
    {
        QPainterPath path;
        path.moveTo(50, 50);
        path.lineTo(50 - DEFAULT_NEEDLE_WIDTH / 2.0, 50);
        path.lineTo(50, 50 + DEFAULT_NEEDLE_LENGTH);
        path.lineTo(50 + DEFAULT_NEEDLE_WIDTH / 2.0, 50);
        path.closeSubpath();
        return path;
    }

    // The needle frame mapped onto a w × h gauge and turned to `angle`.
    static QTransform needleFrame(int w, int h, double angle)
    {
        QTransform t;
        t.scale(w / 100.0, h / 100.0);
        t.translate(50, 50);
        t.rotate(-angle);
        t.translate(-50, -50);
        return t;
    }

    // The static face: rings, ticks and unit text.
    void paintFace(QPainter& p, int w, int h, const QColor& ring, int start, int count, double increment,
        bool rev, const QString& lowerText) const
    {
        paintOuterRing(p, w, h, ring);
        paintInnerRing(p, w, h);
        paintTicks(p, w, h, start, count, increment, rev);
        paintLowerText(p, w, h, lowerText);
    }

    void paintOuterRing(QPainter& p, int w, int h, const QColor& color) const
    {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(outerRingRect(w, h));
    }

    void paintInnerRing(QPainter& p, int w, int h) const
    {
        p.setPen(solidPen(Qt::black, 2 * scaleOf(w)));
        p.setBrush(Qt::white);
        p.drawEllipse(innerRingRect(w, h));
    }

    void paintTicks(QPainter& p, int w, int h, int start, int count, double increment, bool rev) const
    {
        p.setFont(dialFont(TICK_FONT_SIZE, w));
        for (int i = 0; i < TICK_DIVISIONS; ++i) {
            if (i < count)
                paintTick(p, w, h, i, start + i, increment);
            if (i == TICK_DIVISIONS - 1 && rev)
                paintReverse(p, w, h);
        }
    }

    void paintLowerText(QPainter& p, int w, int h, const QString& text) const
    {
        p.setPen(solidPen(Qt::black, 1));
        p.setFont(dialFont(LOWER_TEXT_FONT_SIZE, w));
        p.drawText(unitTextRect(w, h), Qt::AlignCenter, text);
    }

    void paintNeedle(
        QPainter& p, int w, int h, double angle, const QPen& pen, const QColor& c1, const QColor& c2) const
    {
        // Nothing to see in the error states: no outline, a clear fill.
        if (pen.style() == Qt::NoPen && c1.alpha() == 0 && c2.alpha() == 0)
            return;
        p.save();
        p.setTransform(needleFrame(w, h, angle), true);
        QLinearGradient gradient(0, 0, 0, 100);
        gradient.setColorAt(0, c1);
        gradient.setColorAt(1, c2);
        // The needle and the hub, each filled and then outlined, as drawPath
        // and drawEllipse draw them; the outlines, stroked in the needle's
        // frame, are the same at every angle and are made once.
        const Outlines& o = outlines(pen);
        p.fillPath(needlePath, gradient);
        if (pen.style() != Qt::NoPen)
            p.fillPath(o.needle, pen.brush());
        p.fillPath(o.hub, gradient);
        if (pen.style() != Qt::NoPen)
            p.fillPath(o.hubOutline, pen.brush());
        p.restore();
    }

    void paintErrorOverlay(QPainter& p, int w, int h, const QColor& fill) const
    {
        if (fill.alpha() == 0)
            return;
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        if (w < DEFAULT_GAUGE_SIZE)
            p.drawEllipse(QRect(-1, -1, w, h));
        else
            p.drawEllipse(QRect(0, 0, w, h));
    }

    void paintTitle(QPainter& p, int w, int h, const QString& title) const
    {
        p.setPen(solidPen(Qt::black, 1));
        p.setFont(dialFont(UPPER_TEXT_FONT_SIZE, w));
        p.drawText(titleRect(w, h), Qt::AlignCenter, title);
    }

    void paintValueText(QPainter& p, int w, int h, const QString& value, const QPen& valuePen) const
    {
        if (valuePen.style() == Qt::NoPen)
            return;
        p.setPen(valuePen);
        p.setFont(dialFont(VALUE_FONT_SIZE, w));
        p.drawText(valueRect(w, h), Qt::AlignCenter, value);
    }

private:
    struct Outlines {
        double width = -1;
        Qt::PenCapStyle cap = Qt::FlatCap;
        Qt::PenJoinStyle join = Qt::MiterJoin;
        QPainterPath needle;
        QPainterPath hub;
        QPainterPath hubOutline;
    };
    // The strokes of the needle and the hub in the needle's frame for
    // `pen`, kept for the last pen asked for (every needle pen is alike).
    static const Outlines& outlines(const QPen& pen)
    {
        static Outlines kept;
        if (kept.width != pen.widthF() || kept.cap != pen.capStyle() || kept.join != pen.joinStyle()) {
            kept.width = pen.widthF();
            kept.cap = pen.capStyle();
            kept.join = pen.joinStyle();
            QPainterPathStroker stroker(pen);
            kept.hub = QPainterPath();
            kept.hub.addEllipse(QRectF(45, 45, 10, 10));
            kept.needle = stroker.createStroke(needleShape());
            kept.hubOutline = stroker.createStroke(kept.hub);
        }
        return kept;
    }

    void paintTick(QPainter& p, int w, int h, int i, int k, double increment) const
    {
        const QPoint c = tickLabelCentre(k, w, h);
        p.setPen(solidPen(Qt::black, 1));
        p.drawText(QRect(c.x() - 20, c.y() - 20, 40, 40), Qt::AlignCenter, tickLabel(i, increment));
        p.setPen(solidPen(Qt::black, 3 * scaleOf(w), Qt::FlatCap));
        p.drawLine(tickMarkOuter(k, w, h), tickMarkInner(k, w, h));
    }

    void paintReverse(QPainter& p, int w, int h) const
    {
        const QPoint corner = reverseCorner(w, h);
        const QFont previous = p.font();
        p.setFont(dialFont(REVERSE_FONT_SIZE, w));
        p.setPen(solidPen(Qt::black, 1));
        p.save();
        p.translate(corner);
        p.rotate(60);
        const int box = int(100.0 * w / 250);
        p.drawText(QRect(0, 0, box, box), Qt::AlignCenter, QStringLiteral("   REV."));
        p.restore();
        p.setFont(previous);
    }

    QPainterPath needlePath;
};

} // namespace

namespace {

// Gathers the gauges' repaints into one pass every REPAINT_PERIOD_MS:
// values from messages that arrive at different moments within one period
// reach the screen together. The pass goes window by window, and a window
// with many changed gauges in turns of at most GAUGES_PER_TURN: the gauges
// of one turn hand their changed regions to Qt's update and their window
// paints them in one go, then the event loop runs before the next turn.
// What was queued to the GUI thread meanwhile (a DM1 for the fault box)
// waits for one turn's gauges, not for a window's or every window's.
// A listener hears when a pass becomes due and when it begins, so that a
// source holding values back while a pass is due hands them over first.
class RepaintPacer : public QObject {
public:
    static RepaintPacer& instance()
    {
        static RepaintPacer* pacer = new RepaintPacer;
        return *pacer;
    }
    void request(GaugeWidget* gauge)
    {
        pending.push_back(gauge);
        // A request made while the pass begins joins that pass.
        if (beginning || timer.isActive())
            return;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        passAt = GaugeWidget::nextRepaintPass(now, std::chrono::milliseconds(GaugeWidget::REPAINT_PERIOD_MS));
        timer.start(int(std::chrono::ceil<std::chrono::milliseconds>(passAt - now).count()));
        if (listener)
            listener(true);
    }
    void setListener(std::function<void(bool)> l) { listener = std::move(l); }
    bool passDue() const { return timer.isActive(); }
    std::chrono::nanoseconds dueAt() const { return passAt; }

private:
    RepaintPacer()
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (listener) {
                beginning = true;
                listener(false);
                beginning = false;
            }
            due.insert(due.end(), pending.begin(), pending.end());
            pending.clear();
            // The first turn after the event loop has run once: what was
            // queued while the listener passed values on goes first.
            if (!stepping)
                queueStep();
        });
    }
    // Paints the next turn of gauges of a window that shows them, then lets
    // the event loop run before the turn after; gauges nobody sees only
    // drop their request.
    void step()
    {
        stepping = false;
        while (next < due.size()) {
            const QPointer<GaugeWidget> g = due[next++];
            if (!g)
                continue;
            QWidget* window = g->window();
            std::vector<QPointer<GaugeWidget>> taken;
            const auto take = [&taken](GaugeWidget* gauge) {
                if (gauge->takeScheduledRepaint())
                    taken.emplace_back(gauge);
            };
            take(g);
            for (std::size_t i = next; i < due.size() && taken.size() < GaugeWidget::GAUGES_PER_TURN; ++i) {
                if (due[i] && due[i]->window() == window) {
                    take(due[i]);
                    due[i] = nullptr;
                }
            }
            if (!taken.empty()) {
                // The window's update request, now: one paint of the turn's
                // changed regions.
                QCoreApplication::sendPostedEvents(window, QEvent::UpdateRequest);
                for (const QPointer<GaugeWidget>& t : taken) {
                    if (t)
                        t->endOpaquePaint();
                }
                break;
            }
        }
        if (next >= due.size()) {
            due.clear();
            next = 0;
            return;
        }
        queueStep();
    }
    void queueStep()
    {
        stepping = true;
        QMetaObject::invokeMethod(
            this, [this] { step(); }, Qt::QueuedConnection);
    }
    QTimer timer;
    std::vector<QPointer<GaugeWidget>> pending; // asked since the last pass
    std::vector<QPointer<GaugeWidget>> due; // the pass under way
    std::size_t next = 0;
    bool stepping = false;
    bool beginning = false; // the listener hears that the pass begins
    std::function<void(bool)> listener;
    std::chrono::nanoseconds passAt {}; // the steady clock's time the last pass asked for runs
};

bool faceCacheEnabled = true;

// A needle drawn over the face at one angle, with the value text where
// it is drawn over the two alone: what the gauges of one face show in the
// needle's and the text's rectangle. Gauges alike (the fan gauges of a
// page) share it, and a value that comes back draws no needle again.
struct SpriteKey {
    GaugeWidget::FaceKey face;
    double angle = 0;
    QRgb pen = 0;
    double penWidth = 0;
    QRgb fill1 = 0, fill2 = 0;
    // No text: the needle alone.
    QString text;
    QString font;
    QRgb textPen = 0;
    bool operator==(const SpriteKey& o) const
    {
        return face == o.face && angle == o.angle && pen == o.pen && penWidth == o.penWidth
            && fill1 == o.fill1 && fill2 == o.fill2 && text == o.text && font == o.font
            && textPen == o.textPen;
    }
};

uint qHash(const SpriteKey& k, uint seed = 0)
{
    const auto mix = [&seed](uint v) { seed ^= v + 0x9e3779b9u + (seed << 6) + (seed >> 2); };
    mix(::qHash(k.face.w));
    mix(::qHash(k.face.h));
    mix(::qHash(k.face.ring));
    mix(::qHash(k.angle));
    mix(::qHash(k.pen));
    mix(::qHash(k.face.lower));
    mix(::qHash(k.face.increment));
    mix(::qHash(k.text));
    return seed;
}

struct Sprite {
    // Null where the needle's rectangle reaches past the face's opaque
    // part: such a needle is drawn directly.
    QPixmap pixmap;
};

// The sprites drawn so far, the least recently used dropped first; the
// cost is in KiB.
QCache<SpriteKey, Sprite>& sprites()
{
    static QCache<SpriteKey, Sprite> cache(8 * 1024);
    // The pictures go with the application, not after it.
    static const bool dropAtExit = [] {
        qAddPostRoutine([] { sprites().clear(); });
        return true;
    }();
    Q_UNUSED(dropAtExit)
    return cache;
}

// The hashes of pictures asked for once and not made: a needle is drawn
// into a picture the second time it is asked for, so that a value that
// comes back (a fan's speed, a second gauge alike) is taken from its
// picture, while one that never does (an engine speed moving on) is drawn
// straight, without a picture nobody takes again pushing out those that
// are. Forgotten all at once when full; a hash shared by two keys only
// makes a picture one paint early.
std::unordered_set<uint>& spritesAskedOnce()
{
    static std::unordered_set<uint> asked;
    return asked;
}

constexpr std::size_t kSpritesAskedOnceKept = 4096;

int spriteCost(const QPixmap& pixmap)
{
    return std::max(1, int(qint64(pixmap.width()) * pixmap.height() * 4 / 1024));
}

// Appends the parts of `r` outside `cut` to `out`.
void subtractRect(const QRect& r, const QRect& cut, std::vector<QRect>& out)
{
    const QRect c = r & cut;
    if (c.isEmpty()) {
        out.push_back(r);
        return;
    }
    if (c.top() > r.top())
        out.emplace_back(QPoint(r.left(), r.top()), QPoint(r.right(), c.top() - 1));
    if (c.bottom() < r.bottom())
        out.emplace_back(QPoint(r.left(), c.bottom() + 1), QPoint(r.right(), r.bottom()));
    if (c.left() > r.left())
        out.emplace_back(QPoint(r.left(), c.top()), QPoint(c.left() - 1, c.bottom()));
    if (c.right() < r.right())
        out.emplace_back(QPoint(c.right() + 1, c.top()), QPoint(r.right(), c.bottom()));
}

// Where the face is opaque: inside the outer ring, clear of its
// antialiased edge.
QRegion faceInterior(int w, int h)
{
    return QRegion(outerRingRect(w, h).adjusted(3, 3, -3, -3), QRegion::Ellipse);
}

} // namespace

GaugeWidget::GaugeWidget(QWidget* parent)
    : GaugeWidget(GaugeDefaults {}, parent)
{
}

void GaugeWidget::setFaceCacheEnabled(bool on)
{
    faceCacheEnabled = on;
}

void GaugeWidget::setRepaintPassListener(std::function<void(bool due)> listener)
{
    RepaintPacer::instance().setListener(std::move(listener));
}

std::chrono::nanoseconds GaugeWidget::nextRepaintPass(
    std::chrono::nanoseconds now, std::chrono::nanoseconds period)
{
    return (now / period + 1) * period;
}

bool GaugeWidget::repaintPassDue()
{
    return RepaintPacer::instance().passDue();
}

std::chrono::nanoseconds GaugeWidget::repaintPassAt()
{
    return RepaintPacer::instance().dueAt();
}

int GaugeWidget::needleSpritesKept()
{
    return sprites().count();
}

bool GaugeWidget::insideInterior(const QRect& r) const
{
    if (r.isEmpty())
        return true;
    if (r.top() < 0 || r.bottom() >= int(m_interiorRows.size()))
        return false;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const std::pair<int, int>& row = m_interiorRows[std::size_t(y)];
        if (r.left() < row.first || r.right() > row.second)
            return false;
    }
    return true;
}

bool GaugeWidget::insideInterior(const QRegion& region) const
{
    for (const QRect& r : region) {
        if (!insideInterior(r))
            return false;
    }
    return true;
}

bool GaugeWidget::onScreen() const
{
    if (!isVisible())
        return false;
    const QWindow* handle = window()->windowHandle();
    if (!handle || !handle->isExposed())
        return false;
    return !visibleRegion().isEmpty();
}

QRegion GaugeWidget::pendingRegion() const
{
    QRegion region = m_pendingOverflow;
    for (int i = 0; i < m_pendingCount; ++i)
        region += m_pendingRects[i];
    return region;
}

void GaugeWidget::addPending(const QRect& r)
{
    for (int i = 0; i < m_pendingCount; ++i) {
        QRect& kept = m_pendingRects[i];
        // Asked for already (the needle's place that the last value took
        // and this one leaves), or taking in what was.
        if (kept.contains(r))
            return;
        if (r.contains(kept)) {
            kept = r;
            return;
        }
    }
    if (m_pendingCount < kPendingRectsKept)
        m_pendingRects[m_pendingCount++] = r;
    else
        m_pendingOverflow += r;
}

bool GaugeWidget::takeScheduledRepaint()
{
    m_repaintPending = false;
    const int count = std::exchange(m_pendingCount, 0);
    const QRegion overflow = std::exchange(m_pendingOverflow, QRegion());
    // A gauge nobody sees paints in full when it shows.
    if ((count == 0 && overflow.isEmpty()) || !onScreen())
        return false;
    // A region inside the face's opaque part is covered pixel for pixel by
    // the gauge's own paint: the widgets beneath (the group box, the page)
    // need not paint there first. Only for this pass: a paint of the whole
    // gauge lets its corners show what lies beneath.
    const bool faceReady = m_faceKey.w == width() && m_faceKey.h == height() && !m_face.isNull();
    if (faceReady && insideInterior(overflow)
        && std::all_of(
            m_pendingRects, m_pendingRects + count, [this](const QRect& r) { return insideInterior(r); }))
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    if (count == 1 && overflow.isEmpty()) {
        update(m_pendingRects[0]);
        return true;
    }
    QRegion region = overflow;
    for (int i = 0; i < count; ++i)
        region += m_pendingRects[i];
    update(region);
    return true;
}

void GaugeWidget::endOpaquePaint()
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void GaugeWidget::scheduleRepaint()
{
    const QRect whole = rect();
    scheduleRepaint(&whole, 1);
}

void GaugeWidget::scheduleRepaint(const QRect* rects, int count)
{
    // A hidden gauge paints in full when shown: it asks for no pass, which
    // would wake the GUI thread for a gauge nobody sees.
    if (!isVisible())
        return;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        if (!rects[i].isEmpty()) {
            addPending(rects[i]);
            any = true;
        }
    }
    // One request per pass: a gauge asked again before it painted waits
    // for the same pass.
    if (!any || m_repaintPending)
        return;
    m_repaintPending = true;
    RepaintPacer::instance().request(this);
}

void GaugeWidget::scheduleRepaint(const QRegion& region)
{
    std::vector<QRect> rects(region.begin(), region.end());
    scheduleRepaint(rects.data(), int(rects.size()));
}

QRect GaugeWidget::needleRect(double angle) const
{
    const int w = width();
    const int h = height();
    for (const NeedleRectKept& k : m_needleRects) {
        if (k.angle == angle && k.w == w && k.h == h)
            return k.rect;
    }
    const QTransform t = GaugePainter::needleFrame(w, h, angle);
    // The needle's corners and the hub's circle (radius 5 about the frame's
    // centre), mapped: a circle under the frame's mapping reaches its
    // radius times the length of each row of the mapping.
    const QPointF corners[] = { t.map(QPointF(50, 50 + DEFAULT_NEEDLE_LENGTH)),
        t.map(QPointF(50 - DEFAULT_NEEDLE_WIDTH / 2.0, 50)),
        t.map(QPointF(50 + DEFAULT_NEEDLE_WIDTH / 2.0, 50)) };
    const QPointF hub = t.map(QPointF(50, 50));
    const double rx = 5 * std::hypot(t.m11(), t.m21());
    const double ry = 5 * std::hypot(t.m12(), t.m22());
    double left = hub.x() - rx, right = hub.x() + rx, top = hub.y() - ry, bottom = hub.y() + ry;
    for (const QPointF& c : corners) {
        left = std::min(left, c.x());
        right = std::max(right, c.x());
        top = std::min(top, c.y());
        bottom = std::max(bottom, c.y());
    }
    // The outline's half width and the antialiased edge.
    const double pen = penWidth * std::max(w, h) / 100.0;
    const int margin = int(std::ceil(pen / 2)) + 2;
    const QRect rect = QRectF(QPointF(left, top), QPointF(right, bottom))
                           .toAlignedRect()
                           .adjusted(-margin, -margin, margin, margin);
    m_needleRects[1] = m_needleRects[0];
    m_needleRects[0] = { angle, w, h, rect };
    return rect;
}

namespace {

// Where a line of `text`, centred in `box`, can put a pixel: its line box,
// with italic glyphs leaning past their advance by up to half a line
// height each side.
QRect centredTextRect(int lineHeight, int textWidth, const QRect& box)
{
    const int lean = lineHeight / 2;
    const int top = box.top() + (box.height() - lineHeight) / 2;
    return QRect(box.left() + (box.width() - textWidth) / 2, top, textWidth, lineHeight)
        .adjusted(-lean, -2, lean, 2);
}

} // namespace

struct GaugeWidget::ValueMetrics {
    explicit ValueMetrics(const QFontMetrics& fm)
        : metrics(fm)
        , height(fm.height())
    {
    }
    QFontMetrics metrics;
    int height = 0;
    QCache<QString, int> widths { kValueWidthsKept };
};

namespace {
int valueTextsMeasuredSoFar = 0;
} // namespace

int GaugeWidget::valueTextsMeasured()
{
    return valueTextsMeasuredSoFar;
}

QRect GaugeWidget::valueTextRect(const QString& text) const
{
    if (text.isEmpty())
        return QRect();
    const int w = width();
    if (!m_valueMetrics || m_valueMetricsWidth != w) {
        const int dpi = logicalDpiY();
        // Kept for the application's life: the gauges come in a few widths.
        static QHash<QPair<int, int>, std::shared_ptr<ValueMetrics>> shared;
        static const bool dropAtExit = [] {
            qAddPostRoutine([] { shared.clear(); });
            return true;
        }();
        Q_UNUSED(dropAtExit)
        std::shared_ptr<ValueMetrics>& kept = shared[qMakePair(w, dpi)];
        if (!kept) {
            const QFontMetrics fm(dialFont(VALUE_FONT_SIZE, w), const_cast<GaugeWidget*>(this));
            kept = std::make_shared<ValueMetrics>(fm);
        }
        m_valueMetrics = kept;
        m_valueMetricsWidth = w;
    }
    // The widths of the texts met so far: a value that comes back (a
    // percent, a speed) is not laid out again.
    QCache<QString, int>& widths = m_valueMetrics->widths;
    const int* known = widths.object(text);
    int width = 0;
    if (known) {
        width = *known;
    } else {
        width = m_valueMetrics->metrics.horizontalAdvance(text);
        ++valueTextsMeasuredSoFar;
        widths.insert(text, new int(width));
    }
    return centredTextRect(m_valueMetrics->height, width, valueRect(w, height()));
}

QRect GaugeWidget::titleTextRect() const
{
    if (UpperText.isEmpty())
        return QRect();
    const int w = width();
    const int h = height();
    if (m_titleRectKey.w != w || m_titleRectKey.h != h || m_titleRectKey.text != UpperText) {
        const QFontMetrics fm(dialFont(UPPER_TEXT_FONT_SIZE, w), const_cast<GaugeWidget*>(this));
        m_titleRect = centredTextRect(fm.height(), fm.horizontalAdvance(UpperText), titleRect(w, h));
        m_titleRectKey = { w, h, UpperText };
    }
    return m_titleRect;
}

bool GaugeWidget::needleShown() const
{
    return needlePen.style() != Qt::NoPen || fillColor1.alpha() != 0 || fillColor2.alpha() != 0;
}

bool GaugeWidget::valueTextShown() const
{
    return needlePen_text.style() != Qt::NoPen;
}

GaugeWidget::GaugeWidget(const GaugeDefaults& d, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("GaugeWidget"));
    setBackgroundRole(QPalette::Base);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(1);
    policy.setVerticalStretch(1);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumSize(int(rendersize), int(rendersize));
    setMaximumSize(int(rendersize), int(rendersize));

    // The variant's defaults over the base values.
    setObjectName(d.objectName);
    needleOrigin = d.needleOrigin;
    needle_pen_color = d.needleColor;
    outer_ring_color = d.outerRingColor;
    num_ticks = std::min(d.num_ticks, TICK_DIVISIONS);
    tick_value_increment = d.tick_value_increment;
    tick_start_point = d.tick_start_point;
    max_val = d.max_val;
    divisionUnit = d.divisionUnit;
    revEnabled = d.revEnabled;
    DecimalPlaces = d.decimalPlaces;
    is_percent = d.is_percent;
    UpperText = d.upperText;
    LowerText = d.lowerText;
    Units = IMPERIAL;

    // Then the angle and the pens from the (possibly changed) origin and colour.
    rotationAngle = needleOrigin;
    needlePen = solidPen(needle_pen_color, penWidth);
    needlePen_text = needlePen;
}

Scale GaugeWidget::scale() const
{
    return Scale { needleOrigin, num_ticks, tick_value_increment, max_val, divisionUnit };
}

void GaugeWidget::setValue(double value)
{
    lastInput = value;
    applyValue(value);
}

void GaugeWidget::applyValue(double input)
{
    double angle = needleOrigin;
    std::optional<double> shown;
    if (isNoValue(input)) {
        if (!Value)
            return;
    } else {
        const double v = _handleUnits(input);
        if (Value && *Value == v)
            return;
        const Needle needle = needleFor(v, scale());
        shown = needle.value;
        angle = needle.angle;
    }
    if (!isVisible()) {
        // A hidden gauge paints in full when shown, and writes its value
        // text when it is asked for: the pages nobody sees follow every
        // value at the cost of a number.
        Value = shown;
        rotationAngle = angle;
        m_textStale = true;
        return;
    }
    QString text = shown ? valueText(*shown, DecimalPlaces, is_percent) : QString();
    // Only what changes on screen is repainted: the needle's old and new
    // places, the old and new value text. A value beyond the scale clamps
    // to what is shown already (a sensor below zero sends the same value
    // every time), and a value under a time-out overlay shows nothing:
    // neither paints.
    const QString& old = currentText();
    QRect dirty[4];
    int count = 0;
    if (angle != rotationAngle && needleShown()) {
        dirty[count++] = needleRect(rotationAngle);
        dirty[count++] = needleRect(angle);
    }
    if (text != old && valueTextShown()) {
        dirty[count++] = valueTextRect(old);
        dirty[count++] = valueTextRect(text);
    }
    Value = shown;
    rotationAngle = angle;
    DisplayValue = std::move(text);
    scheduleRepaint(dirty, count);
}

const QString& GaugeWidget::currentText() const
{
    if (m_textStale) {
        DisplayValue = Value ? valueText(*Value, DecimalPlaces, is_percent) : QString();
        m_textStale = false;
    }
    return DisplayValue;
}

void GaugeWidget::setError(int code)
{
    // An unchanged state (a time-out level restated) costs nothing.
    if (code == ErrorState)
        return;
    ErrorState = code;
    switch (code) {
    case ERR_NONE:
        fillColor1 = Qt::gray;
        fillColor2 = Qt::white;
        gaugeFill = QColor(255, 255, 255, 0);
        needlePen = solidPen(needle_pen_color, penWidth);
        needlePen_text = needlePen;
        break;
    case ERR_TIMEOUT:
        fillColor1 = fillColor2 = QColor(255, 255, 255, 0);
        gaugeFill = QColor(166, 166, 166, 180);
        needlePen = QPen(Qt::NoPen);
        needlePen_text = QPen(Qt::NoPen);
        break;
    case ERR_FAN_FAIL:
        fillColor1 = fillColor2 = QColor(255, 255, 255, 0);
        gaugeFill = QColor(255, 0, 0, 180);
        needlePen = QPen(Qt::NoPen);
        needlePen_text = solidPen(Qt::darkGray, penWidth);
        break;
    default:
        // Only stored: the look stays, nothing to repaint.
        return;
    }
    // The overlay covers the whole dial.
    scheduleRepaint();
}

void GaugeWidget::setUnits(int units)
{
    const QString lower = LowerText;
    const double increment = tick_value_increment;
    Units = units ? IMPERIAL : METRIC;
    setUnitUpdate();
    // Tick labels and unit text relabel at once.
    if (LowerText != lower || tick_value_increment != increment)
        scheduleRepaint();
    // The last input, shown in the new unit at once.
    if (lastInput)
        applyValue(*lastInput);
}

void GaugeWidget::resizeGauge(int edge)
{
    // A new size repaints the gauge in full (Qt's own update on resize).
    setMinimumSize(edge, edge);
    setMaximumSize(edge, edge);
    resize(edge, edge);
}

void GaugeWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QSize s = event->size();
    if (s.width() < s.height())
        resize(s.width(), s.width());
    else if (s.height() < s.width())
        resize(s.height(), s.height());
}

const QPixmap& GaugeWidget::face()
{
    const int w = width();
    const int h = height();
    const qreal dpr = devicePixelRatioF();
    FaceKey key { w, h, dpr, outer_ring_color.rgba(), tick_start_point, num_ticks, tick_value_increment,
        revEnabled, LowerText };
    if (m_face.isNull() || !(key == m_faceKey)) {
        // Opaque, as the window's backing store is, so that what is drawn
        // on it blends as it does there; only its part inside the outer
        // ring is ever shown, so what lies beyond the ring does not matter.
        m_face = QPixmap(QSize(w, h) * dpr);
        m_face.setDevicePixelRatio(dpr);
        m_face.fill(Qt::white);
        QPainter fp(&m_face);
        fp.setRenderHint(QPainter::Antialiasing);
        fp.setRenderHint(QPainter::TextAntialiasing);
        GaugePainter().paintFace(fp, w, h, outer_ring_color, tick_start_point, num_ticks,
            tick_value_increment, revEnabled, LowerText);
        m_faceInterior = faceInterior(w, h);
        // Each row of the interior's ellipse is one run of columns.
        const std::pair<int, int> none { 1, 0 };
        m_interiorRows.assign(std::size_t(std::max(0, h)), none);
        for (const QRect& r : m_faceInterior) {
            for (int y = std::max(0, r.top()); y <= std::min(h - 1, r.bottom()); ++y) {
                std::pair<int, int>& row = m_interiorRows[std::size_t(y)];
                // More than one run in a row: nothing there counts as inside.
                row = row == none ? std::make_pair(r.left(), r.right()) : std::make_pair(1, -1);
            }
        }
        m_faceKey = std::move(key);
    }
    return m_face;
}

void GaugeWidget::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const int w = width();
    const int h = height();
    const GaugePainter painter;
    const QRegion& region = event->region();
    if (!faceCacheEnabled) {
        // Every part drawn afresh, where the paint reaches it.
        painter.paintFace(p, w, h, outer_ring_color, tick_start_point, num_ticks, tick_value_increment,
            revEnabled, LowerText);
        if (needleShown() && region.intersects(needleRect(rotationAngle)))
            painter.paintNeedle(p, w, h, rotationAngle, needlePen, fillColor1, fillColor2);
        painter.paintErrorOverlay(p, w, h, gaugeFill);
        if (region.intersects(titleTextRect()))
            painter.paintTitle(p, w, h, UpperText);
        if (valueTextShown() && region.intersects(valueTextRect(currentText())))
            painter.paintValueText(p, w, h, currentText(), needlePen_text);
        return;
    }
    const QPixmap& faceImage = face();
    const qreal dpr = faceImage.devicePixelRatio();
    updateTextFonts();
    // The needle, and the value text with it, where the paint reaches them,
    // from their picture over the face where one is kept. The text goes
    // into the picture where nothing but the needle lies under it and
    // nothing over it (no overlay, no title): the title, drawn after, then
    // puts no pixel where the text is; and where the two together lie in
    // the face's opaque part, as a picture must. A picture covers its
    // whole rectangle, so the face is not drawn beneath it.
    const bool needle = needleShown();
    const QRect needleAt = needle ? needleRect(rotationAngle) : QRect();
    const bool needleHere = needle && region.intersects(needleAt);
    const QString& text = currentText();
    const QRect textAt = valueTextShown() ? valueTextRect(text) : QRect();
    const bool valueHere = region.intersects(textAt);
    const bool textWithNeedle = needle && !textAt.isEmpty() && gaugeFill.alpha() == 0
        && !titleTextRect().intersects(textAt) && insideInterior(needleAt | textAt);
    const QRect pictureAt = textWithNeedle ? needleAt | textAt : needleAt;
    const QPixmap* picture = nullptr;
    if (needleHere || (textWithNeedle && valueHere))
        picture = needleSprite(rotationAngle, pictureAt, textWithNeedle ? text : QString());
    const bool textInPicture = picture && textWithNeedle;
    // The face under the needle (rings, ticks, unit text) changes only with
    // size, scale and units: inside the outer ring it comes from the cached
    // pixmap, whatever the paint covers, so a paint of a changed needle or
    // value text shows the same pixels as a paint of the whole gauge. A
    // paint that reaches beyond (the gauge shown, resized, its state
    // changed) draws the face there, its outer edge blending with what
    // lies beneath.
    if (!insideInterior(region)) {
        painter.paintFace(p, w, h, outer_ring_color, tick_start_point, num_ticks, tick_value_increment,
            revEnabled, LowerText);
        p.setClipRegion(m_faceInterior, Qt::IntersectClip);
        p.drawPixmap(0, 0, faceImage);
        p.setClipping(false);
    } else if (dpr == std::floor(dpr)) {
        // The face's own pixels, copied rectangle by rectangle of the
        // paint, beside the picture: a rectangle inside the paint's clip is
        // copied whole, not clipped line by line.
        std::vector<QRect> parts;
        for (const QRect& r : region) {
            if (picture)
                subtractRect(r, pictureAt, parts);
            else
                parts.push_back(r);
        }
        for (const QRect& part : parts)
            p.drawPixmap(part, faceImage, QRect(part.topLeft() * dpr, part.size() * dpr));
    } else {
        p.drawPixmap(0, 0, faceImage);
    }
    if (picture) {
        // Only where the paint reaches, rectangle by rectangle as well.
        for (const QRect& r : region) {
            const QRect part = r & pictureAt;
            if (!part.isEmpty())
                p.drawPixmap(
                    part, *picture, QRect((part.topLeft() - pictureAt.topLeft()) * dpr, part.size() * dpr));
        }
    } else if (needleHere)
        painter.paintNeedle(p, w, h, rotationAngle, needlePen, fillColor1, fillColor2);
    painter.paintErrorOverlay(p, w, h, gaugeFill);
    if (region.intersects(titleTextRect())) {
        p.setPen(solidPen(Qt::black, 1));
        m_titleText.draw(p, titleRect(w, h), UpperText);
    }
    if (valueHere && !textInPicture) {
        p.setPen(needlePen_text);
        m_valueText->draw(p, valueRect(w, h), text);
    }
}

void GaugeWidget::updateTextFonts()
{
    const int w = width();
    if (w == m_textFontsWidth && m_textFontsDpi == logicalDpiY() && m_textFontsBase == font())
        return;
    m_textFontsWidth = w;
    m_textFontsDpi = logicalDpiY();
    m_textFontsBase = font();
    // As the painter resolves a font set on it: what the font leaves open
    // comes from the widget's font.
    m_titleText.setFont(dialFont(UPPER_TEXT_FONT_SIZE, w).resolve(font()), this);
    const QFont valueFont = dialFont(VALUE_FONT_SIZE, w).resolve(font());
    m_valueFontKey = valueFont.key() + QLatin1Char('/') + QString::number(logicalDpiX()) + QLatin1Char('/')
        + QString::number(m_textFontsDpi);
    // The layouts of one value font, kept for the application's life: the
    // gauges come in a few widths.
    static QHash<QString, std::shared_ptr<CentredText>> shared;
    static const bool dropAtExit = [] {
        qAddPostRoutine([] { shared.clear(); });
        return true;
    }();
    Q_UNUSED(dropAtExit)
    std::shared_ptr<CentredText>& kept = shared[m_valueFontKey];
    if (!kept) {
        kept = std::make_shared<CentredText>();
        kept->setFont(valueFont, this);
    }
    m_valueText = kept;
}

const QPixmap* GaugeWidget::needleSprite(double angle, const QRect& rect, const QString& text)
{
    // The face's pixels under the needle, copied, sit on the screen's
    // pixels only at a whole device pixel ratio.
    const qreal dpr = m_faceKey.dpr;
    if (m_face.isNull() || dpr != std::floor(dpr))
        return nullptr;
    const bool withText = !text.isEmpty();
    SpriteKey key { m_faceKey, angle, needlePen.color().rgba(), needlePen.widthF(), fillColor1.rgba(),
        fillColor2.rgba(), text, withText ? m_valueFontKey : QString(),
        withText ? needlePen_text.color().rgba() : 0 };
    QCache<SpriteKey, Sprite>& cache = sprites();
    if (const Sprite* known = cache.object(key))
        return known->pixmap.isNull() ? nullptr : &known->pixmap;
    std::unordered_set<uint>& askedOnce = spritesAskedOnce();
    const uint hash = qHash(key);
    if (askedOnce.erase(hash) == 0) {
        if (askedOnce.size() >= kSpritesAskedOnceKept)
            askedOnce.clear();
        askedOnce.insert(hash);
        return nullptr;
    }
    auto sprite = std::make_unique<Sprite>();
    if (insideInterior(rect)) {
        // The face there with the needle (and the text) drawn over it, as
        // a paint draws them on the screen: the same pixels.
        sprite->pixmap = m_face.copy(QRect(rect.topLeft() * dpr, rect.size() * dpr));
        sprite->pixmap.setDevicePixelRatio(dpr);
        QPainter sp(&sprite->pixmap);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.setRenderHint(QPainter::TextAntialiasing);
        sp.translate(-rect.topLeft());
        GaugePainter().paintNeedle(sp, width(), height(), angle, needlePen, fillColor1, fillColor2);
        if (!text.isEmpty()) {
            sp.setLayoutDirection(layoutDirection());
            sp.setFont(font());
            sp.setPen(needlePen_text);
            m_valueText->draw(sp, valueRect(width(), height()), text);
        }
    }
    const int cost = spriteCost(sprite->pixmap);
    Sprite* kept = sprite.release();
    if (!cache.insert(std::move(key), kept, cost))
        return nullptr;
    return kept->pixmap.isNull() ? nullptr : &kept->pixmap;
}

namespace {

GaugeDefaults fanDefaults()
{
    GaugeDefaults d;
    d.objectName = QStringLiteral("FanGauge");
    d.needleColor = Qt::red;
    d.outerRingColor = Qt::red;
    d.revEnabled = true;
    return d;
}

GaugeDefaults mphDefaults()
{
    GaugeDefaults d;
    d.objectName = QStringLiteral("MphGauge");
    d.lowerText = QStringLiteral("MPH");
    d.is_percent = false;
    return d;
}

GaugeDefaults rpmDefaults()
{
    GaugeDefaults d;
    d.objectName = QStringLiteral("RpmGauge");
    d.num_ticks = 9;
    d.tick_value_increment = 0.5;
    d.divisionUnit = 1000;
    d.lowerText = QStringLiteral("RPM");
    d.max_val = 4000;
    d.is_percent = false;
    return d;
}

GaugeDefaults temperatureDefaults(const QString& objectName)
{
    GaugeDefaults d;
    d.objectName = objectName;
    d.needleOrigin = 300;
    d.num_ticks = 9;
    d.tick_value_increment = 50;
    d.tick_start_point = -1;
    d.lowerText = QStringLiteral("\u00B0F");
    d.decimalPlaces = 1;
    d.is_percent = false;
    // The dial of the default US units.
    d.max_val = 400;
    return d;
}

} // namespace

FanGauge::FanGauge(int number, QWidget* parent)
    : GaugeWidget(fanDefaults(), parent)
{
    setNumber(number);
}

void FanGauge::setNumber(int number)
{
    QString title = QStringLiteral("Fan ") + QString::number(number);
    if (title == UpperText)
        return;
    UpperText = std::move(title);
    scheduleRepaint();
}

MphGauge::MphGauge(QWidget* parent)
    : GaugeWidget(mphDefaults(), parent)
{
}

double MphGauge::_handleUnits(double value)
{
    max_val = tick_value_increment * (num_ticks - 1);
    return Units == IMPERIAL ? kmhToMph(value) : value;
}

void MphGauge::setUnitUpdate()
{
    const bool us = Units == IMPERIAL;
    LowerText = us ? QStringLiteral("MPH") : QStringLiteral("km/h");
    tick_value_increment = us ? 10 : 15;
    max_val = tick_value_increment * (num_ticks - 1);
}

RpmGauge::RpmGauge(QWidget* parent)
    : GaugeWidget(rpmDefaults(), parent)
{
}

AirGauge::AirGauge(QWidget* parent)
    : AirGauge(QStringLiteral("AirGauge"), parent)
{
}

AirGauge::AirGauge(const QString& objectName, QWidget* parent)
    : GaugeWidget(temperatureDefaults(objectName), parent)
{
}

double AirGauge::_handleUnits(double value)
{
    max_val = tick_value_increment * (num_ticks - 1);
    return Units == IMPERIAL ? celsiusToFahrenheit(value) : value;
}

void AirGauge::setUnitUpdate()
{
    const bool us = Units == IMPERIAL;
    LowerText = us ? QStringLiteral("\u00B0F") : QStringLiteral("\u00B0C");
    tick_value_increment = us ? 50 : 25;
    max_val = tick_value_increment * (num_ticks - 1);
}

CoolantGauge::CoolantGauge(QWidget* parent)
    : AirGauge(QStringLiteral("CoolantGauge"), parent)
{
}
