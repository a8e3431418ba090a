// The diagnostic monitor window against the bench's simulated controllers
// through the fake RP1210 driver: several nodes with different lamps and
// faults, a DM22 of one row, a refused DM22, a fault that clears, DM11
// and DM3 clearing the controllers' lists, and a node falling silent on
// the injected clock. A screenshot is saved for a look.

#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "DTCMonitor.h"
#include "MonitorTestSupport.h"
#include "MonotonicClock.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikRP1210Client.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCSignals.h"
#include "dtc/DTCTables.h"
#include "dtc/LampIndicatorTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace buspeer;
using namespace monitortest;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

std::unique_ptr<bench::SimulatedController> controller(const std::string& kind, std::vector<bench::Dtc> dtcs,
    const char* lamps, std::optional<uint8_t> refusal = std::nullopt)
{
    auto config = bench::defaultConfig(kind);
    config->dtcs = std::move(dtcs);
    config->diagnostics.lamps = *bench::lampsFromText(lamps);
    config->diagnostics.dm22Refusal = refusal;
    config->timing.dm1Period = std::chrono::milliseconds(300);
    return bench::makeController(std::move(*config));
}

// The visible IDs of a table, sorted.
QStringList ids(const TableWidget& t)
{
    QStringList out = visibleColumn(t, QStringLiteral("ID"));
    out.sort();
    return out;
}

bool selectRow(TableWidget& t, const QString& id)
{
    const int row = int(column(t, QStringLiteral("ID")).indexOf(id));
    if (row < 0)
        return false;
    t.selectRow(row);
    return true;
}

TEST(DTCMonitorBench, NodesLampsFaultsAndClearsFollowTheControllers)
{
    MonotonicClock::ScopedManual clock(5000.0);
    LampIndicatorTable::setIntervals(20, 100);
    loadDTCMonitorModule(QStringLiteral(TARVIK_MONITOR_DATA_DIR));
    GlobalVariables().setSystem(0xBC, QStringLiteral("BTMS"));

    bench::ControllerBench controllers;
    ASSERT_TRUE(controllers.add(controller("efan", { { 521204, 31, 5 }, { 168, 1, 2 } }, "awl,mil:slow")));
    ASSERT_TRUE(controllers.add(controller("ecp", { { 520704, 6, 1 } }, "rsl:fast")));
    ASSERT_TRUE(controllers.add(controller("btms", { { 520192, 3, 4 } }, "protect,awl:fast")));
    ASSERT_TRUE(controllers.add(controller("mcp", {}, "awl")));
    ASSERT_TRUE(
        controllers.add(controller("rooftop", { { 520710, 0, 2 } }, "mil", bench::kDm22ReasonAccessDenied)));
    std::string error;
    ASSERT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &error)) << error;

    CANClient& client = TarvikClient();
    client.change_client_variable(QStringLiteral("RP1210"));
    fakedrivers::fakeControl(drivers->rp1210Library, "claim_ms=10");
    const AdapterResult id
        = client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1")));
    ASSERT_TRUE(id.ok()) << client.resultText(id).toStdString();
    ASSERT_EQ(AdapterFactory::rp1210Of(client).setAllFiltersToPass(), 0);
    ASSERT_EQ(AdapterFactory::rp1210Of(client).protectJ1939Address(
                  DIAGNOSTIC_TOOL_SA, getNetworkManagementName(), true),
        0);
    client.start_rx();

    auto* window = new DTCMonitor;
    LampIndicatorTable& nodes = *window->top_lamp;
    TabInfoWidget& tabs = *window->bottom_tab;
    TableWidget& active = *tabs.active->active_table;
    TableWidget& prev = *tabs.previous->prev_table;
    const auto wait = [](const std::function<bool()>& done) { return testsupport::waitUntil(done, 20000); };

    // Every node with its name; the lamps as each controller lights them.
    ASSERT_TRUE(wait([&] { return nodes.table->rowCount() == 5 && ids(active).size() == 5; }))
        << nodes.table->rowCount() << " " << ids(active).join(' ').toStdString();
    QStringList names = column(*nodes.table, QStringLiteral("Node"));
    names.sort();
    EXPECT_EQ(names,
        (QStringList { "BTMS Controller", "E-Fan Controller", "ECP Fan Controller", "MCP Fan Controller",
            "Rooftop Hybrid Cooler" }));
    EXPECT_EQ(ids(active), (QStringList { "4E.01", "4E.02", "99.01", "9A.01", "BC.01" }));
    const auto cell = [&](int address, const char* lamp) {
        return nodes.table->item(nodes.rowOf(address), nodes.table->column(QLatin1String(lamp)));
    };
    ASSERT_TRUE(wait([&] {
        return cell(0x4E, "AWL")->text() == YELLOW_DOT && nodes.tableLamps.slow.contains(cell(0x4E, "MIL"))
            && nodes.tableLamps.fast.contains(cell(0x9A, "RSL")) && cell(0xBC, "Protect")->text() == RED_DOT
            && nodes.tableLamps.fast.contains(cell(0xBC, "AWL")) && cell(0x99, "MIL")->text() == RED_DOT;
    }));
    EXPECT_EQ(cell(0x98, "AWL")->text(), QString()); // no fault, no lamp
    // The texts of the node's own system.
    const int btmsRow = int(column(active, QStringLiteral("ID")).indexOf(QStringLiteral("BC.01")));
    EXPECT_TRUE(
        active.text(btmsRow, active.column(QStringLiteral("Description")))
            .startsWith(QStringLiteral("Name         : Coolant Inlet Temperature Sensor Short High")));

    // A refused DM22 shows the controller's reason.
    tabs.tabs->setCurrentWidget(tabs.active);
    ASSERT_TRUE(selectRow(active, QStringLiteral("99.01")));
    tabs.active->clearOneButton->click();
    ASSERT_TRUE(wait([&] {
        return tabs.active->clearResult->text().endsWith(QStringLiteral("Access denied"));
    })) << tabs.active->clearResult->text().toStdString();
    EXPECT_TRUE(ids(active).contains(QStringLiteral("99.01")));

    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/dtc_monitor.png")));

    // A DM22 of one row clears only that DTC.
    ASSERT_TRUE(selectRow(active, QStringLiteral("4E.02")));
    tabs.active->clearOneButton->click();
    ASSERT_TRUE(wait([&] { return tabs.active->clearResult->text().endsWith(QStringLiteral("Cleared")); }))
        << tabs.active->clearResult->text().toStdString();
    ASSERT_TRUE(wait([&] { return !ids(active).contains(QStringLiteral("4E.02")); }));
    EXPECT_EQ(ids(active), (QStringList { "4E.01", "99.01", "9A.01", "BC.01" }));
    // The cleared row went with its selection: no other row took it.
    EXPECT_TRUE(active.selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(tabs.active->clearOneButton->isEnabled());
    EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/dtc_monitor_after_clear.png")));

    // A fault that clears moves to the previously active list.
    controllers.find("ecp")->setDtcs({});
    ASSERT_TRUE(wait([&] { return !ids(active).contains(QStringLiteral("9A.01")); }));
    tabs.previous->requestButton->action(QStringLiteral("Request DM2 (Global)"))->trigger();
    ASSERT_TRUE(wait([&] { return ids(prev).contains(QStringLiteral("9A.01")); }));
    EXPECT_EQ(prev.text(int(column(prev, QStringLiteral("ID")).indexOf(QStringLiteral("9A.01"))),
                  prev.column(QStringLiteral("SPN"))),
        QStringLiteral("0x7F200"));
    EXPECT_EQ(tabs.previous->statusLabel->text(), TabInfoWidget::CHECK_MARK);

    // DM11 clears every active list; the tables follow.
    tabs.active->clearAllButton->click();
    ASSERT_TRUE(wait([&] { return ids(active).isEmpty(); })) << ids(active).join(' ').toStdString();
    // DM3 clears the previously active lists: a new DM2 brings no row.
    // Each controller takes the DM3 before the DM2 request that follows it.
    tabs.previous->clearButton->click();
    EXPECT_TRUE(ids(prev).isEmpty());
    testsupport::GuiSpy dms(&GlobalSignals().RP1210, &RP1210SignalsContainer::DMMessages);
    const auto dm2s = [&] {
        QSet<int> from;
        for (const QVariantList& call : dms) {
            const auto m = call.at(0).value<J1939Message>();
            if (m.pgn() == dtc::DM2_PGN)
                from.insert(m.source());
        }
        return from.size();
    };
    tabs.previous->requestButton->action(QStringLiteral("Request DM2 (Global)"))->trigger();
    ASSERT_TRUE(wait([&] { return dm2s() == 5; })) << dm2s();
    EXPECT_TRUE(ids(prev).isEmpty()) << ids(prev).join(' ').toStdString();
    EXPECT_EQ(tabs.previous->statusLabel->text(), TabInfoWidget::CHECK_MARK);

    // A node falling silent greys after the (injected) 2 s; the others stay live.
    controllers.find("mcp")->setFault(bench::Fault::Silent);
    const auto grey = [&] {
        const int row = nodes.rowOf(0x98);
        return !nodes.isLive(0x98)
            && nodes.table->item(row, 0)->foreground().color() == LampIndicatorTable::GREY;
    };
    // A DM1 still on its way renews the node once; the clock moves again then.
    bool greyed = false;
    for (int i = 0; i < 5 && !greyed; ++i) {
        MonotonicClock::advance(2.5);
        greyed = testsupport::waitUntil(grey, 2000);
    }
    ASSERT_TRUE(greyed);
    ASSERT_TRUE(wait([&] {
        return nodes.isLive(0x4E) && nodes.isLive(0x9A) && nodes.isLive(0xBC) && nodes.isLive(0x99);
    }));
    EXPECT_EQ(nodes.table->item(nodes.rowOf(0x4E), 0)->foreground().color(), QColor(Qt::black));

    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    client.stop_rx();
    client.disconnect();
    controllers.stop();
    LampIndicatorTable::setIntervals(1000, LampIndicatorTable::ADDRESS_CHECK);
}

} // namespace
