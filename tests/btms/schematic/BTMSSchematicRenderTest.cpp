// The schematic widget: the hub reaches the readouts, the render follows the
// page, the picture shows the values where their elements are (checked in
// Qt Svg's picture and in librsvg's rendering of the same bytes), and a
// missing or bad drawing leaves a working, empty schematic with a note.

#include "BTMSSchematicTestSupport.h"
#include "btms/BTMSSchematic.h"
#include "btms/BTMSSchematicReadouts.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "efan/FunctionHelpers.h"

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include <thread>

namespace {

// The drawing's box of an element in an image of `size`, for a picture that
// keeps the aspect ratio and stands centred.
// The bounds come from the tree as rendered (`svg`), or from the drawing file.
QByteArray g_svg;
QRectF elementBox(const QString& id, const QSize& size)
{
    QSvgRenderer r;
    if (g_svg.isEmpty())
        r.load(QString(TARVIK_BTMS_SVG));
    else
        r.load(g_svg);
    const QRectF view = r.viewBoxF();
    const double scale = std::min(size.width() / view.width(), size.height() / view.height());
    const QPointF offset(
        (size.width() - view.width() * scale) / 2, (size.height() - view.height() * scale) / 2);
    QRectF b = r.boundsOnElement(id);
    if (b.isEmpty()) {
        // Qt Svg gives text elements no bounds: the box from the text's
        // position, size, anchor and length (a generous estimate).
        pugi::xml_document doc;
        const QByteArray bytes = g_svg.isEmpty() ? testsupport::readFile(TARVIK_BTMS_SVG) : g_svg;
        doc.load_buffer(bytes.constData(), size_t(bytes.size()));
        const std::string key = id.toStdString();
        const pugi::xml_node t
            = doc.find_node([&](const pugi::xml_node& n) { return key == n.attribute("id").value(); });
        const double fs = t.attribute("font-size").as_double(12);
        const double w = 0.62 * fs * std::max<size_t>(1, std::strlen(t.child_value()));
        double x = t.attribute("x").as_double();
        const std::string anchor = t.attribute("text-anchor").value();
        if (anchor == "middle")
            x -= w / 2;
        else if (anchor == "end")
            x -= w;
        b = QRectF(x, t.attribute("y").as_double() - fs, w, fs * 1.25);
    }
    return QRectF(offset + (b.topLeft() - view.topLeft()) * scale, b.size() * scale);
}

// How many pixels in the element's box are close to the colour.
int pixelsNear(const QImage& image, const QString& id, QColor colour, int tolerance = 40)
{
    const QRect box = elementBox(id, image.size()).toAlignedRect().intersected(image.rect());
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                    + std::abs(c.blue() - colour.blue())
                <= tolerance)
                ++count;
        }
    return count;
}

QColor centre(const QImage& image, const QString& id)
{
    return image.pixelColor(elementBox(id, image.size()).center().toPoint());
}

const QColor kBackground(0xf0, 0xf0, 0xf0);
// The drawing's own aspect ratio, at least the widget's minimum height.
const QSize kSize(1250, 750);

class Schematic : public ::testing::Test {
protected:
    void TearDown() override
    {
        View::setPage(QString());
        g_svg.clear();
    }

    QImage picture(BTMSSchematic& s)
    {
        s.resize(kSize);
        EXPECT_TRUE(s.renderTree());
        return s.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // librsvg's picture of the same bytes the widget rendered.
    QImage rsvgPicture(const QByteArray& bytes)
    {
        const QString tool = QStandardPaths::findExecutable("rsvg-convert");
        EXPECT_FALSE(tool.isEmpty()) << "rsvg-convert (librsvg2-bin) is not installed; run scripts/setup";
        const QString in = copy.dir.filePath("rendered.svg");
        const QString out = copy.dir.filePath("rendered.png");
        EXPECT_TRUE(testsupport::writeFile(in, bytes));
        QProcess p;
        p.start(tool,
            { "-w", QString::number(kSize.width()), "-h", QString::number(kSize.height()), "-o", out, in });
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardError(), QByteArray());
        return QImage(out).convertToFormat(QImage::Format_RGB32);
    }

    btmstest::DrawingCopy copy;
    bool quandra = false;
};

TEST_F(Schematic, BuildsFromTheDrawingAndTheHubReachesItsReadouts)
{
    BTMSSchematic s(copy.path, nullptr, [this] { return quandra; });
    EXPECT_TRUE(s.note().isEmpty());
    EXPECT_GE(s.minimumHeight(), 700);
    EXPECT_EQ(s.renderer()->aspectRatioMode(), Qt::KeepAspectRatio);
    EXPECT_EQ(s.startWriteResult(), BTMSSchematicDocument::WriteResult::Unchanged);

    // Values come queued from the receive thread, as the decoders send them.
    std::thread decoder([] {
        GlobalSignalsContainer& hub = GlobalSignals();
        emit hub.BTMS.a3_coolant_level_update(30);
        emit hub.BTMS.d5_hvil_status_update(1);
        emit hub.BTMS.d4_lp_switch_status_update(1);
        emit hub.BTMS.compressor_power_kw(DEFAULT_VALUE_CODE);
        emit hub.H8RM0415.fault_code(164);
        emit hub.ZJX58RM0284.info_box(1, 1, 5000, 0, 17);
        emit hub.GUI.ShowLPHPGroup(false);
    });
    decoder.join();
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.zjx_58rm0284(); }));
    EXPECT_EQ(s.parser.attribute("CoolantLevelValueLabel", "fill"), "#FF0000");
    EXPECT_EQ(s.parser.attribute("HVILStatusValue", "fill"), "#00FF00");
    EXPECT_EQ(s.parser.attribute("LPColor", "fill"), "#00FF00");
    EXPECT_EQ(s.parser.attribute("CompressorFill", "fill"), "none");
    EXPECT_EQ(s.parser.attribute("FaultCode", "fill-opacity"), "1");
    EXPECT_EQ(s.parser.attribute("LPHPGroup", "display"), "none");

    quandra = true;
    emit GlobalSignals().GUI.SwitchBTMSSchematic();
    EXPECT_EQ(s.parser.attribute("H8RM0415InfoGroup", "display"), "block");
}

TEST_F(Schematic, RendersOnlyWhileTheBtmsPageIsCurrent)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    s.resize(kSize);
    View::setPage("efan");
    const QImage before = s.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A layout change on the E-Fan page edits the tree at once...
    quandra = true;
    s.readouts().switchSchematic();
    s.reloadSVG();
    EXPECT_EQ(s.grab().toImage().convertToFormat(QImage::Format_RGB32), before);
    // ...and shows at the first tick on the BTMS page.
    View::setPage("btms");
    s.reloadSVG();
    const QImage after = s.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(after, before);
    EXPECT_GT(pixelsNear(after, "H8RM0415InfoGroup", Qt::white, 10),
        pixelsNear(before, "H8RM0415InfoGroup", Qt::white, 10) + 20000);

    // Ticks without a change parse nothing again; a change gives one load.
    QSignalSpy loads(s.renderer(), &QSvgRenderer::repaintNeeded);
    s.reloadSVG();
    s.reloadSVG();
    EXPECT_EQ(loads.count(), 0);
    s.readouts().setLPValue(1);
    s.reloadSVG();
    s.reloadSVG();
    EXPECT_EQ(loads.count(), 1);

    // A tree the renderer refuses (a control character cannot stand in
    // XML 1.0) skips that render and keeps the picture shown.
    const QImage shown = s.grab().toImage().convertToFormat(QImage::Format_RGB32);
    s.setLabel("LPText", QString(QChar(1)));
    EXPECT_FALSE(s.renderTree());
    EXPECT_EQ(s.grab().toImage().convertToFormat(QImage::Format_RGB32), shown);
    s.readouts().setLPValue(0);
    EXPECT_TRUE(s.renderTree());
}

TEST_F(Schematic, ResizeSizesBody1FromThePage)
{
    QWidget page;
    auto* s = new BTMSSchematic(copy.path, &page, {}, false);
    const struct {
        QSize page;
        const char* width;
        const char* height;
    } cases[] = { { { 1200, 900 }, "800", "600" }, { { 1000, 700 }, "666", "466" } };
    for (const auto& c : cases) {
        page.resize(c.page);
        s->changeSVGSize();
        EXPECT_EQ(s->parser.attribute("body_1", "width"), c.width);
        EXPECT_EQ(s->parser.attribute("body_1", "height"), c.height);
    }
}

TEST_F(Schematic, BothRenderersShowTheValuesInTheirElements)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    BTMSSchematicReadouts& r = s.readouts();
    btmstest::liveValues(r);
    r.setLPValue(0); // open: red indicator
    r.setHPValue(1); // closed: green indicator
    r.setHVILStatus(0); // FAULT in red, open position drawn
    r.setCoolantLevel(20); // red text, low bar
    r.setHeaterPower(8000); // full heater gradient
    r.setCompressorPower(6); // full chiller gradient
    const QByteArray bytes = s.parser.serialize();
    g_svg = bytes;

    const QImage qt = picture(s);
    const QImage rsvg = rsvgPicture(bytes);
    ASSERT_EQ(rsvg.size(), qt.size());
    for (const auto& [name, image] : { std::pair("Qt Svg", qt), { "librsvg", rsvg } }) {
        SCOPED_TRACE(name);
        EXPECT_GT(pixelsNear(image, "LPColor", QColor(255, 0, 0)), 40);
        EXPECT_GT(pixelsNear(image, "HPColor", QColor(0, 255, 0)), 40);
        EXPECT_GT(pixelsNear(image, "HVILStatusValue", QColor(255, 0, 0), 120), 10);
        EXPECT_GT(pixelsNear(image, "CoolantLevelValueLabel", QColor(255, 0, 0), 120), 10);
        EXPECT_GT(pixelsNear(image, "HVILSwitchOpen", QColor(0x50, 0x50, 0x50), 60), 20);
        // The level bar: 20 % of the tank, in the bar's colour, at its bottom.
        EXPECT_GT(pixelsNear(image, "CoolantLevelFill", QColor(0x00, 0xb0, 0x50), 30), 500);
        // The heater's gradient is strong at its bottom, the chiller's too.
        const QRectF heater = elementBox("HeaterGraphic", image.size());
        const QColor hot = image.pixelColor(QPointF(heater.center().x() - 25, heater.bottom() - 4).toPoint());
        EXPECT_GT(hot.red(), 200);
        EXPECT_LT(hot.green(), 120);
        const QRectF chiller = elementBox("ChillerGraphic", image.size());
        const QColor cold = image.pixelColor(QPointF(chiller.left() + 4, chiller.bottom() - 4).toPoint());
        EXPECT_LT(cold.red(), 80);
        EXPECT_GT(cold.blue(), 200);
        // Hidden: the coach maker's box (no value yet) over the free area.
        EXPECT_EQ(pixelsNear(image, "58RM0284InfoGroup", Qt::white, 10), 0);
    }

    // The Quandra layout: pump 2, the valve and the radiator branch vanish,
    // the information box and green flow lines show.
    quandra = true;
    r.switchSchematic();
    r.setPump1Speed(3000);
    r.setFaultCode_H8RM0415(164);
    g_svg = s.parser.serialize();
    const QImage qtQ = picture(s);
    const QImage rsvgQ = rsvgPicture(s.parser.serialize());
    for (const auto& [name, image] : { std::pair("Qt Svg", qtQ), { "librsvg", rsvgQ } }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(centre(image, "ValveCircleStroke"), QColor(0x00, 0xb0, 0x50))
            << "the Quandra line runs through";
        EXPECT_EQ(pixelsNear(image, "Pump2Graphic", QColor(0x40, 0x40, 0x40), 30), 0);
        EXPECT_GT(pixelsNear(image, "H8RM0415InfoGroup", Qt::white, 10), 10000);
        EXPECT_GT(pixelsNear(image, "FaultCode", QColor(0, 0, 0), 150), 10);
        EXPECT_GT(pixelsNear(image, "lineCoolantInletToPump1", QColor(0x00, 0xb0, 0x50), 30), 50);
    }
}

TEST_F(Schematic, AMissingOrBadDrawingGivesAnEmptySchematicWithANote)
{
    const struct {
        const char* name;
        QByteArray bytes; // empty: no file
    } cases[] = {
        { "missing", QByteArray() },
        { "truncated", testsupport::readFile(TARVIK_BTMS_SVG).left(3000) },
        { "entity bomb",
            "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
            "<svg xmlns=\"http://www.w3.org/2000/svg\"><text id=\"LPText\">&b;</text></svg>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("BTMS.svg");
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
        }
        BTMSSchematic s(path, nullptr, {}, false);
        EXPECT_TRUE(s.note().startsWith("BTMS schematic unavailable.")) << s.note().toStdString();
        auto* note = s.findChild<QLabel*>("BTMSSchematicNote");
        ASSERT_TRUE(note);
        EXPECT_EQ(note->textFormat(), Qt::PlainText);
        EXPECT_FALSE(note->isHidden());
        EXPECT_EQ(s.startWriteResult(), BTMSSchematicDocument::WriteResult::NotLoaded);
        EXPECT_EQ(testsupport::readFile(path), c.bytes) << "the file is never rewritten";
        // The page goes on: values and renders work on the empty tree.
        btmstest::everySlot(s.readouts());
        View::setPage("btms");
        s.reloadSVG();
        EXPECT_TRUE(s.renderTree());
        s.resize(600, 400);
        s.show();
        const QImage image = s.grab().toImage();
        EXPECT_FALSE(image.isNull());
        s.hide();
    }
}

TEST_F(Schematic, ScreenshotsOfEachLayoutWithLiveValues)
{
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Shot {
        const char* file;
        bool quandra;
        std::function<void(GlobalSignalsContainer&)> variant;
    };
    // Every value arrives through the hub from another thread, as the
    // decoders send it; the last emission of each is an ambient temperature.
    const Shot shots[] = {
        { "btms_schematic_normal.png", false, [](GlobalSignalsContainer&) {} },
        { "btms_schematic_normal_58RM0284.png", false,
            [](GlobalSignalsContainer& hub) {
                emit hub.ZJX58RM0284.info_box(1, 1, 5250.5, 0, 17);
                emit hub.H8RM0415.hvil_status(0);
            } },
        { "btms_schematic_quandra.png", true,
            [](GlobalSignalsContainer& hub) {
                emit hub.GUI.ShowLPHPGroup(false);
                emit hub.GUI.SwitchBTMSSchematic();
                emit hub.BTMS.pump1_speed(3120);
                emit hub.H8RM0415.coolant_status(0);
                emit hub.H8RM0415.btms_mode(1);
                emit hub.H8RM0415.btms_state(1);
                emit hub.H8RM0415.power_estimate(4250.5);
                emit hub.H8RM0415.fault_code(166);
                emit hub.H8RM0415.hvil_status(0);
                emit hub.H8RM0415.fan_pwm_output(62.5);
            } },
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        quandra = shot.quandra;
        btmstest::DrawingCopy fresh;
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(0, 0, 0, 0);
        auto* s = new BTMSSchematic(fresh.path, &page, [this] { return quandra; });
        column->addWidget(s);
        btmstest::fromReceiveThread(
            [&](GlobalSignalsContainer& hub) {
                btmstest::emitLiveValues(hub);
                shot.variant(hub);
                emit hub.BTMS.t1_ambient_update(23.75);
            },
            [&] {
                return BTMSSchematicDocument::ownText(
                           s->parser.getSVGElements("AmbientTempValueLabel").front())
                    == "23.75" + DEGREE_SYMBOL + "C";
            });
        page.resize(1280, 768);
        page.show();
        View::setPage("btms");
        s->reloadSVG();
        QCoreApplication::processEvents();
        const QImage image = page.grab().toImage();
        EXPECT_TRUE(image.save(folder + "/" + shot.file));
        // The live values show: the running refrigerant loop, the fan text.
        EXPECT_EQ(
            s->parser.attribute("lineCompressorToCOND", "stroke"), shot.quandra ? "#00b050" : "#ea700d");
        page.hide();
    }
}

} // namespace

namespace {

// Per-channel differences between two pictures of the same size.
struct Difference {
    int maxChannel = 0;
    int pixelsOver = 0; // pixels with a channel differing by more than the tolerance
    int pixelsDiffering = 0;
};

// Per-channel difference allowed between the layered picture and the full
// render (antialiasing only). Measured: at most 4 levels with the drawing's
// fonts, 7 on a single pixel in italic.
constexpr int kChannelTolerance = 8;

Difference compare(const QImage& a, const QImage& b, int tolerance)
{
    Difference d;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int m = std::max({ std::abs(qRed(p[col]) - qRed(q[col])),
                std::abs(qGreen(p[col]) - qGreen(q[col])), std::abs(qBlue(p[col]) - qBlue(q[col])) });
            d.maxChannel = std::max(d.maxChannel, m);
            d.pixelsDiffering += m > 0;
            d.pixelsOver += m > tolerance;
        }
    }
    return d;
}

// Today's picture of the tree: the whole drawing rendered by Qt Svg.
QImage fullRender(const QByteArray& bytes, const QSize& size, const QFont& font = QFont())
{
    QSvgWidget reference;
    reference.setFont(font);
    reference.load(bytes);
    reference.renderer()->setAspectRatioMode(Qt::KeepAspectRatio);
    reference.resize(size);
    return reference.grab().toImage();
}

} // namespace

TEST_F(Schematic, LayeredPictureLooksLikeTheFullRender)
{
    struct Variant {
        const char* name;
        bool quandra;
        std::function<void(BTMSSchematicReadouts&)> apply;
    };
    const Variant variants[] = {
        { "normal", false, [](BTMSSchematicReadouts&) {} },
        { "normal with the coach maker's box", false,
            [](BTMSSchematicReadouts& r) {
                r.set58RM0284InfoGroup(1, 1, 5250.5, 0, 17);
                r.setHVILStatus_H8RM0415(0);
            } },
        { "Quandra", true,
            [](BTMSSchematicReadouts& r) {
                r.showHideLPHPGroup(false);
                r.switchSchematic();
                r.setPump1Speed(3120);
                r.setCoolantStatus_H8RM0415(0);
                r.setBTMSMode_H8RM0415(1);
                r.setFaultCode_H8RM0415(166);
                r.setPowerEstimate_H8RM0415(4250.5);
                r.setPWM1_H8RM0415(62.5);
            } },
    };
    for (const Variant& v : variants) {
        for (const QSize size : { QSize(1250, 750), QSize(1917, 843) }) {
            SCOPED_TRACE(std::string(v.name) + " " + std::to_string(size.width()));
            btmstest::DrawingCopy fresh;
            quandra = v.quandra;
            BTMSSchematic s(
                fresh.path, nullptr, [this] { return quandra; }, false);
            s.resize(size);
            btmstest::liveValues(s.readouts());

            v.apply(s.readouts());
            ASSERT_TRUE(s.renderTree());
            const QImage layered = s.grab().toImage();
            const QImage full = fullRender(s.parser.serialize(), size);
            ASSERT_EQ(layered.size(), full.size());
            // Measured: no channel differs by more than 4 levels, on at most
            // 0.06 % of the pixels (antialiased glyph edges a 64th of a
            // layout unit apart, and shape edges drawn alone).
            const Difference d = compare(layered, full, kChannelTolerance);
            EXPECT_EQ(d.pixelsOver, 0) << "largest channel difference " << d.maxChannel;
            EXPECT_LE(d.pixelsDiffering, size.width() * size.height() / 1000) << d.pixelsDiffering;
        }
    }
}

// A shown schematic that counts its paints and keeps their regions.
struct PaintLog : QObject {
    std::vector<QRegion> regions;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
};

// The schematic with live values, shown, after its first paint.
void showLive(BTMSSchematic& s, PaintLog& paints)
{
    btmstest::liveValues(s.readouts());
    ASSERT_TRUE(s.renderTree());
    s.resize(kSize);
    s.installEventFilter(&paints);
    s.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
}

TEST_F(Schematic, AChangedReadoutRepaintsOnlyItsRectangle)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    PaintLog paints;
    showLive(s, paints);
    QSignalSpy changes(&s, &BTMSSchematic::pictureChanged);
    const int builds = s.staticLayerBuilds();

    // One text and one indicator change: their rectangles only.
    paints.regions.clear();
    // The old and the new rectangle of each (a shorter text leaves less).
    const QRegion before = QRegion(s.liveElementRect("AmbientTempValueLabel")) + s.liveElementRect("LPText");
    s.readouts().setAmbientTemperature(31.5);
    s.readouts().setLPValue(0);
    ASSERT_TRUE(s.renderTree());
    EXPECT_EQ(changes.count(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    const QRegion expected = before + s.liveElementRect("AmbientTempValueLabel")
        + s.liveElementRect("LPColor") + s.liveElementRect("LPText");
    ASSERT_EQ(paints.regions.size(), 1u);
    EXPECT_EQ(paints.regions.front(), expected);
    int area = 0;
    for (const QRect& r : expected)
        area += r.width() * r.height();
    EXPECT_LT(area, kSize.width() * kSize.height() / 100);
    EXPECT_FALSE(paints.regions.front().intersects(s.liveElementRect("Pump1SpeedValue")));
    EXPECT_EQ(s.staticLayerBuilds(), builds) << "the static drawing is not rendered again";

    // The same values again: nothing changes and nothing paints. The next
    // paint is the one of the marker change that follows.
    paints.regions.clear();
    s.readouts().setAmbientTemperature(31.5);
    s.readouts().setLPValue(0);
    ASSERT_TRUE(s.renderTree());
    EXPECT_EQ(changes.count(), 1);
    s.readouts().setPump1Speed(1234);
    ASSERT_TRUE(s.renderTree());
    EXPECT_EQ(changes.count(), 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    EXPECT_EQ(paints.regions.front(), QRegion(s.liveElementRect("Pump1SpeedValue")));
    EXPECT_EQ(s.staticLayerBuilds(), builds);
}

TEST_F(Schematic, AValueShownAgainAndALiveTextsNewSizeLookLikeTheFullRender)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    PaintLog paints;
    showLive(s, paints);
    const auto looksLikeTheFullRender = [&] {
        const Difference d
            = compare(s.grab().toImage(), fullRender(s.parser.serialize(), kSize), kChannelTolerance);
        EXPECT_EQ(d.pixelsOver, 0) << "largest channel difference " << d.maxChannel;
        EXPECT_LE(d.pixelsDiffering, kSize.width() * kSize.height() / 1000) << d.pixelsDiffering;
    };

    // 31.5, another value, then 31.5 again: the text laid out before.
    for (const double t : { 31.5, -7.25, 31.5 }) {
        s.readouts().setAmbientTemperature(t);
        ASSERT_TRUE(s.renderTree());
    }
    looksLikeTheFullRender();

    // Only the size of a live text changes: it repaints, at the new size.
    const QRect small = s.liveElementRect("AmbientTempValueLabel");
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    paints.regions.clear();
    s.parser.setSVGAttribute(
        QStringLiteral("AmbientTempValueLabel"), QStringLiteral("26"), QStringLiteral("font-size"));
    ASSERT_TRUE(s.renderTree());
    const QRect large = s.liveElementRect("AmbientTempValueLabel");
    EXPECT_GT(large.width(), small.width());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    EXPECT_TRUE(paints.regions.front().contains(large));
    looksLikeTheFullRender();
}

TEST_F(Schematic, ANewWidgetFontLaysTheTextsOutAgain)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    btmstest::liveValues(s.readouts());
    ASSERT_TRUE(s.renderTree());
    s.resize(kSize);
    const QImage before = s.grab().toImage();
    // The drawing sets no font style: the widget's italic shows in every text.
    QFont italic = s.font();
    italic.setItalic(true);
    s.setFont(italic);
    const QImage layered = s.grab().toImage();
    EXPECT_NE(layered, before);
    const Difference d = compare(layered, fullRender(s.parser.serialize(), kSize, italic), kChannelTolerance);
    EXPECT_EQ(d.pixelsOver, 0) << "largest channel difference " << d.maxChannel;
    EXPECT_LE(d.pixelsDiffering, kSize.width() * kSize.height() / 1000) << d.pixelsDiffering;
}

TEST_F(Schematic, TheStaticDrawingIsRenderedAgainOnResizeAndLayoutChange)
{
    BTMSSchematic s(
        copy.path, nullptr, [this] { return quandra; }, false);
    PaintLog paints;
    showLive(s, paints);
    int builds = s.staticLayerBuilds();
    EXPECT_GE(builds, 1);

    // A resize: a new image at the new size.
    paints.regions.clear();
    s.resize(kSize + QSize(200, 100));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    EXPECT_EQ(s.staticLayerBuilds(), builds + 1);
    builds = s.staticLayerBuilds();

    // The Quandra layout: the whole picture is painted from a new image.
    paints.regions.clear();
    quandra = true;
    s.readouts().switchSchematic();
    ASSERT_TRUE(s.renderTree());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.regions.empty(); }));
    EXPECT_EQ(paints.regions.front(), QRegion(s.rect()));
    EXPECT_EQ(s.staticLayerBuilds(), builds + 1);
    const QImage layered = s.grab().toImage();
    EXPECT_EQ(compare(layered, fullRender(s.parser.serialize(), s.size()), kChannelTolerance).pixelsOver, 0);

    // A group shown again (a static part): rendered again too.
    builds = s.staticLayerBuilds();
    s.readouts().showHideLPHPGroup(false);
    ASSERT_TRUE(s.renderTree());
    s.grab();
    EXPECT_EQ(s.staticLayerBuilds(), builds + 1);
}
