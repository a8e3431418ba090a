#include "btms/BTMSSchematic.h"

#include "Log.h"
#include "btms/BTMSSchematicReadouts.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"

#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTransform>
#include <QVBoxLayout>

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Distance (drawing units) within which two elements count as overlapping:
// antialiased edges reach a little beyond what an element paints.
constexpr qreal kOverlapMargin = 2.0;
// Which elements overlap is found on a grid of one pixel per drawing unit.
constexpr int kGridMargin = 2;
// Pixels added around an element's rectangle when it is repainted.
constexpr int kRepaintMargin = 2;

// The elements whose look follows the values (Parts of the readouts and of
// the customer variants): drawn over the cached drawing, never into it.
const std::set<std::string>& liveIds()
{
    static const std::set<std::string> ids = { // readout texts and the captions whose opacity follows them
        "AmbientTempValueLabel", "DischargeTemperatureValue", "EvapTemperatureValue",
        "OutletTemperatureLabel", "InletTemperatureLabel", "DischargePressureValue", "EvapPressureValue",
        "CoolantLevelValueLabel", "ValvePositionValue", "CompressorCommandValue", "CompressorSpeedValue",
        "CompressorCurrentValue", "CompressorVoltageValue", "CompressorPowerValue", "HeaterVoltageValue",
        "HeaterPowerValue", "HeaterPowerCommandValue", "Pump1SpeedValue", "Pump1CommandValue",
        "Pump2SpeedValue", "Pump2CommandValue", "Fan1SpeedValue", "Fan2SpeedValue", "Fan1OnOff-1",
        "Fan1OnOff-2", "Fan2OnOff-1", "Fan2OnOff-2", "HVILStatusValue", "HVILCurrentValue", "HVILInStatus",
        "HVILOutStatus", "HVILInLabel", "HVILOutLabel", "LPText", "HPText", "CoolantStatus", "BTMSMode",
        "BTMSState", "PowerEstimate", "FaultCode", "FaultCodeLabel", "CoolantStatus1", "BTMSMode1",
        "BTMSState1", "PowerEstimate1", "FaultCode1",
        // indicators, bars, bodies and outlines
        "LPColor", "HPColor", "CoolantLevelFill", "CompressorFill", "CompressorStroke", "ChillerGraphic",
        "HeaterGraphic", "HVILSwitchClosed", "HVILSwitchOpen",
        // lines coloured by the values
        "lineValveToRAD", "lineRADToPump2", "lineChillerToPump2", "lineHeaterToPump2", "lineValveToChiller",
        "lineValveToHeater", "lineCompressorToCOND", "lineChillerToCOND", "lineChillerToCompressor",
        "lineCoolantInletToPump1", "linePump1ToCoolant", "path2039", "lineCoolantToValve",
        "linePump2ToCoolantOut", "path2047"
    };
    return ids;
}

const char* const kLiveLabel = "#QuandraPath";

bool nameIn(const char* name, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return std::strcmp(name, n) == 0; });
}

// Elements that draw something of their own.
bool isLeaf(const pugi::xml_node& n)
{
    return nameIn(n.name(),
        { "path", "rect", "circle", "ellipse", "line", "polyline", "polygon", "text", "textArea", "image",
            "use" });
}

// Elements whose children are drawn with them.
bool isContainer(const pugi::xml_node& n)
{
    return nameIn(n.name(), { "g", "svg", "a", "switch" });
}

// The drawn elements below `root`, in document order (the order they paint).
void collectLeaves(const pugi::xml_node& root, std::vector<pugi::xml_node>& out)
{
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element)
            continue;
        if (isLeaf(c))
            out.push_back(c);
        else if (isContainer(c))
            collectLeaves(c, out);
    }
}

// A presentation property of the element itself: its `style` declaration
// wins over the attribute of the same name. Null when it sets neither.
QString ownProperty(const pugi::xml_node& n, const char* name)
{
    if (const pugi::xml_attribute style = n.attribute("style")) {
        const QString decls = QString::fromUtf8(style.value());
        QString found;
        for (const QString& d : decls.split(QLatin1Char(';'))) {
            const int colon = d.indexOf(QLatin1Char(':'));
            if (colon > 0 && d.left(colon).trimmed() == QLatin1String(name))
                found = d.mid(colon + 1).trimmed();
        }
        if (!found.isNull())
            return found;
    }
    if (const pugi::xml_attribute a = n.attribute(name))
        return QString::fromUtf8(a.value()).trimmed();
    return QString();
}

// An inherited property: from the element or the nearest ancestor that sets it.
QString inheritedProperty(pugi::xml_node n, const char* name)
{
    for (; n && n.type() == pugi::node_element; n = n.parent()) {
        const QString v = ownProperty(n, name);
        if (!v.isNull() && v != QLatin1String("inherit"))
            return v;
    }
    return QString();
}

// Whether the element is drawn: neither it nor a group above it has
// `display` none, and it is not hidden by `visibility`.
bool isDrawn(pugi::xml_node n)
{
    const QString visibility = inheritedProperty(n, "visibility");
    if (visibility == QLatin1String("hidden") || visibility == QLatin1String("collapse"))
        return false;
    for (; n && n.type() == pugi::node_element; n = n.parent())
        if (ownProperty(n, "display") == QLatin1String("none"))
            return false;
    return true;
}

// The transform Qt Svg applies to show the drawing's view box in `target`
// with its aspect ratio kept, centred; built in the same steps.
QTransform pictureTransform(const QSizeF& target, const QRectF& viewBox)
{
    QTransform t;
    if (viewBox.isEmpty())
        return t;
    QSizeF shown = viewBox.size();
    shown.scale(target.width(), target.height(), Qt::KeepAspectRatio);
    t.translate((target.width() - shown.width()) / 2, (target.height() - shown.height()) / 2);
    t.scale(shown.width() / viewBox.width(), shown.height() / viewBox.height());
    t.translate(-viewBox.x(), -viewBox.y());
    return t;
}

bool toNumber(const QString& text, qreal& out)
{
    QString t = text;
    if (t.endsWith(QLatin1String("px")))
        t.chop(2);
    bool ok = false;
    out = t.trimmed().toDouble(&ok);
    return ok;
}

// Characters that XML 1.0 does not allow, in UTF-8.
bool validXmlText(const char* s)
{
    for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')
            return false;
        if (p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
            return false;
    }
    return true;
}

bool validElement(const pugi::xml_node& e)
{
    for (const pugi::xml_attribute& a : e.attributes())
        if (!validXmlText(a.value()))
            return false;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata && !validXmlText(c.value()))
            return false;
        if (c.type() == pugi::node_element && !validElement(c))
            return false;
    }
    return true;
}

// The id of the element in the documents made for the renderers: unique,
// whatever ids the drawing gives.
std::string paintId(size_t index)
{
    return "btms-paint-" + std::to_string(index);
}

} // namespace

// The layered picture (see the header): the cached static drawing and the
// elements drawn over it, with what each showed at the last render.
struct BTMSSchematic::Layers {
    // A text as Qt Svg draws it: the font scaled to 100 pixels, the glyph
    // outlines filled under a transform scaled back down.
    struct TextLook {
        bool drawable = false; // false: the renderer draws it
        qreal scale = 1; // layout units per drawing unit
        std::vector<QPainterPath> runs; // in layout units
        QColor colour;
        bool filled = false;
        qreal opacity = 1;
        QRectF bounds; // drawing units; null when nothing is drawn
        QString key;
    };

    struct Item {
        pugi::xml_node node; // in the tree
        size_t leaf = 0; // index among the drawing's elements
        bool text = false; // drawn from glyph outlines
        bool shown = false;
        QRectF bounds; // drawing units; null: unknown (the whole picture)
        TextLook look;
        QString key; // what the picture shows of it
    };

    explicit Layers(BTMSSchematic& widget)
        : w(widget)
    {
    }

    BTMSSchematic& w;
    bool built = false;
    QRectF viewBox;
    std::vector<Item> items; // drawn over the cache, in document order
    // Tree element -> items it changes (the item's own element, and the
    // gradients and stops an item's paint refers to).
    std::unordered_map<pugi::xml_node_struct*, std::vector<size_t>> byNode;
    // The drawing's elements not drawn live, with their bounds, to notice a
    // live element that grows under one of them.
    // The pixels an element paints, on the overlap grid.
    struct Coverage {
        QRect rect; // grid pixels
        QImage alpha; // rect's size; empty: the whole rect counts

        // Any painted pixel whose grid pixel is set in `grid`.
        bool meets(const QImage& grid) const
        {
            const QRect r = rect.intersected(grid.rect());
            for (int y = r.top(); y <= r.bottom(); ++y) {
                const auto* g = reinterpret_cast<const QRgb*>(grid.constScanLine(y));
                const auto* a = alpha.isNull()
                    ? nullptr
                    : reinterpret_cast<const QRgb*>(alpha.constScanLine(y - rect.top())) - rect.left();
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qAlpha(g[x]) && (!a || qAlpha(a[x])))
                        return true;
            }
            return false;
        }
        // Any painted pixel inside `area` (grid pixels).
        bool meets(const QRect& area) const
        {
            const QRect r = rect.intersected(area);
            if (r.isEmpty() || alpha.isNull())
                return !r.isEmpty();
            for (int y = r.top(); y <= r.bottom(); ++y) {
                const auto* a
                    = reinterpret_cast<const QRgb*>(alpha.constScanLine(y - rect.top())) - rect.left();
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qAlpha(a[x]))
                        return true;
            }
            return false;
        }
    };

    struct Static {
        size_t leaf;
        pugi::xml_node node;
        Coverage cover;
    };
    std::vector<Static> statics;
    // Statics found over a live element once stay live for the run.
    std::set<pugi::xml_node> drawnLive;
    QByteArray staticBytes;
    QByteArray liveBytes;
    QImage cache;
    bool cacheValid = false;
    int builds = 0;
    QHash<QString, QHash<quint32, QPainterPath>> glyphs; // by rawFontKey, then glyph
    // Texts laid out before, by their key: a readout that shows a value
    // again takes its outlines from here. Emptied when it is full and with
    // the glyphs.
    QHash<QString, TextLook> looks;
    static constexpr int kMaxLooks = 256;

    const pugi::xml_document& tree() const { return w.parser.xml(); }

    static bool isLive(pugi::xml_node n)
    {
        for (; n && n.type() == pugi::node_element && n.parent().type() == pugi::node_element;
             n = n.parent()) {
            if (liveIds().count(n.attribute("id").value()))
                return true;
            if (std::strcmp(n.attribute("inkscape:label").value(), kLiveLabel) == 0)
                return true;
        }
        return false;
    }

    // The tree without the elements drawn live: the cached drawing.
    QByteArray staticSerialization(const std::vector<size_t>& live) const
    {
        pugi::xml_document copy;
        copy.reset(tree());
        std::vector<pugi::xml_node> leaves;
        collectLeaves(copy.document_element(), leaves);
        for (size_t i : live)
            leaves[i].parent().remove_child(leaves[i]);
        return serialized(copy);
    }

    static QByteArray serialized(const pugi::xml_document& d)
    {
        struct Writer : pugi::xml_writer {
            QByteArray bytes;
            void write(const void* data, size_t size) override
            {
                bytes.append(static_cast<const char*>(data), int(size));
            }
        } out;
        d.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        return out.bytes;
    }

    std::vector<size_t> liveLeaves() const
    {
        std::vector<size_t> v;
        for (const Item& i : items)
            v.push_back(i.leaf);
        return v;
    }

    // The document of the elements the renderer draws live: the tree with
    // every other drawn element removed; definitions and groups stay.
    QByteArray liveSerialization() const
    {
        pugi::xml_document copy;
        copy.reset(tree());
        std::vector<pugi::xml_node> leaves;
        collectLeaves(copy.document_element(), leaves);
        std::vector<bool> keep(leaves.size(), false);
        for (const Item& i : items)
            if (!i.text)
                keep[i.leaf] = true;
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (keep[i])
                leaves[i].attribute("id") ? leaves[i].attribute("id").set_value(paintId(i).c_str())
                                          : leaves[i].append_attribute("id").set_value(paintId(i).c_str());
            else
                leaves[i].parent().remove_child(leaves[i]);
        }
        return serialized(copy);
    }

    bool loadLive()
    {
        const QByteArray bytes = liveSerialization();
        if (bytes == liveBytes)
            return true;
        if (!w.renderer()->load(bytes)) {
            if (!liveBytes.isEmpty())
                w.renderer()->load(liveBytes);
            w.renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
            return false;
        }
        w.renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
        liveBytes = bytes;
        return true;
    }

    // A glyph's outline, kept per font (the key of its run's font) and glyph.
    QPainterPath glyphPath(QHash<quint32, QPainterPath>& ofFont, const QRawFont& font, quint32 index)
    {
        auto it = ofFont.find(index);
        if (it == ofFont.end())
            it = ofFont.insert(index, font.pathForGlyph(index));
        return *it;
    }
    static QString rawFontKey(const QRawFont& font)
    {
        return font.familyName() + QLatin1Char('|') + font.styleName() + QLatin1Char('|')
            + QString::number(font.pixelSize()) + QLatin1Char('|') + QString::number(font.weight())
            + QLatin1Char('|') + QString::number(int(font.style()));
    }

    // The words of a text element as Qt Svg joins them; false for content
    // it does not draw as one plain run.
    static bool textWords(const pugi::xml_node& text, QString& words)
    {
        if (QString::fromUtf8(text.attribute("xml:space").value()) == QLatin1String("preserve"))
            return false;
        struct Piece {
            QString text;
            bool tspan;
        };
        std::vector<Piece> pieces;
        for (pugi::xml_node c = text.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata) {
                pieces.push_back({ QString::fromUtf8(c.value()), false });
            } else if (c.type() == pugi::node_element) {
                if (std::strcmp(c.name(), "tspan") != 0)
                    return false;
                QString own;
                for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
                    if (t.type() != pugi::node_pcdata)
                        return false;
                    own += QString::fromUtf8(t.value());
                }
                // A tspan of its own style or spacing is left to the renderer.
                for (const char* p :
                    { "style", "fill", "fill-opacity", "font-family", "font-size", "font-weight",
                        "font-style", "text-anchor", "xml:space", "display", "visibility", "opacity" })
                    if (c.attribute(p) && !own.isEmpty())
                        return false;
                pieces.push_back({ own, true });
            }
        }
        bool appendSpace = false;
        for (Piece& p : pieces) {
            QString t = p.text;
            t.replace(QLatin1Char('\t'), QLatin1Char(' '));
            t.replace(QLatin1Char('\n'), QLatin1Char(' '));
            const bool prependSpace
                = !appendSpace && !p.tspan && !words.isEmpty() && t.startsWith(QLatin1Char(' '));
            if (appendSpace || prependSpace)
                words += QLatin1Char(' ');
            bool appendNext = !p.tspan && t.endsWith(QLatin1Char(' '));
            t = t.simplified();
            if (t.isEmpty())
                appendNext = false;
            appendSpace = appendNext;
            words += t;
        }
        return true;
    }

    TextLook layoutText(const pugi::xml_node& n)
    {
        TextLook look;
        if (n.attribute("transform") || !n.attribute("x") || !n.attribute("y"))
            return look;
        for (pugi::xml_node a = n.parent(); a && a.type() == pugi::node_element; a = a.parent())
            if (a.attribute("transform"))
                return look;
        if (!ownProperty(n, "stroke").isNull() || !inheritedProperty(n, "stroke").isNull())
            return look;
        qreal x = 0;
        qreal y = 0;
        qreal size = 0;
        if (!toNumber(QString::fromUtf8(n.attribute("x").value()), x)
            || !toNumber(QString::fromUtf8(n.attribute("y").value()), y))
            return look;
        QString words;
        if (!textWords(n, words))
            return look;

        QFont font = w.font();
        QString family = inheritedProperty(n, "font-family");
        if (!family.isNull()) {
            family = family.trimmed();
            if (family.size() > 1
                && (family.startsWith(QLatin1Char('\'')) || family.startsWith(QLatin1Char('"'))))
                family = family.mid(1, family.size() - 2);
            font.setFamily(family);
        }
        const QString sizeText = inheritedProperty(n, "font-size");
        if (!sizeText.isNull()) {
            if (!toNumber(sizeText, size) || size <= 0)
                return look;
            font.setPointSizeF(std::min(size, qreal(0xffff)));
        }
        const QString style = inheritedProperty(n, "font-style");
        if (style == QLatin1String("italic"))
            font.setStyle(QFont::StyleItalic);
        else if (style == QLatin1String("oblique"))
            font.setStyle(QFont::StyleOblique);
        else if (style == QLatin1String("normal"))
            font.setStyle(QFont::StyleNormal);
        else if (!style.isNull())
            return look;
        const QString weight = inheritedProperty(n, "font-weight");
        if (!weight.isNull()) {
            int svg = 400;
            if (weight == QLatin1String("bold"))
                svg = 700;
            else if (weight != QLatin1String("normal")) {
                bool ok = false;
                svg = weight.toInt(&ok);
                if (!ok)
                    return look;
            }
            int qt = QFont::Normal;
            switch (svg) {
            case 100:
            case 200:
                qt = QFont::Light;
                break;
            case 500:
            case 600:
                qt = QFont::DemiBold;
                break;
            case 700:
            case 800:
                qt = QFont::Bold;
                break;
            case 900:
                qt = QFont::Black;
                break;
            default:
                break;
            }
            font.setWeight(qt);
        }
        const QString anchor = inheritedProperty(n, "text-anchor");

        const QString fill = inheritedProperty(n, "fill");
        if (fill.isNull()) {
            look.colour = Qt::black;
            look.filled = true;
        } else if (fill == QLatin1String("none")) {
            look.filled = false;
        } else if (QColor::isValidColor(fill)) {
            look.colour = QColor(fill);
            look.filled = true;
        } else {
            return look;
        }
        qreal opacity = 1;
        const QString fillOpacity = inheritedProperty(n, "fill-opacity");
        if (!fillOpacity.isNull() && !toNumber(fillOpacity, opacity))
            return look;
        opacity = std::clamp(opacity, qreal(0), qreal(1));
        for (pugi::xml_node a = n; a && a.type() == pugi::node_element; a = a.parent()) {
            const QString o = ownProperty(a, "opacity");
            qreal v = 1;
            if (!o.isNull()) {
                if (!toNumber(o, v))
                    return look;
                opacity *= std::clamp(v, qreal(0), qreal(1));
            }
        }
        look.opacity = opacity;

        // Everything the look below depends on; the font's key holds its
        // point size.
        look.key = words + QLatin1Char('|') + font.key() + QLatin1Char('|') + QString::number(x)
            + QLatin1Char(',') + QString::number(y) + QLatin1Char('|') + anchor + QLatin1Char('|')
            + (look.filled ? look.colour.name(QColor::HexArgb) : QStringLiteral("none")) + QLatin1Char('|')
            + QString::number(look.opacity);
        if (const auto known = looks.constFind(look.key); known != looks.constEnd())
            return *known;

        // As Qt Svg lays the words out: a 100 pixel font, one line, the
        // anchor from the line's natural width, the baseline at y.
        const qreal pointSize = font.pointSizeF();
        const qreal scale = 100.0 / pointSize;
        font.setPixelSize(int(pointSize * scale));
        look.scale = scale;
        QTextLayout layout(words);
        QTextOption option = layout.textOption();
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QTextLayout::FormatRange range;
        range.start = 0;
        range.length = words.size();
        range.format.setFont(font);
        layout.setFormats({ range });
        layout.beginLayout();
        while (layout.createLine().isValid()) { }
        layout.endLayout();
        if (layout.lineCount() > 0) {
            QTextLine line = layout.lineAt(0);
            qreal lx = 0;
            if (anchor == QLatin1String("middle"))
                lx -= 0.5 * line.naturalTextWidth();
            else if (anchor == QLatin1String("end"))
                lx -= line.naturalTextWidth();
            line.setPosition(QPointF(lx, -line.ascent()));
            const qreal px = x * scale;
            const qreal py = y * scale;
            QRectF bounds;
            for (const QGlyphRun& run : layout.glyphRuns()) {
                const QRawFont raw = run.rawFont();
                QHash<quint32, QPainterPath>& ofFont = glyphs[rawFontKey(raw)];
                const QVector<quint32> indexes = run.glyphIndexes();
                const QVector<QPointF> positions = run.positions();
                QPainterPath path;
                path.setFillRule(Qt::WindingFill);
                for (int i = 0; i < indexes.size(); ++i) {
                    // Glyph positions are whole 64ths of a layout unit, as in
                    // the text engine.
                    const QPointF at(qRound((px + positions[i].x()) * 64) / 64.0,
                        qRound((py + positions[i].y()) * 64) / 64.0);
                    path.addPath(glyphPath(ofFont, raw, indexes[i]).translated(at));
                }
                bounds |= path.boundingRect();
                look.runs.push_back(path);
            }
            if (!bounds.isEmpty())
                look.bounds = QRectF(bounds.topLeft() / scale, bounds.size() / scale);
        }
        look.drawable = true;
        if (looks.size() >= kMaxLooks)
            looks.clear();
        looks.insert(look.key, look);
        return look;
    }

    // A generous box for a text the renderer draws (Qt Svg gives texts no bounds).
    static QRectF estimatedTextBounds(const pugi::xml_node& n)
    {
        qreal x = 0;
        qreal y = 0;
        qreal size = 12;
        toNumber(QString::fromUtf8(n.attribute("x").value()), x);
        toNumber(QString::fromUtf8(n.attribute("y").value()), y);
        toNumber(inheritedProperty(n, "font-size"), size);
        const qreal width = size * (2 + QString::fromUtf8(n.child_value()).size());
        return QRectF(x - width, y - 2 * size, 2 * width, 3 * size);
    }

    static QString elementKey(const pugi::xml_node& n)
    {
        QString key;
        for (const pugi::xml_attribute& a : n.attributes())
            key += QString::fromUtf8(a.name()) + QLatin1Char('=') + QString::fromUtf8(a.value())
                + QLatin1Char(';');
        return key;
    }

    // What the item shows now, from the tree (texts) and the live renderer (shapes).
    void snapshot(Item& item)
    {
        item.shown = isDrawn(item.node);
        if (item.text) {
            item.look = layoutText(item.node);
            item.bounds = item.look.bounds;
            item.key = item.look.key;
        } else {
            item.bounds = w.renderer()->boundsOnElement(QString::fromStdString(paintId(item.leaf)));
            if (std::strcmp(item.node.name(), "text") == 0 && item.bounds.isEmpty())
                item.bounds = estimatedTextBounds(item.node);
            item.key = elementKey(item.node) + QString::fromUtf8(item.node.child_value());
            for (const auto& [node, users] : byNode)
                if (node != item.node.internal_object()
                    && std::find(users.begin(), users.end(), size_t(&item - items.data())) != users.end())
                    item.key += elementKey(pugi::xml_node(node));
        }
        item.key += item.shown ? QStringLiteral("|shown") : QStringLiteral("|hidden");
    }

    // The gradients (with their stops and the gradients they inherit from)
    // that an item's fill or stroke refers to.
    void addPaintReferences(
        const Item& item, size_t index, const std::unordered_map<std::string, pugi::xml_node>& byId)
    {
        for (const char* p : { "fill", "stroke" }) {
            const QString v = inheritedProperty(item.node, p);
            if (!v.startsWith(QLatin1String("url(#")))
                continue;
            std::string ref = v.mid(5, v.indexOf(QLatin1Char(')')) - 5).toStdString();
            for (int depth = 0; depth < 8 && !ref.empty(); ++depth) {
                const auto it = byId.find(ref);
                if (it == byId.end())
                    break;
                const pugi::xml_node g = it->second;
                byNode[g.internal_object()].push_back(index);
                for (pugi::xml_node stop = g.first_child(); stop; stop = stop.next_sibling())
                    if (stop.type() == pugi::node_element)
                        byNode[stop.internal_object()].push_back(index);
                const char* href = g.attribute("xlink:href").value();
                ref = href[0] == '#' ? std::string(href + 1) : std::string();
            }
        }
    }

    // Drawing units to grid pixels.
    QRect gridRect(const QRectF& bounds) const
    {
        const QRectF b = bounds.isNull() ? viewBox : bounds;
        return QRectF(b.topLeft() - viewBox.topLeft(), b.size())
            .adjusted(-kOverlapMargin, -kOverlapMargin, kOverlapMargin, kOverlapMargin)
            .toAlignedRect();
    }

    // What an element paints, alone: shapes by the renderer of the whole
    // drawing, texts from their glyphs; a box where neither can say.
    Coverage coverage(QSvgRenderer& probe, size_t leaf, const QRectF& bounds, const TextLook* text) const
    {
        Coverage c;
        c.rect = gridRect(bounds);
        const bool box = bounds.isEmpty() || (text && !text->drawable);
        if (box || c.rect.isEmpty())
            return c;
        c.alpha = QImage(c.rect.size(), QImage::Format_ARGB32_Premultiplied);
        c.alpha.fill(Qt::transparent);
        QPainter p(&c.alpha);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF origin = viewBox.topLeft() + QPointF(c.rect.topLeft());
        if (text) {
            p.translate(-origin);
            p.scale(1 / text->scale, 1 / text->scale);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            for (const QPainterPath& run : text->runs)
                p.drawPath(run);
        } else {
            probe.render(
                &p, QString::fromStdString(paintId(leaf)), QRectF(bounds.topLeft() - origin, bounds.size()));
        }
        return c;
    }

    static bool isLine(const pugi::xml_node& n) { return nameIn(n.name(), { "path", "line", "polyline" }); }

    // What a live element may paint now: its box, or a line's stroke as the
    // live renderer draws it.
    Coverage liveCoverage(const Item& item) const
    {
        Coverage c;
        c.rect = gridRect(item.bounds);
        if (!isLine(item.node) || item.bounds.isEmpty() || c.rect.isEmpty())
            return c;
        c.alpha = QImage(c.rect.size(), QImage::Format_ARGB32_Premultiplied);
        c.alpha.fill(Qt::transparent);
        QPainter p(&c.alpha);
        const QPointF origin = viewBox.topLeft() + QPointF(c.rect.topLeft());
        w.renderer()->render(&p, QString::fromStdString(paintId(item.leaf)),
            QRectF(item.bounds.topLeft() - origin, item.bounds.size()));
        return c;
    }

    // Marks what an element paints on the grid, widened by the margin.
    static void mark(QImage& grid, const Coverage& c)
    {
        QPainter p(&grid);
        if (c.alpha.isNull()) {
            p.fillRect(c.rect, Qt::black);
            return;
        }
        for (int dy = -kGridMargin; dy <= kGridMargin; ++dy)
            for (int dx = -kGridMargin; dx <= kGridMargin; ++dx)
                p.drawImage(c.rect.topLeft() + QPoint(dx, dy), c.alpha);
    }

    // Everything from the tree: which elements are drawn live, their looks,
    // the cached drawing's document. False when a renderer refused.
    bool build()
    {
        items.clear();
        byNode.clear();
        statics.clear();
        std::vector<pugi::xml_node> leaves;
        collectLeaves(tree().document_element(), leaves);

        // Bounds of every element from the whole drawing (unique ids).
        pugi::xml_document probe;
        probe.reset(tree());
        std::vector<pugi::xml_node> probeLeaves;
        collectLeaves(probe.document_element(), probeLeaves);
        for (size_t i = 0; i < probeLeaves.size(); ++i) {
            pugi::xml_attribute id = probeLeaves[i].attribute("id");
            (id ? id : probeLeaves[i].append_attribute("id")).set_value(paintId(i).c_str());
        }
        QSvgRenderer probeRenderer;
        if (!probeRenderer.load(serialized(probe)))
            return false;
        viewBox = probeRenderer.viewBoxF();

        std::unordered_map<std::string, pugi::xml_node> byId;
        for (pugi::xml_node defs : tree().document_element().children("defs"))
            for (pugi::xml_node d : defs.children())
                if (d.attribute("id"))
                    byId[d.attribute("id").value()] = d;

        // In document order: an element that paints over something drawn
        // live is drawn live too (it must stay above it).
        QImage grid(gridRect(viewBox).size(), QImage::Format_ARGB32_Premultiplied);
        grid.fill(Qt::transparent);
        for (size_t i = 0; i < leaves.size(); ++i) {
            const pugi::xml_node n = leaves[i];
            const bool text = std::strcmp(n.name(), "text") == 0;
            TextLook look;
            QRectF bounds;
            if (text) {
                look = layoutText(n);
                bounds = look.drawable ? look.bounds : estimatedTextBounds(n);
            } else {
                bounds = probeRenderer.boundsOnElement(QString::fromStdString(paintId(i)));
            }
            // A hidden element paints nothing; showing a static one is a
            // change of the drawing that builds everything again.
            const bool drawn = isDrawn(n);
            Coverage cover = drawn ? coverage(probeRenderer, i, bounds, text ? &look : nullptr) : Coverage();
            bool live = isLive(n) || drawnLive.count(n);
            if (!live)
                live = drawn && cover.meets(grid);
            if (!live) {
                statics.push_back({ i, n, std::move(cover) });
                continue;
            }
            // A live element counts with its whole box, unless it is a line
            // (its words, fill or bar may change; a line's stroke keeps its
            // path).
            if (isLive(n) && !isLine(n))
                cover.alpha = QImage();
            if (drawn)
                mark(grid, cover);
            drawnLive.insert(n);
            Item item;
            item.node = n;
            item.leaf = i;
            item.text = text && look.drawable;
            items.push_back(item);
        }
        for (size_t k = 0; k < items.size(); ++k) {
            byNode[items[k].node.internal_object()].push_back(k);
            if (!items[k].text)
                addPaintReferences(items[k], k, byId);
        }
        liveBytes.clear();
        if (!loadLive())
            return false;
        for (Item& item : items)
            snapshot(item);
        staticBytes = staticSerialization(liveLeaves());
        cacheValid = false;
        built = true;
        return true;
    }

    QRect deviceRect(const Item& item, const QTransform& view) const
    {
        if (item.bounds.isNull())
            return w.rect();
        return view.mapRect(item.bounds)
            .toAlignedRect()
            .adjusted(-kRepaintMargin, -kRepaintMargin, kRepaintMargin, kRepaintMargin);
    }

    QTransform view() const { return pictureTransform(QSizeF(w.size()), viewBox); }

    void ensureCache()
    {
        const qreal dpr = w.devicePixelRatioF();
        const QSize pixels = (QSizeF(w.size()) * dpr).toSize();
        if (cacheValid && cache.size() == pixels && qFuzzyCompare(cache.devicePixelRatio(), dpr))
            return;
        cache = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        cache.setDevicePixelRatio(dpr);
        cache.fill(Qt::transparent);
        QSvgRenderer renderer;
        if (renderer.load(staticBytes)) {
            renderer.setAspectRatioMode(Qt::KeepAspectRatio);
            QPainter p(&cache);
            p.setFont(w.font());
            renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(w.size())));
        }
        cacheValid = true;
        ++builds;
    }

    void paintItem(QPainter& p, const Item& item, const QTransform& view)
    {
        if (item.text) {
            if (!item.look.filled)
                return;
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setWorldTransform(view);
            p.scale(1 / item.look.scale, 1 / item.look.scale);
            p.setOpacity(item.look.opacity);
            p.setPen(Qt::NoPen);
            p.setBrush(item.look.colour);
            for (const QPainterPath& run : item.look.runs)
                p.drawPath(run);
            p.restore();
            return;
        }
        const QRectF target = item.bounds.isEmpty() ? QRectF(w.rect()) : view.mapRect(item.bounds);
        p.save();
        w.renderer()->render(&p, QString::fromStdString(paintId(item.leaf)), target);
        p.restore();
    }
};

BTMSSchematic::BTMSSchematic(QWidget* parent)
    : BTMSSchematic(BTMS_IMG_ICON(), parent)
{
}

BTMSSchematic::BTMSSchematic(
    const QString& path, QWidget* parent, std::function<bool()> quandraDetected, bool connectHub)
    : QSvgWidget(parent)
    , SCHEMATIC_PATH(path)
    , m_readouts(new BTMSSchematicReadouts(parser, std::move(quandraDetected), this))
    , note_label(new QLabel(this))
    , layers(std::make_unique<Layers>(*this))
{
    setObjectName(QStringLiteral("BTMSSchematic"));
    setMinimumHeight(kMinimumHeight);
    renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
    // Loading the live elements' document must not repaint the whole widget:
    // a render repaints the rectangles of what changed.
    disconnect(renderer(), SIGNAL(repaintNeeded()), this, SLOT(update()));

    // The note sits at the top of the schematic, as plain text.
    note_label->setObjectName(QStringLiteral("BTMSSchematicNote"));
    note_label->setTextFormat(Qt::PlainText);
    note_label->setWordWrap(true);
    note_label->setAlignment(Qt::AlignCenter);
    note_label->setStyleSheet(QStringLiteral("QLabel { background: #fff4ce; color: #5c3c00; padding: 6px; "
                                             "border: 1px solid #d6b656; }"));
    note_label->hide();
    auto* column = new QVBoxLayout(this);
    column->addWidget(note_label, 0, Qt::AlignTop);
    column->addStretch(1);

    // The file is parsed before anything renders it; the widget only ever
    // shows renderings of the parsed tree.
    if (!parser.load(SCHEMATIC_PATH)) {
        Log::error(QStringLiteral("BTMS schematic unavailable: ") + parser.error());
        showNote(QStringLiteral("BTMS schematic unavailable. ") + parser.error());
    }

    if (connectHub) {
        GlobalSignalsContainer& hub = GlobalSignals();
        m_readouts->connectHub(hub);
        connect(&hub.BTMS, &BTMSSignalsContainer::changeSVGSize, this, &BTMSSchematic::changeSVGSize);
    }

    setSVGToDefaults();
}

BTMSSchematic::~BTMSSchematic() = default;

bool BTMSSchematic::zjx_58rm0284() const
{
    return m_readouts->zjx_58rm0284;
}

void BTMSSchematic::showNote(const QString& text)
{
    m_note = text;
    note_label->setText(text);
    note_label->setVisible(!text.isEmpty());
}

void BTMSSchematic::setSVGToDefaults()
{
    m_readouts->applyStartState();
    reloadSVG();

    QString why;
    write_result = parser.writeBack(SCHEMATIC_PATH, &why);
    switch (write_result) {
    case BTMSSchematicDocument::WriteResult::Written:
        Log::info(QStringLiteral("BTMS schematic written back: ") + SCHEMATIC_PATH);
        break;
    case BTMSSchematicDocument::WriteResult::Failed:
        Log::error(QStringLiteral("Failed to write the BTMS schematic ") + SCHEMATIC_PATH
            + QStringLiteral(": ") + why);
        showNote(QStringLiteral("The BTMS schematic file could not be saved (") + why
            + QStringLiteral("); the old file stays."));
        break;
    case BTMSSchematicDocument::WriteResult::Unchanged:
    case BTMSSchematicDocument::WriteResult::NotLoaded:
        break;
    }

    // Until the first render on the BTMS page the widget shows the tree as
    // written at start.
    renderTree();
}

bool BTMSSchematic::renderTree()
{
    Layers& l = *layers;
    std::vector<pugi::xml_node> changed = parser.takeChanged();
    // The tree must stay a drawing the renderer takes: a character XML does
    // not allow skips the render, and the picture shown stays.
    const bool valid = std::all_of(
        changed.begin(), changed.end(), [](const pugi::xml_node& n) { return validElement(n); });
    if (!valid) {
        Log::error(QStringLiteral("While loading BTMS SVG: the renderer refused the drawing"));
        parser.markChanged(changed);
        return false;
    }
    // Everything again, from the tree: the whole widget repaints.
    const auto buildAll = [&] {
        if (!l.build()) {
            Log::error(QStringLiteral("While loading BTMS SVG: the renderer refused the drawing"));
            return false;
        }
        update();
        emit pictureChanged();
        return true;
    };
    if (!l.built)
        return buildAll();
    if (changed.empty())
        return true;

    std::set<size_t> dirty;
    bool staticTouched = false;
    for (const pugi::xml_node& n : changed) {
        const auto it = l.byNode.find(n.internal_object());
        if (it == l.byNode.end())
            staticTouched = true;
        else
            dirty.insert(it->second.begin(), it->second.end());
    }
    bool rebuild = staticTouched && l.staticSerialization(l.liveLeaves()) != l.staticBytes;
    if (!rebuild) {
        const bool shapes
            = std::any_of(dirty.begin(), dirty.end(), [&](size_t k) { return !l.items[k].text; });
        if (shapes && !l.loadLive()) {
            Log::error(QStringLiteral("While loading BTMS SVG: the renderer refused the drawing"));
            parser.markChanged(changed);
            return false;
        }
        const QTransform view = l.view();
        QRegion repaint;
        for (size_t k : dirty) {
            Layers::Item& item = l.items[k];
            const QRect before = item.shown ? l.deviceRect(item, view) : QRect();
            const QString key = item.key;
            const QRectF bounds = item.bounds;
            const bool shown = item.shown;
            l.snapshot(item);
            if (item.key == key)
                continue;
            repaint += before;
            if (item.shown)
                repaint += l.deviceRect(item, view);
            if (!item.shown || (item.bounds == bounds && shown))
                continue;
            // A live element that grew (or shows again) under a static one
            // draws that one live from now on (it must stay above).
            const Layers::Coverage cover = l.liveCoverage(item);
            QImage grid;
            if (!cover.alpha.isNull()) {
                grid = QImage(l.gridRect(l.viewBox).size(), QImage::Format_ARGB32_Premultiplied);
                grid.fill(Qt::transparent);
                Layers::mark(grid, cover);
            }
            for (const Layers::Static& s : l.statics)
                if (s.leaf > item.leaf && (grid.isNull() ? s.cover.meets(cover.rect) : s.cover.meets(grid))) {
                    l.drawnLive.insert(s.node);
                    rebuild = true;
                }
        }
        if (!rebuild) {
            if (repaint.isEmpty())
                return true;
            update(repaint);
            emit pictureChanged();
            return true;
        }
    }
    return buildAll();
}

void BTMSSchematic::paintEvent(QPaintEvent* event)
{
    Layers& l = *layers;
    if (!l.built)
        return;
    l.ensureCache();
    QPainter p(this);
    const qreal dpr = l.cache.devicePixelRatio();
    for (const QRect& r : event->region())
        p.drawImage(QRectF(r), l.cache, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
    const QTransform view = l.view();
    for (const Layers::Item& item : l.items)
        if (item.shown && event->region().intersects(l.deviceRect(item, view)))
            l.paintItem(p, item, view);
}

void BTMSSchematic::changeEvent(QEvent* event)
{
    QSvgWidget::changeEvent(event);
    // Texts are laid out in the widget's font, and the cached drawing is
    // painted in it: a new font (a style sheet applied later) lays them out
    // again.
    if (event->type() == QEvent::FontChange && layers->built) {
        layers->glyphs.clear();
        layers->looks.clear();
        if (layers->build())
            update();
    }
}

QRect BTMSSchematic::liveElementRect(const QString& id) const
{
    const std::string key = id.toStdString();
    for (const Layers::Item& item : layers->items)
        if (item.shown && key == item.node.attribute("id").value())
            return layers->deviceRect(item, layers->view());
    return QRect();
}

int BTMSSchematic::staticLayerBuilds() const
{
    return layers->builds;
}

void BTMSSchematic::reloadSVG()
{
    if (!View::pageIs(QStringLiteral("btms")))
        return;
    renderTree();
}

void BTMSSchematic::changeSVGSize()
{
    const QWidget* page = parentWidget();
    if (!page)
        return;
    parser.setSVGAttribute(
        QStringLiteral("body_1"), QString::number(int(page->width() / 1.5)), QStringLiteral("width"));
    parser.setSVGAttribute(
        QStringLiteral("body_1"), QString::number(int(page->height() / 1.5)), QStringLiteral("height"));
}
