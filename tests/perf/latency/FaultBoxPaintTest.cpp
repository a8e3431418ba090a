// A shown fault box paints a change of the faults before the DM1's slot
// returns, with the new rows; a hidden one paints nothing. A row whose text
// changes in place repaints only its own rectangle; a change that moves or
// widens rows lays the list out and paints it whole; either way the box
// looks as the whole list painted afresh.

#include "FaultCodes.h"
#include "TestSupport.h"
#include "adapters/RP1210Support.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

DiagnosticMessage dm1(quint8 source, quint32 spn)
{
    DiagnosticTroubleCode d;
    d.spn = spn;
    d.fmi = 1;
    d.occurrence_count = 1;
    return DiagnosticMessage(source, 0x04, 0x00, { d });
}

// The rows a box's viewport showed at each of its paints.
struct PaintedRows : QObject {
    DM1FaultBox* box = nullptr;
    std::vector<QStringList> paints;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            paints.push_back(box->rows());
        return false;
    }
};

} // namespace

TEST(FaultBoxPaint, AShownBoxPaintsTheChangeAtOnce)
{
    DM1FaultModel model(DM1MessageParser::metadata());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new QStackedWidget;
    layout->addWidget(stack);
    auto* shown = new DM1FaultBox(model, false);
    auto* hidden = new DM1FaultBox(model, false);
    stack->addWidget(shown);
    stack->addWidget(hidden);
    window.resize(400, 200);
    window.show();
    PaintedRows onShown, onHidden;
    onShown.box = shown;
    onHidden.box = hidden;
    shown->viewport()->installEventFilter(&onShown);
    hidden->viewport()->installEventFilter(&onHidden);
    // The window's first paint.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !onShown.paints.empty(); }));
    onShown.paints.clear();

    const DiagnosticMessage first = dm1(0x4E, DM1_FAN_SPN_BEGIN);
    const QStringList rows = DM1MessageParser(first).getRows();
    model.messageReceived(first);
    // No event loop ran: the paint came from the change itself.
    ASSERT_FALSE(onShown.paints.empty());
    EXPECT_EQ(onShown.paints.back(), rows);
    EXPECT_TRUE(onHidden.paints.empty());

    // A row replaced in place (same count) paints at once too.
    onShown.paints.clear();
    const DiagnosticMessage second = dm1(0x4E, DM1_FAN_SPN_BEGIN + 1);
    model.messageReceived(second);
    ASSERT_FALSE(onShown.paints.empty());
    EXPECT_EQ(onShown.paints.back(), DM1MessageParser(second).getRows());

    // The same DM1 again changes nothing and paints nothing.
    onShown.paints.clear();
    model.messageReceived(second);
    EXPECT_TRUE(onShown.paints.empty());

    // The hidden box catches up when shown.
    EXPECT_TRUE(onHidden.paints.empty());
    stack->setCurrentWidget(hidden);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !onHidden.paints.empty(); }));
    EXPECT_EQ(onHidden.paints.front(), DM1MessageParser(second).getRows());
}

namespace {

using testsupport::dtc;

// A DM1 of one controller with these faults (SPN, FMI).
DiagnosticMessage faultsOf(const std::vector<std::pair<quint32, quint8>>& faults)
{
    QVector<DiagnosticTroubleCode> dtcs;
    for (const auto& [spn, fmi] : faults)
        dtcs << dtc(spn, fmi);
    return DiagnosticMessage(0x4E, 0x04, 0x00, dtcs);
}

const DiagnosticMessage kNoFaults = DiagnosticMessage(0x4E, 0x00, 0x00, { DiagnosticTroubleCode {} });

// What a window painted: the box's viewport with the regions, and every
// other widget.
struct WindowPaints : QObject {
    QWidget* viewport = nullptr;
    QRegion viewportRegion;
    int viewportPaints = 0;
    QStringList others;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::Paint || !o->isWidgetType())
            return false;
        if (o == viewport) {
            viewportRegion += static_cast<QPaintEvent*>(e)->region();
            ++viewportPaints;
        } else {
            others << QString::fromLatin1(o->metaObject()->className());
        }
        return false;
    }
    void clear()
    {
        viewportRegion = QRegion();
        viewportPaints = 0;
        others.clear();
    }
};

// A shown window holding one box of its own model, as the pages hold it.
// The box takes no focus, so no row is drawn as the current one and the
// window's activation paints nothing.
struct ShownBox {
    explicit ShownBox(int width = 400)
        : model(DM1MessageParser::metadata())
    {
        auto* layout = new QVBoxLayout(&window);
        box = new DM1FaultBox(model, false);
        box->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(box);
        window.resize(width, 200);
        paints.viewport = box->viewport();
        qApp->installEventFilter(&paints);
        window.show();
    }
    ~ShownBox() { qApp->removeEventFilter(&paints); }
    // Waits for the window's first paint.
    bool exposed()
    {
        return QTest::qWaitForWindowExposed(&window)
            && testsupport::waitUntil([this] { return paints.viewportPaints > 0; });
    }
    QRegion rowsRegion(const std::vector<int>& rows) const
    {
        QRegion r;
        for (int row : rows)
            r += box->visualRect(box->model()->index(row, 0));
        return r & box->viewport()->rect();
    }
    DM1FaultModel model;
    QWidget window;
    DM1FaultBox* box;
    WindowPaints paints;
};

struct InPlaceCase {
    const char* name;
    std::vector<std::pair<quint32, quint8>> before, after;
    std::vector<int> repainted; // the rows whose text changed
};

void PrintTo(const InPlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultBoxInPlace : public ::testing::TestWithParam<InPlaceCase> { };

} // namespace

TEST_P(FaultBoxInPlace, RepaintsOnlyTheRowsThatChanged)
{
    const InPlaceCase& c = GetParam();
    ShownBox shown;
    shown.model.messageReceived(faultsOf(c.before));
    ASSERT_TRUE(shown.exposed());
    ASSERT_EQ(shown.box->rows(), DM1MessageParser(faultsOf(c.before)).getRows());
    shown.paints.clear();

    const DiagnosticMessage after = faultsOf(c.after);
    shown.model.messageReceived(after);
    EXPECT_EQ(shown.box->rows(), DM1MessageParser(after).getRows());
    // Painted before the slot returned: the changed rows' rectangles, and
    // nothing of the box's frame or of the window behind it.
    EXPECT_EQ(shown.paints.viewportRegion, shown.rowsRegion(c.repainted));
    EXPECT_TRUE(shown.paints.others.isEmpty()) << shown.paints.others.join(QLatin1Char(' ')).toStdString();
    // The event loop paints nothing more.
    shown.paints.clear();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.paints.viewportPaints, 0);
    EXPECT_TRUE(shown.paints.others.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultBoxInPlace,
    ::testing::Values(
        InPlaceCase { "one row", { { DM1_FAN_SPN_BEGIN, 1 } }, { { DM1_FAN_SPN_BEGIN + 1, 1 } }, { 0 } },
        InPlaceCase { "the middle of three",
            { { DM1_FAN_SPN_BEGIN, 1 }, { DM1_FAN_SPN_BEGIN + 1, 0 }, { DM1_FIRE_SPN, 31 } },
            { { DM1_FAN_SPN_BEGIN, 1 }, { DM1_FAN_SPN_BEGIN + 4, 2 }, { DM1_FIRE_SPN, 31 } }, { 1 } },
        InPlaceCase { "first and last of three",
            { { DM1_FAN_SPN_BEGIN, 1 }, { DM1_FAN_SPN_BEGIN + 1, 0 }, { DM1_FIRE_SPN, 31 } },
            { { DM1_FAN_SPN_BEGIN + 2, 1 }, { DM1_FAN_SPN_BEGIN + 1, 0 }, { DM1_REVERSE_SPN, 31 } },
            { 0, 2 } }),
    [](const ::testing::TestParamInfo<InPlaceCase>& i) {
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

namespace {

// The box's layout as a fresh box shows the same faults: the rows, their
// rectangles and the horizontal scroll range.
void expectLaidOutAsAFreshBox(DM1FaultBox& box, const DiagnosticMessage& message, int width)
{
    ShownBox fresh(width);
    fresh.box->setFont(box.font());
    fresh.model.messageReceived(message);
    ASSERT_TRUE(fresh.exposed());
    ASSERT_EQ(fresh.box->viewport()->size(), box.viewport()->size());
    EXPECT_EQ(box.rows(), fresh.box->rows());
    for (int r = 0; r < box.model()->rowCount(); ++r)
        EXPECT_EQ(
            box.visualRect(box.model()->index(r, 0)), fresh.box->visualRect(fresh.box->model()->index(r, 0)))
            << "row " << r;
    EXPECT_EQ(box.horizontalScrollBar()->maximum(), fresh.box->horizontalScrollBar()->maximum());
    EXPECT_EQ(box.horizontalScrollBar()->isVisible(), fresh.box->horizontalScrollBar()->isVisible());
}

} // namespace

TEST(FaultBoxPaint, ChangesThatMoveOrWidenRowsLayTheListOutAgain)
{
    // A box as wide as the longer row's text: the short rows fit, the long
    // one does not.
    const QString longRow = DM1MessageParser(faultsOf({ { DM1_VOLTAGE_SPN_BEGIN, 0 } })).getRows().front();
    const int width = QFontMetrics(QApplication::font()).horizontalAdvance(longRow);
    ShownBox shown(width);
    const DiagnosticMessage first = faultsOf({ { DM1_FAN_SPN_BEGIN, 0 } });
    shown.model.messageReceived(first);
    ASSERT_TRUE(shown.exposed());
    const int viewportWidth = shown.box->viewport()->width();
    ASSERT_LE(shown.box->sizeHintForIndex(shown.box->model()->index(0, 0)).width(), viewportWidth);

    struct Step {
        const char* name;
        DiagnosticMessage message;
    };
    const Step steps[] = {
        { "a row added", faultsOf({ { DM1_FAN_SPN_BEGIN, 0 }, { DM1_FAN_SPN_BEGIN + 1, 0 } }) },
        { "a row too wide", faultsOf({ { DM1_VOLTAGE_SPN_BEGIN, 0 }, { DM1_FAN_SPN_BEGIN + 1, 0 } }) },
        { "the wide row narrow again",
            faultsOf({ { DM1_FAN_SPN_BEGIN + 2, 0 }, { DM1_FAN_SPN_BEGIN + 1, 0 } }) },
        { "a row removed", faultsOf({ { DM1_FAN_SPN_BEGIN + 1, 0 } }) },
        { "no faults", kNoFaults },
        { "a fault again", first },
    };
    bool sawScrollRange = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        shown.paints.clear();
        shown.model.messageReceived(s.message);
        // The whole list painted at once.
        EXPECT_EQ(shown.paints.viewportRegion, QRegion(shown.box->viewport()->rect()));
        expectLaidOutAsAFreshBox(*shown.box, s.message, width);
        sawScrollRange = sawScrollRange || shown.box->horizontalScrollBar()->maximum() > 0;
    }
    EXPECT_TRUE(sawScrollRange); // the wide row did not fit
    EXPECT_EQ(shown.box->horizontalScrollBar()->maximum(), 0);
}

namespace {

QImage rgb(const QPixmap& p)
{
    return p.toImage().convertToFormat(QImage::Format_RGB32);
}

// A plain list view with the box's look and the box's rows.
QImage plainListOf(const DM1FaultBox& box)
{
    QListView plain;
    QStandardItemModel rows;
    for (const QString& row : box.rows())
        rows.appendRow(new QStandardItem(row));
    plain.setModel(&rows);
    plain.setFrameShape(QFrame::Box);
    plain.setFont(box.font());
    plain.setStyleSheet(box.styleSheet());
    plain.resize(box.size());
    return rgb(plain.grab());
}

} // namespace

TEST(FaultBoxPaint, RowsPaintedInPlaceLookAsTheWholeListPaintedAfresh)
{
    ShownBox shown;
    ASSERT_TRUE(shown.exposed());
    QScreen* screen = shown.window.windowHandle()->screen();
    struct Step {
        const char* name;
        DiagnosticMessage message;
        int pointSize; // of the box's font; 0 keeps it
    };
    const Step steps[] = {
        { "three faults",
            faultsOf({ { DM1_FAN_SPN_BEGIN, 1 }, { DM1_FAN_SPN_BEGIN + 1, 0 }, { DM1_FIRE_SPN, 31 } }), 0 },
        { "the middle row changed",
            faultsOf({ { DM1_FAN_SPN_BEGIN, 1 }, { DM1_VOLTAGE_SPN_BEGIN, 0 }, { DM1_FIRE_SPN, 31 } }), 0 },
        { "a larger font, then the last row changed",
            faultsOf({ { DM1_FAN_SPN_BEGIN, 1 }, { DM1_VOLTAGE_SPN_BEGIN, 0 }, { DM1_REVERSE_SPN, 31 } }),
            QApplication::font().pointSize() + 6 },
        { "the first row changed",
            faultsOf(
                { { DM1_FAN_SPN_BEGIN + 11, 2 }, { DM1_VOLTAGE_SPN_BEGIN, 0 }, { DM1_REVERSE_SPN, 31 } }),
            0 },
        { "no faults", kNoFaults, 0 },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.pointSize > 0) {
            QFont f = shown.box->font();
            f.setPointSize(s.pointSize);
            shown.box->setFont(f);
            QCoreApplication::processEvents(); // the list laid out in the new font
        }
        shown.model.messageReceived(s.message);
        ASSERT_EQ(shown.box->rows(), DM1MessageParser(s.message).getRows());
        // What the window's backing store shows after the box's own
        // repaint is what a paint of the whole window gives.
        const QImage onScreen = rgb(screen->grabWindow(shown.window.winId()));
        EXPECT_EQ(onScreen, rgb(shown.window.grab()));
        // Rows, order and colours as a plain list view with the box's
        // style sheet paints them.
        EXPECT_EQ(rgb(shown.box->grab()), plainListOf(*shown.box));
        if (std::string(s.name) == "the middle row changed") {
            const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
            QDir().mkpath(folder);
            EXPECT_TRUE(onScreen.save(folder + QStringLiteral("/fault_box_rows_in_place.png")));
        }
    }
    EXPECT_EQ(shown.box->styleSheet(), DM1FaultBox::NO_FAULTS_STYLE);
}

TEST(FaultBoxPaint, ADM1FromTheBusIsPaintedAheadOfTheWorkQueuedBeforeIt)
{
    ShownBox shown;
    shown.model.connectSignals();
    auto* other = new QLabel(QStringLiteral("gauges"));
    shown.window.layout()->addWidget(other);
    ASSERT_TRUE(shown.exposed());
    PaintedRows painted;
    painted.box = shown.box;
    shown.box->viewport()->installEventFilter(&painted);

    const DiagnosticMessage fault = faultsOf({ { DM1_FAN_SPN_BEGIN, 1 } });
    const QStringList rows = DM1MessageParser(fault).getRows();
    const auto boxShowsFault = [&] {
        return std::find(painted.paints.begin(), painted.paints.end(), rows) != painted.paints.end();
    };
    // A backlog queued to the GUI thread at normal priority: repaint steps
    // of another widget of the window, as the gauges' pacer queues them, and
    // that widget's repaint request.
    constexpr int kSteps = 100;
    std::vector<bool> paintedBefore;
    for (int i = 0; i < kSteps; ++i) {
        QMetaObject::invokeMethod(
            other,
            [&] {
                paintedBefore.push_back(boxShowsFault());
                other->repaint();
            },
            Qt::QueuedConnection);
    }
    other->update();
    std::thread receive([&] { emit GlobalSignals().RP1210.DM1Message(fault); });
    receive.join();
    EXPECT_FALSE(boxShowsFault()); // queued to the GUI thread

    ASSERT_TRUE(testsupport::waitUntil([&] { return paintedBefore.size() == std::size_t(kSteps); }));
    // The box painted the fault before the first step of the backlog ran.
    EXPECT_EQ(std::count(paintedBefore.begin(), paintedBefore.end(), true), kSteps);
    EXPECT_EQ(shown.box->rows(), rows);
}
