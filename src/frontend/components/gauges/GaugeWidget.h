#pragma once

// Dial gauges: a coloured outer ring, a white face with numbered ticks, a
// needle, a title above the centre, a unit text below it and the value as
// text. A gauge knows nothing of the bus: its owners connect hub signals to
// `setValue`, `setError` and `setUnits`. It takes a value in its source's
// unit (percent, rpm, km/h, °C), converts it to the display units, clamps it
// to the dial and turns the needle. It keeps the last input, so a change of
// units shows that value in the new unit at once.
//
// Variants: `GaugeWidget` (percent), `FanGauge` (red, REV marker, "Fan n"),
// `MphGauge`, `RpmGauge`, `AirGauge` and `CoolantGauge`. Each variant's
// defaults are in force before the needle angle and pens are made, so a
// fan gauge's needle is red from the start.

#include "gauges/CentredText.h"
#include "gauges/GaugeGeometry.h"

#include <QColor>
#include <QFontMetrics>
#include <QHash>
#include <QPen>
#include <QPixmap>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// What a variant changes over the base values, applied during construction.
struct GaugeDefaults {
    QString objectName = QStringLiteral("GaugeWidget");
    double needleOrigin = 270;
    QColor needleColor = Qt::blue;
    QColor outerRingColor = Qt::blue;
    int num_ticks = 11;
    double tick_value_increment = 10;
    int tick_start_point = 0;
    double max_val = 100;
    double divisionUnit = 1;
    bool revEnabled = false;
    int decimalPlaces = 0;
    bool is_percent = true;
    QString upperText;
    QString lowerText;
};

class GaugeWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr double rendersize = DEFAULT_GAUGE_SIZE;
    static constexpr double penWidth = 1;
    // Changes reach the screen at most this often (ms): the gauges'
    // repaints are gathered into one pass.
    static constexpr int REPAINT_PERIOD_MS = 100;
    // A pass paints at most this many gauges of a window between two turns
    // of the event loop, so nothing queued to the GUI thread waits long.
    static constexpr std::size_t GAUGES_PER_TURN = 4;
    // The one listener of the gathered pass (empty for none): called with
    // true when a pass becomes due, and with false when it begins, before
    // it takes the gauges' requests. Gauges whose values the listener sets
    // then paint in that pass. GUI thread only.
    static void setRepaintPassListener(std::function<void(bool due)> listener);
    // Whether a pass is due (asked for and not begun).
    static bool repaintPassDue();
    // When the pass last asked for runs, on the steady clock (since its
    // epoch): a tick of nextRepaintPass's grid.
    static std::chrono::nanoseconds repaintPassAt();
    // When the pass asked for at `now` runs: the next tick of a fixed grid
    // of `period` on the monotonic clock, strictly after `now`. A source
    // sending once a period then reaches the screen once a period, whatever
    // its phase; a pass timed from the first request would, a little late,
    // take every second value of it.
    static std::chrono::nanoseconds nextRepaintPass(
        std::chrono::nanoseconds now, std::chrono::nanoseconds period);

    // The plain percent gauge: 11 ticks from 0 to 100, "%" on the value.
    explicit GaugeWidget(QWidget* parent = nullptr);

    // Converts, clamps and sets needle and value text; a value equal to
    // the stored one, or clamped to it, changes nothing. The no-value marker (and NaN) clears
    // the value: no value text, needle at the origin.
    virtual void setValue(double value);
    // 0 normal, 1 time-out (grey, no needle, no value), 2 fan failure (red,
    // no needle); any other code is only stored.
    void setError(int code);
    int getErrorState() const { return ErrorState; }
    // IMPERIAL (or true) for US units, METRIC (or false) for SI units. The
    // dial relabels and the last input is shown again in the new unit.
    void setUnits(int units);
    // A fixed square of edge × edge px, repainted in full.
    void resizeGauge(int edge);
    int getSize() const { return width(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return w; }

    // What the gauge shows, for its owners and tests.
    std::optional<double> value() const { return Value; }
    QString displayValue() const { return currentText(); }
    double needleAngle() const { return rotationAngle; }
    QString upperText() const { return UpperText; }
    QString lowerText() const { return LowerText; }
    double tickIncrement() const { return tick_value_increment; }
    double maximum() const { return max_val; }
    int units() const { return Units; }
    int tickCount() const { return num_ticks; }
    int firstTickPosition() const { return tick_start_point; }
    bool reverseMarker() const { return revEnabled; }
    QColor ringColor() const { return outer_ring_color; }
    GaugeGeometry::Scale scale() const;

    // Where the needle at `angle` and the value text `text` are drawn
    // (antialiased edges included): a change of either repaints only these.
    QRect needleRect(double angle) const;
    QRect valueTextRect(const QString& text) const;
    // Where the title is drawn: a paint that does not reach it leaves it.
    QRect titleTextRect() const;

    // Off, every paint draws the face, the needle and the texts afresh
    // instead of taking them from what was drawn or laid out before: the
    // reference that tests compare the caches with.
    static void setFaceCacheEnabled(bool on);
    // How many needles are kept drawn over their faces, for gauges alike
    // to share.
    static int needleSpritesKept();
    // How many value texts have been measured for their rectangle so far:
    // a text met before is not measured again.
    static int valueTextsMeasured();

protected:
    GaugeWidget(const GaugeDefaults& defaults, QWidget* parent);

    // Converts an incoming value to the display units (the base: unchanged).
    virtual double _handleUnits(double value) { return value; }
    // Reacts to a units change (the base: nothing but a repaint).
    virtual void setUnitUpdate() { }

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    int ErrorState = ERR_NONE;
    std::optional<double> Value;
    QString UpperText;
    QString LowerText;
    int DecimalPlaces = 0;
    bool is_percent = true;
    bool revEnabled = false;
    double needleOrigin = 270;
    QColor needle_pen_color = Qt::blue;
    QColor outer_ring_color = Qt::blue;
    int num_ticks = 11;
    double tick_value_increment = 10;
    int tick_start_point = 0;
    double max_val = 100;
    double divisionUnit = 1;
    // Written when asked for after a value taken while hidden.
    mutable QString DisplayValue;
    mutable bool m_textStale = false;
    QColor fillColor1 = Qt::gray;
    QColor fillColor2 = Qt::white;
    QColor gaugeFill = QColor(255, 255, 255, 0);
    double rotationAngle = 270;
    QPen needlePen;
    QPen needlePen_text;
    int Units = IMPERIAL;
    // The last input in its source's unit, shown again after a units change.
    std::optional<double> lastInput;

    // Asks for a repaint of the whole gauge in the next gathered pass.
    void scheduleRepaint();
    // Asks for a repaint of `region` (widget coordinates) in the next pass.
    void scheduleRepaint(const QRegion& region);

public:
    // The gathered pass: hands the region asked for to Qt's update; false
    // for a gauge nobody sees (hidden, covered, its window not exposed),
    // which Qt paints in full when it shows.
    bool takeScheduledRepaint();
    // Whether a repaint was asked for and the gathered pass has not run yet.
    bool repaintPending() const { return m_repaintPending; }
    // The region the pending repaint covers.
    QRegion pendingRegion() const;
    // After the pass's paint: the gauge's corners show what lies beneath
    // again.
    void endOpaquePaint();

    // What a cached face was drawn for; a change draws it anew. Needle
    // pictures are kept per face as well.
    struct FaceKey {
        int w = 0, h = 0;
        qreal dpr = 0;
        QRgb ring = 0;
        int start = 0, ticks = 0;
        double increment = 0;
        bool rev = false;
        QString lower;
        bool operator==(const FaceKey& o) const
        {
            return w == o.w && h == o.h && dpr == o.dpr && ring == o.ring && start == o.start
                && ticks == o.ticks && increment == o.increment && rev == o.rev && lower == o.lower;
        }
    };

private:
    void applyValue(double input);
    // Asks for a repaint of `count` rectangles (widget coordinates) in the
    // next pass.
    void scheduleRepaint(const QRect* rects, int count);
    // The value text for the stored value.
    const QString& currentText() const;
    // Whether anything of the gauge can be seen on screen now.
    bool onScreen() const;
    bool needleShown() const;
    bool valueTextShown() const;
    // The face for the current size and scale, drawn when missing.
    const QPixmap& face();
    // Whether `r` (or every rectangle of `region`) lies in the face's
    // opaque part.
    bool insideInterior(const QRect& r) const;
    bool insideInterior(const QRegion& region) const;

    bool m_repaintPending = false;
    // The rectangles the pending repaint covers, as they were asked for:
    // a few kept as they are (a value asks for four, and the next value
    // for much the same again), any more united into a region. The region
    // of them all is made once, when the pass takes them.
    static constexpr int kPendingRectsKept = 8;
    QRect m_pendingRects[kPendingRectsKept];
    int m_pendingCount = 0;
    QRegion m_pendingOverflow;
    void addPending(const QRect& r);
    // The value font's metrics at the width they were made for (and the
    // screen's resolution then), and the widths of the value texts met
    // there: shared by the gauges of one width, which meet the same texts.
    // As many are kept as the dials of a page can show between them (a
    // temperature's 4,001 tenths, an engine speed's 4,001 rpm, the
    // percents), the least recently met dropped first past that.
    static constexpr int kValueWidthsKept = 16384;
    struct ValueMetrics;
    mutable std::shared_ptr<ValueMetrics> m_valueMetrics;
    mutable int m_valueMetricsWidth = 0;
    // The last needle rectangles asked for, newest first: a change asks
    // for the old one again, a paint for the new one.
    struct NeedleRectKept {
        double angle = 0;
        int w = -1, h = -1;
        QRect rect;
    };
    mutable NeedleRectKept m_needleRects[2];
    // The title's rectangle and what it was made for.
    struct TitleRectKey {
        int w = 0, h = 0;
        QString text;
    };
    mutable TitleRectKey m_titleRectKey;
    mutable QRect m_titleRect;
    // The title and the value texts, each laid out once in the fonts of
    // the current width; the value texts' layouts are shared by the gauges
    // of one value font.
    CentredText m_titleText;
    std::shared_ptr<CentredText> m_valueText;
    int m_textFontsWidth = 0;
    int m_textFontsDpi = 0;
    QFont m_textFontsBase;
    // What the value font was made of, for the value pictures' key.
    QString m_valueFontKey;
    void updateTextFonts();
    // The needle at `angle` over the face in `rect`, with the value text
    // `text` over both unless empty, from the sprites drawn so far (one is
    // drawn the second time it is asked for); null where they are drawn
    // directly.
    const QPixmap* needleSprite(double angle, const QRect& rect, const QString& text);

    QPixmap m_face;
    FaceKey m_faceKey;
    // Where the face is opaque (inside the outer ring, clear of its edge),
    // and the same row by row: the first and last column of each row
    // (none where the last is before the first).
    QRegion m_faceInterior;
    std::vector<std::pair<int, int>> m_interiorRows;
};

class FanGauge : public GaugeWidget {
    Q_OBJECT
public:
    explicit FanGauge(int number, QWidget* parent = nullptr);
    // The title becomes "Fan " followed by the number.
    void setNumber(int number);
};

// Input km/h; US: × 0.62, "MPH", dial 0-100; SI: "km/h", dial 0-150.
class MphGauge : public GaugeWidget {
    Q_OBJECT
public:
    explicit MphGauge(QWidget* parent = nullptr);

protected:
    double _handleUnits(double value) override;
    void setUnitUpdate() override;
};

// Engine speed: labels in thousands of rpm (0.0 to 4.0), clamped at 4000.
class RpmGauge : public GaugeWidget {
    Q_OBJECT
public:
    explicit RpmGauge(QWidget* parent = nullptr);
};

// Input °C; US: × 1.8 + 32, "°F", dial 0-400; SI: "°C", dial 0-200; the
// first tick at 8 o'clock.
class AirGauge : public GaugeWidget {
    Q_OBJECT
public:
    explicit AirGauge(QWidget* parent = nullptr);

protected:
    AirGauge(const QString& objectName, QWidget* parent);
    double _handleUnits(double value) override;
    void setUnitUpdate() override;
};

class CoolantGauge : public AirGauge {
    Q_OBJECT
public:
    explicit CoolantGauge(QWidget* parent = nullptr);
};
