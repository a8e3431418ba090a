// The monitor's widgets on their own: the sortable table and its node
// filter, the lamp decoding, filing and merging, the node table with an
// injected clock, the DTC tables' comparison of DM1s, the DM2 intake and
// the buttons' messages, and the window's splitter, routing and close.

#include "DTCMonitor.h"
#include "MonitorTestSupport.h"
#include "MonotonicClock.h"
#include "PageSelection.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "dtc/DTCMonitorButton.h"
#include "dtc/DTCSignals.h"
#include "dtc/DTCTables.h"
#include "dtc/LampIndicatorTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QToolButton>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

using namespace monitortest;

namespace {

const QStringList ID_HEADER = { "ID", "Node", "SPN", "FMI", "OC", "Description" };

class MonitorWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadDTCMonitorTables(QStringLiteral(TARVIK_MONITOR_DATA_DIR)); }
};

TEST_F(MonitorWidgets, CellsSortByValueThenText)
{
    TableWidget t(ID_HEADER);
    for (const char* oc : { "10", "9", "0x1A3", "0xF0", "Value erratic", "0x0", "2" })
        t.insertOneRow({ "4E.01", "n", oc, "f", oc, "" });
    t.sortByColumn(t.column("OC"), Qt::AscendingOrder);
    EXPECT_EQ(column(t, "OC"), (QStringList { "0x0", "2", "9", "10", "0xF0", "0x1A3", "Value erratic" }));
    // Every cell of a row stays in its row.
    for (int r = 0; r < t.rowCount(); ++r)
        EXPECT_EQ(t.text(r, t.column("SPN")), t.text(r, t.column("OC")));
    // A mixed FMI column sorts, numbers before descriptions.
    TableWidget fmi(ID_HEADER);
    for (const char* f : { "Value drifted low", "0x1F", "Condition exists", "0xC" })
        fmi.insertOneRow({ "4E.01", "n", "0x1", f, "1", "" });
    fmi.sortByColumn(fmi.column("FMI"), Qt::AscendingOrder);
    EXPECT_EQ(column(fmi, "FMI"), (QStringList { "0xC", "0x1F", "Condition exists", "Value drifted low" }));
}

TEST_F(MonitorWidgets, TablesStartSortedDescendingAndOnlyCappedOnesDrop)
{
    TableWidget hist({ "Time", "Node", "SPN", "FMI", "OC", "Description" });
    hist.setCapped(true);
    for (int i = 0; i < 60; ++i)
        hist.insertOneRow({ QStringLiteral("10:00:%1.000").arg(i, 2, 10, QLatin1Char('0')), "n", "0x64", "f",
            QString::number(i), "" });
    EXPECT_EQ(hist.rowCount(), 51);
    // Newest first, and the oldest entries went.
    EXPECT_EQ(hist.text(0, 0), QStringLiteral("10:00:59.000"));
    EXPECT_EQ(hist.text(50, 0), QStringLiteral("10:00:09.000"));

    TableWidget active(ID_HEADER);
    for (int i = 0; i < 60; ++i)
        active.insertOneRow({ rowID(0x4E, i + 1), "n", "0x64", "f", "1", "" });
    EXPECT_EQ(active.rowCount(), 60);
    EXPECT_FALSE(active.insertOneRow({}));
    EXPECT_EQ(active.rowCount(), 60);
    // A short row goes in with its missing cells empty.
    const auto row = active.insertOneRow({ "4E.99", "n" });
    ASSERT_TRUE(row);
    EXPECT_EQ(active.text(*row, 0), QStringLiteral("4E.99"));
    EXPECT_EQ(active.text(*row, 2), QString());
}

TEST_F(MonitorWidgets, NodeFilterShowsTheChosenNodesAndNeverNoDtc)
{
    TableWidget t(ID_HEADER);
    t.insertOneRow({ "4E.01", "A", "0x64", "f", "1", "" });
    t.insertOneRow({ "35.01", "B", "0x65", "f", "1", "" });
    t.insertOneRow({ "BC.01", "C", "0x66", "f", "1", "" });
    t.insertOneRow({ "BC.02", "C", "0x0", "f", "0", "" });
    t.checkIfHideRow(int(column(t, "SPN").indexOf("0x0")), {});
    t.showSelectedNodes({ "A", "C" });
    auto visible = visibleColumn(t, "Node");
    visible.sort();
    EXPECT_EQ(visible, (QStringList { "A", "C" }));
    t.showSelectedNodes({});
    visible = visibleColumn(t, "Node");
    visible.sort();
    EXPECT_EQ(visible, (QStringList { "A", "B", "C" }));
    // Hidden rows stay with their rows when the table sorts.
    t.showSelectedNodes({ "B" });
    t.sortByColumn(t.column("SPN"), Qt::AscendingOrder);
    EXPECT_EQ(visibleColumn(t, "Node"), (QStringList { "B" }));
    TableWidget nodes({ "Node", "Address" });
    nodes.insertOneRow({ "A", "0x4E" });
    nodes.showSelectedNodes({ "B" }); // no SPN column: logged, nothing changes
    EXPECT_FALSE(nodes.isRowHidden(0));
}

TEST_F(MonitorWidgets, LampBytesDecodeAndMerge)
{
    EXPECT_EQ(lamps::parseLampsData(0x44, 0x1F), (lamps::Values { 1, 0, 1, 0, 0, 1, 3, 3 }));
    struct Case {
        const char* name;
        QList<std::pair<int, int>> nodes;
        lamps::Values merged;
    } cases[] = {
        { "no node", {}, { -1, -1, -1, -1, -1, -1, -1, -1 } },
        { "fast wins over slow", { { 0x40, 0x40 }, { 0x40, 0x00 } }, { 1, 0, 0, 0, 1, -1, -1, -1 } },
        { "off with the fast code at one node, slow at another", { { 0x00, 0x40 }, { 0x40, 0x00 } },
            { 1, 0, 0, 0, 0, -1, -1, -1 } },
        { "steady at one node, off at another", { { 0x04, 0xFF }, { 0x00, 0x00 } },
            { 0, 0, 1, 0, -1, -1, 3, -1 } },
        { "steady loses to a slow code", { { 0x04, 0xFF }, { 0x04, 0x00 } }, { 0, 0, 1, 0, -1, -1, 0, -1 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(lamps::mergeLamps(c.nodes), c.merged) << c.name;

    lamps::LampLists<QString> l;
    lamps::checkLampStatus(l, 1, 0, QStringLiteral("MIL"));
    EXPECT_EQ(l.slow, QStringList { "MIL" });
    lamps::checkLampStatus(l, 1, 2, QStringLiteral("MIL")); // code 2: no change
    EXPECT_EQ(l.slow, QStringList { "MIL" });
    lamps::checkLampStatus(l, 3, 1, QStringLiteral("MIL")); // state 3: no change
    EXPECT_EQ(l.slow, QStringList { "MIL" });
    lamps::checkLampStatus(l, 1, 3, QStringLiteral("MIL"));
    EXPECT_TRUE(l.slow.isEmpty());
    EXPECT_EQ(l.steady, QStringList { "MIL" });
    lamps::checkLampStatus(l, 0, 3, QStringLiteral("MIL"));
    EXPECT_EQ(l.off, QStringList { "MIL" });
    EXPECT_TRUE(l.steady.isEmpty());
}

TEST_F(MonitorWidgets, NodeTableListsLightsAndGreysOnTheInjectedClock)
{
    MonotonicClock::ScopedManual clock(1000.0);
    LampIndicatorTable::setIntervals(10, 50);
    DTCSignals s;
    LampIndicatorTable nodes(&s);
    testsupport::GuiSpy toTabs(&s, &DTCSignals::AddDataToBottomTabs);
    testsupport::GuiSpy side(&s, &DTCSignals::ReceiveSideLabelValues);
    QObject::connect(
        &s, &DTCSignals::ChangeTableCheckBoxState, &nodes, [&](bool on) { nodes.setTableLampsRunning(on); });

    nodes.receivedData(dm1(0x4E, 0x44, 0x1F, { { 100, 1, 3 } }));
    ASSERT_EQ(nodes.table->rowCount(), 1);
    EXPECT_EQ(nodes.table->text(0, 0), QStringLiteral("E-Fan Controller"));
    EXPECT_EQ(nodes.table->text(0, 1), QStringLiteral("0x4E"));
    EXPECT_EQ(nodes.table->text(0, nodes.table->column("AWL")), YELLOW_DOT); // steady
    EXPECT_EQ(nodes.tableLamps.slow.size(), 1); // MIL flashes slowly
    EXPECT_EQ(toTabs.count(), 1);
    ASSERT_EQ(side.count(), 1);
    EXPECT_EQ(side.at(0).at(0).toInt(), 1);

    nodes.receivedData(dm1(0x4E, 0x44, 0x1F, { { 100, 1, 3 } }));
    EXPECT_EQ(toTabs.count(), 1); // same bytes: nothing for the tables
    nodes.receivedData(dm1(0x4E, 0x04, 0xFF, { { 100, 1, 3 } }));
    EXPECT_EQ(toTabs.count(), 2); // lamp bytes changed
    nodes.receivedData(dm1(0x9A, 0x10, 0xFF, { { 168, 1, 1 } }));
    EXPECT_EQ(nodes.table->rowCount(), 2);

    // Selection names the targets; none selected: every listed node.
    testsupport::GuiSpy targets(&s, &DTCSignals::ReturnAddresses);
    nodes.getAddresses();
    ASSERT_EQ(targets.count(), 1);
    EXPECT_EQ(targets.at(0).at(0).value<QSet<QString>>(), (QSet<QString> { "4E", "9A" }));
    nodes.table->selectRow(nodes.rowOf(0x9A));
    nodes.getAddresses();
    EXPECT_EQ(targets.at(1).at(0).value<QSet<QString>>(), (QSet<QString> { "9A" }));
    nodes.table->clearSelection();

    // 0x4E falls silent: grey after more than 2 s, last with sorting off.
    nodes.table->setSortingEnabled(false);
    MonotonicClock::advance(1.5);
    nodes.receivedData(dm1(0x9A, 0x10, 0xFF, { { 168, 1, 1 } }));
    MonotonicClock::advance(1.0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !nodes.isLive(0x4E); }));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return nodes.table->item(nodes.rowOf(0x4E), 0)->foreground().color() == LampIndicatorTable::GREY;
    }));
    EXPECT_EQ(nodes.rowOf(0x4E), 1);
    EXPECT_TRUE(nodes.isLive(0x9A));
    EXPECT_FALSE(nodes.tableLampsRunning()); // every lamp dark until the next DM1
    EXPECT_EQ(nodes.table->text(nodes.rowOf(0x4E), nodes.table->column("AWL")), QString());

    // Back: black, first, and the DM1 reaches the tables again.
    const int before = toTabs.count();
    nodes.receivedData(dm1(0x4E, 0x04, 0xFF, { { 100, 1, 3 } }));
    EXPECT_EQ(nodes.rowOf(0x4E), 0);
    EXPECT_EQ(nodes.table->item(0, 0)->foreground().color(), QColor(Qt::black));
    EXPECT_EQ(toTabs.count(), before + 1);

    // After a clear-one request the next DM1 reaches the tables even unchanged.
    nodes.clearOneDTCdata(0x4E);
    nodes.receivedData(dm1(0x4E, 0x04, 0xFF, { { 100, 1, 3 } }));
    EXPECT_EQ(toTabs.count(), before + 2);
    nodes.stopThread();
    LampIndicatorTable::setIntervals(1000, LampIndicatorTable::ADDRESS_CHECK);
}

TEST_F(MonitorWidgets, HeaderPressChoosesSorting)
{
    DTCSignals s;
    LampIndicatorTable nodes(&s);
    nodes.clickedTable(nodes.table->column("MIL"));
    EXPECT_FALSE(nodes.table->isSortingEnabled());
    nodes.clickedTable(nodes.table->column("Node"));
    EXPECT_TRUE(nodes.table->isSortingEnabled());
}

// The DTC tables with a recorder in place of the bus.
class Tables : public MonitorWidgets {
protected:
    Tables()
        : tabs(&s)
    {
        tabs.sender = rec.sender();
        QObject::connect(&s, &DTCSignals::RequestAddresses, &tabs, [this] { tabs.getAddresses(targets); });
        QObject::connect(&s, &DTCSignals::ClearOneDTCInTab, &tabs, &TabInfoWidget::clearOneDTC);
    }
    void feed(const J1939Message& m, const QString& time)
    {
        tabs.receivedDMMessage(nodeName(m.source()), time, m);
    }
    QStringList history() const
    {
        QStringList out;
        const TableWidget& t = *tabs.history->hist_table;
        for (int r = 0; r < t.rowCount(); ++r) {
            const bool grey = t.item(r, 0)->foreground().color() == QColor(0xA9, 0xA9, 0xA9);
            out << t.text(r, 0) + QLatin1Char(' ') + t.text(r, 2) + QLatin1Char('/') + t.text(r, 4)
                    + (grey ? QStringLiteral(" grey") : QString());
        }
        return out;
    }
    DTCSignals s;
    TabInfoWidget tabs;
    Recorder rec;
    QSet<QString> targets { "4E", "01" };
};

TEST_F(Tables, Dm1sBecomeHistoryAndActiveRows)
{
    const Code A { 100, 1, 3 }, A2 { 100, 1, 4 }, B { 521204, 31, 5 };
    feed(dm1(0x4E, 0x04, 0xFF, { A, B }), "10:00:01.000");
    EXPECT_EQ(history(), (QStringList { "10:00:01.000 0x64/3", "10:00:01.000 0x7F3F4/5" }));
    EXPECT_EQ(column(*tabs.active->active_table, "ID"), (QStringList { "4E.02", "4E.01" }));

    feed(dm1(0x4E, 0x04, 0xFF, { A2, B }), "10:00:02.000");
    EXPECT_EQ(history().mid(0, 2), (QStringList { "10:00:02.000 0x64/4", "10:00:02.000 0x64/3 grey" }));
    EXPECT_EQ(history().size(), 4);

    feed(dm1(0x4E, 0x04, 0xFF, { B }), "10:00:03.000");
    QStringList third = history().mid(0, 3);
    third.sort();
    EXPECT_EQ(third,
        (QStringList {
            "10:00:03.000 0x64/4 grey", "10:00:03.000 0x7F3F4/5", "10:00:03.000 0x7F3F4/5 grey" }));
    EXPECT_EQ(column(*tabs.active->active_table, "ID"), (QStringList { "4E.01" }));
    EXPECT_EQ(column(*tabs.active->active_table, "SPN"), (QStringList { "0x7F3F4" }));

    // Only the lamp bytes differ: no table changes.
    const int rows = tabs.history->hist_table->rowCount();
    feed(dm1(0x4E, 0x44, 0x3F, { B }), "10:00:04.000");
    EXPECT_EQ(tabs.history->hist_table->rowCount(), rows);

    // No fault: a grey copy of what went, no row for the zero field, one hidden Active row.
    feed(dm1(0x4E, 0x00, 0xFF, {}), "10:00:05.000");
    EXPECT_EQ(history().first(), QStringLiteral("10:00:05.000 0x7F3F4/5 grey"));
    EXPECT_EQ(tabs.history->hist_table->rowCount(), rows + 1);
    EXPECT_EQ(tabs.active->active_table->rowCount(), 1);
    EXPECT_TRUE(visibleColumn(*tabs.active->active_table, "ID").isEmpty());
}

TEST_F(Tables, ClearOneFromActiveSendsTheRowsOwnDtcAndCountsItNew)
{
    const Code A { 100, 1, 3 }, B { 0x7F3F4, 31, 5 };
    feed(dm1(0x4E, 0x04, 0xFF, { A, B }), "10:00:01.000");
    TableWidget& active = *tabs.active->active_table;
    testsupport::GuiSpy inTab(&s, &DTCSignals::ClearOneDTCInTab);
    testsupport::GuiSpy inLamps(&s, &DTCSignals::ClearOneDTCInLampTable);
    EXPECT_FALSE(tabs.active->clearOneButton->isEnabled());
    active.selectRow(int(column(active, "ID").indexOf("4E.02")));
    EXPECT_TRUE(tabs.active->clearOneButton->isEnabled());
    tabs.active->clearOneButton->click();
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].pgn, dtc::DM22_PGN);
    EXPECT_EQ(rec.sent[0].da, 0x4E);
    EXPECT_EQ(rec.sent[0].data.toHex().toUpper(), QByteArray("11FFFFFFFFF4F3FF"));
    EXPECT_FALSE(tabs.active->clearOneButton->isEnabled());
    ASSERT_EQ(inTab.count(), 1);
    EXPECT_EQ(inTab.at(0).at(1).toInt(), 1);
    EXPECT_EQ(inLamps.count(), 1);

    // The node's next DM1 holds A alone: Active follows, History adds nothing.
    const int rows = tabs.history->hist_table->rowCount();
    feed(dm1(0x4E, 0x04, 0xFF, { A }), "10:00:02.000");
    EXPECT_EQ(column(active, "ID"), (QStringList { "4E.01" }));
    EXPECT_EQ(tabs.history->hist_table->rowCount(), rows);
}

// The selection belongs to the row the user picked: when that row goes (its
// node's next DM1 replaces it, after a clear-one or not) nothing is selected
// and no clear can reach another node's row.
TEST_F(Tables, ActiveSelectionGoesWithItsRowAndNeverMovesToAnotherNode)
{
    const Code A { 100, 1, 3 }, A2 { 100, 1, 4 }, B { 0x7F3F4, 31, 5 }, C { 168, 1, 2 };
    TableWidget& active = *tabs.active->active_table;
    for (const bool clearFirst : { false, true }) {
        SCOPED_TRACE(clearFirst ? "after a clear-one" : "the node's next DM1");
        rec.sent.clear();
        feed(dm1(0x4E, 0x04, 0xFF, { A, B }), "10:00:01.000");
        feed(dm1(0x01, 0x04, 0xFF, { C }), "10:00:01.000");
        ASSERT_EQ(column(active, "ID"), (QStringList { "4E.02", "4E.01", "01.01" }));
        active.setCurrentCell(int(column(active, "ID").indexOf("4E.01")), 0);
        ASSERT_TRUE(tabs.active->clearOneButton->isEnabled());
        if (clearFirst) {
            tabs.active->clearOneButton->click();
            ASSERT_EQ(rec.sent.size(), 1u);
            EXPECT_EQ(rec.sent[0].da, 0x4E);
            EXPECT_FALSE(active.currentIndex().isValid());
        }
        feed(dm1(0x4E, 0x04, 0xFF, { A2 }), "10:00:02.000");
        EXPECT_TRUE(active.selectionModel()->selectedRows().isEmpty());
        EXPECT_FALSE(active.currentIndex().isValid());
        EXPECT_FALSE(tabs.active->clearOneButton->isEnabled());
        const size_t before = rec.sent.size();
        tabs.active->clearOne(); // as if pressed: nothing selected, nothing sent
        EXPECT_EQ(rec.sent.size(), before);
        // Ready for the next round: the node falls back to A and B.
        feed(dm1(0x4E, 0x04, 0xFF, {}), "10:00:03.000");
    }
}

TEST_F(Tables, PreviouslyActiveSelectionGoesWhenItsRowGoesOrHides)
{
    TableWidget& prev = *tabs.previous->prev_table;
    const auto fill = [&] {
        prev.clearTableContent();
        tabs.receivedOtherDMMessage(dm2(0x01, { { 168, 1, 2 } }));
        tabs.receivedOtherDMMessage(dm2(0x4E, { { 100, 1, 3 }, { 110, 3, 1 } }));
        tabs.selectiveDisplay({});
    };
    // The selected row of 0x4E hidden by the node filter: nothing stays selected.
    fill();
    prev.setCurrentCell(int(column(prev, "ID").indexOf("4E.01")), 0);
    ASSERT_TRUE(tabs.previous->clearOneButton->isEnabled());
    tabs.selectiveDisplay({ nodeName(0x01) });
    EXPECT_TRUE(prev.selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(prev.currentIndex().isValid());
    EXPECT_FALSE(tabs.previous->clearOneButton->isEnabled());
    tabs.previous->clearOne();
    EXPECT_TRUE(rec.sent.empty());

    // The selected row of 0x4E removed by a DM2 request to 0x4E alone.
    fill();
    prev.setCurrentCell(int(column(prev, "ID").indexOf("4E.02")), 0);
    targets = { "4E" };
    tabs.selectiveDisplay({ nodeName(0x4E) });
    tabs.previous->requestButton->click();
    tabs.selectiveDisplay({});
    EXPECT_EQ(column(prev, "ID"), (QStringList { "01.01" }));
    EXPECT_TRUE(prev.selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(tabs.previous->clearOneButton->isEnabled());
    rec.sent.clear();
    tabs.previous->clearOne();
    EXPECT_TRUE(rec.sent.empty());

    // A clear-one from the tab forgets the current row too; a selection is
    // only ever the user's own.
    prev.setCurrentCell(0, 0);
    tabs.previous->clearOneButton->click();
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].da, 0x01);
    EXPECT_FALSE(prev.currentIndex().isValid());
}

// A DM22 waits for its answer the J1939 response time-out (a timer the test
// fires itself), then says that none came; a later DM2, DM3 or DM11 action
// takes the last result off the screen.
TEST_F(Tables, Dm22ResultSaysWhenNoAnswerCameAndGivesWayToLaterActions)
{
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    tabs.after = [&](std::chrono::milliseconds d, std::function<void()> f) { timers.emplace_back(d, f); };
    const Code A { 100, 1, 3 }, B { 0x7F3F4, 31, 5 };
    feed(dm1(0x4E, 0x04, 0xFF, { A, B }), "10:00:01.000");
    TableWidget& active = *tabs.active->active_table;
    QLabel* result = tabs.active->clearResult;
    const auto clear = [&](const QString& id) {
        active.setCurrentCell(int(column(active, "ID").indexOf(id)), 0);
        tabs.active->clearOneButton->click();
    };

    clear("4E.02");
    EXPECT_EQ(result->text(), "DM22 to 0x4E, SPN 0x7F3F4 FMI 31: sent");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, std::chrono::milliseconds(1250));
    timers[0].second();
    EXPECT_EQ(result->text(), "DM22 to 0x4E, SPN 0x7F3F4 FMI 31: no answer within 1.25 s");
    tabs.tabs->setCurrentWidget(tabs.active);
    tabs.resize(1100, 400);
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(tabs.grab().save(folder + QStringLiteral("/dtc_tabs_dm22_no_answer.png")));

    // An answer in time stands; its time-out, when it fires later, changes nothing.
    clear("4E.01");
    ASSERT_EQ(timers.size(), 2u);
    tabs.dm22Reply(
        J1939Message(dtc::DM22_TO_TOOL_PGN, 6, 0x4E, 0xF9, QByteArray::fromHex("12FFFFFFFF640001")));
    EXPECT_EQ(result->text(), "DM22 to 0x4E, SPN 0x64 FMI 1: Cleared");
    timers[1].second();
    EXPECT_EQ(result->text(), "DM22 to 0x4E, SPN 0x64 FMI 1: Cleared");

    // DM11, DM3 and DM2 actions each clear the last result, and a late answer shows nowhere.
    const std::vector<std::function<void()>> actions { [&] { tabs.active->clearAllButton->click(); },
        [&] { tabs.previous->clearButton->click(); }, [&] { tabs.previous->requestButton->click(); },
        [&] { tabs.previous->requestButton->action("Request DM2 (Global)")->trigger(); } };
    for (size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        feed(dm1(0x4E, 0x04, 0xFF, { A, B, { 110, 3, quint8(i) } }), "10:00:0" + QString::number(i + 2));
        clear("4E.01");
        ASSERT_TRUE(result->text().endsWith(": sent"));
        actions[i]();
        EXPECT_TRUE(result->text().isEmpty());
        tabs.dm22Reply(
            J1939Message(dtc::DM22_TO_TOOL_PGN, 6, 0x4E, 0xF9, QByteArray::fromHex("12FFFFFFFF640001")));
        timers.back().second();
        EXPECT_TRUE(result->text().isEmpty());
        EXPECT_TRUE(tabs.previous->clearResult->text().isEmpty());
    }
}

TEST_F(Tables, Dm2FillsPreviouslyActiveAndTheButtonsSendTheirRequests)
{
    tabs.receivedOtherDMMessage(dm2(0x01, { { 168, 1, 2 } }));
    tabs.receivedOtherDMMessage(dm2(0x4E, { { 100, 1, 3 }, { 110, 3, 1 } }));
    TableWidget& prev = *tabs.previous->prev_table;
    QStringList ids = column(prev, "ID");
    ids.sort();
    EXPECT_EQ(ids, (QStringList { "01.01", "4E.01", "4E.02" }));
    EXPECT_EQ(tabs.previous->statusLabel->text(), TabInfoWidget::CHECK_MARK);
    // An acknowledgement to the global address changes nothing.
    tabs.receivedOtherDMMessage(J1939Message(0xE800, 6, 0x4E, 0xFF, QByteArray::fromHex("00FFFFFFF9CCFE00")));
    EXPECT_EQ(prev.rowCount(), 3);

    // Clear one from the Previously Active tab: control byte 0x11 as well.
    prev.selectRow(int(column(prev, "ID").indexOf("01.01")));
    tabs.previous->clearOneButton->click();
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].da, 0x01);
    EXPECT_EQ(rec.sent[0].data.toHex().toUpper(), QByteArray("11FFFFFFFFA80001"));

    // With 0x4E selected, "Request DM2" removes only its rows, then asks the targets.
    targets = { "4E" };
    tabs.selectiveDisplay({ nodeName(0x4E) });
    tabs.previous->requestButton->click();
    EXPECT_EQ(column(prev, "ID"), (QStringList { "01.01" }));
    EXPECT_TRUE(tabs.previous->statusLabel->text().isEmpty());
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(rec.sent[1].da, 0x4E);
    EXPECT_EQ(rec.sent[1].data.toHex().toUpper(), QByteArray("CBFE00"));

    // DM3 to each target; DM11 and the global requests to everyone.
    tabs.previous->clearButton->click();
    tabs.active->clearAllButton->click();
    tabs.active->requestButton->action("Request DM1 (Global)")->trigger();
    EXPECT_EQ(tabs.active->requestButton->text(), QStringLiteral("Request DM1 (Global)"));
    tabs.active->requestButton->click(); // runs the chosen request again
    ASSERT_EQ(rec.sent.size(), 6u);
    EXPECT_EQ(
        rec.sent[2].data.toHex().toUpper() + QByteArray::number(rec.sent[2].da, 16), QByteArray("CCFE004e"));
    EXPECT_EQ(
        rec.sent[3].data.toHex().toUpper() + QByteArray::number(rec.sent[3].da, 16), QByteArray("D3FE00ff"));
    EXPECT_EQ(
        rec.sent[4].data.toHex().toUpper() + QByteArray::number(rec.sent[4].da, 16), QByteArray("CAFE00ff"));
    EXPECT_EQ(
        rec.sent[5].data.toHex().toUpper() + QByteArray::number(rec.sent[5].da, 16), QByteArray("CAFE00ff"));
}

TEST_F(MonitorWidgets, WindowRoutesCollapsesAndReportsItsClose)
{
    LampIndicatorTable::setIntervals(10, 50);
    auto* one = new DTCMonitor;
    auto* two = new DTCMonitor;
    EXPECT_EQ(one->windowTitle(), QStringLiteral("Diagnostic Monitor"));
    EXPECT_EQ(one->size(), QSize(1100, 750));
    emit GlobalSignals().RP1210.DMMessages(dm1(0x4E, 0x04, 0xFF, { { 100, 1, 3 } }));
    emit GlobalSignals().RP1210.DMMessages(dm2(0x01, { { 168, 1, 2 } }));
    EXPECT_EQ(one->top_lamp->table->rowCount(), 1);
    EXPECT_EQ(one->bottom_tab->previous->prev_table->rowCount(), 1);

    // Selecting a node in one window filters only that window.
    one->top_lamp->table->selectRow(0);
    emit GlobalSignals().RP1210.DMMessages(dm1(0x35, 0x04, 0xFF, { { 101, 1, 3 } }));
    EXPECT_EQ(visibleColumn(*one->bottom_tab->active->active_table, "ID"), (QStringList { "4E.01" }));
    EXPECT_EQ(visibleColumn(*two->bottom_tab->active->active_table, "ID").size(), 2);

    one->handleSplitterButton(true);
    EXPECT_EQ(one->splitter->sizes().value(1), 0);
    EXPECT_EQ(one->collapse_btn->arrowType(), Qt::UpArrow);
    one->handleSplitterButton(false);
    EXPECT_EQ(one->collapse_btn->arrowType(), Qt::DownArrow);
    one->splitter->setSizes({ 1, 0 });
    one->changeSplitterSize();
    EXPECT_TRUE(one->collapse_btn->isChecked());

    testsupport::GuiSpy closes(&GlobalSignals().GUI, &GUISignalsContainer::CloseOneWindow);
    QPointer<DTCMonitor> gone(one);
    one->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    ASSERT_EQ(closes.count(), 1);
    EXPECT_EQ(closes.at(0).at(0).toString(), QStringLiteral("DTC Monitor"));
    // The other window goes on.
    emit GlobalSignals().RP1210.DMMessages(dm1(0x98, 0x04, 0xFF, { { 102, 1, 3 } }));
    EXPECT_EQ(two->top_lamp->table->rowCount(), 3);
    delete two;
    LampIndicatorTable::setIntervals(1000, LampIndicatorTable::ADDRESS_CHECK);
}

TEST_F(MonitorWidgets, TheTileAndTheDashboardButtonBuildMonitors)
{
    DTCMonitor::installWindowFactories();
    EXPECT_TRUE(PageSelection::isToolAvailable(PageSelection::Tool::DTCMonitor));
    DTCMonitorButton button;
    button.click();
    button.click();
    ASSERT_EQ(button.openWindows().size(), 2);
    EXPECT_NE(button.openWindows().at(0), button.openWindows().at(1)); // a new window at each click
    EXPECT_TRUE(qobject_cast<DTCMonitor*>(button.dtcWin()));
    EXPECT_TRUE(button.dtcWin()->isVisible());
}

} // namespace
