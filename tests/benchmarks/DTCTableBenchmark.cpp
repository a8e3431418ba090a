// The diagnostic monitor's tables with 10,000 rows: sorting by each kind of
// column, the node filter, and a History update of one changed DM1 into a
// full table. Each figure is the time of one whole operation.

#include "dtc/MonitorTableWidget.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

constexpr int kRows = 10000;

const QStringList HISTORY = { "Time", "Node", "SPN", "FMI", "OC", "Description" };

QString nodeOf(int i)
{
    static const QStringList names = { "E-Fan Controller", "ECP Fan Controller", "MCP Fan Controller",
        "Rooftop Hybrid Cooler", "BTMS Controller" };
    return names.at(i % names.size());
}

// Shown, as in the window: the column sizing then looks at the rows on
// screen only.
void fill(TableWidget& t, int rows)
{
    t.resize(900, 400);
    t.show();
    // Filled unsorted, then sorted once: the set-up is not what is measured.
    t.setSortingEnabled(false);
    struct Resort {
        TableWidget& t;
        ~Resort() { t.setSortingEnabled(true); }
    } resort { t };
    TableWidget::Batch batch(t);
    for (int i = 0; i < rows; ++i) {
        const QString time = QStringLiteral("%1:%2:%3.%4")
                                 .arg(10 + i / 360000, 2, 10, QLatin1Char('0'))
                                 .arg((i / 6000) % 60, 2, 10, QLatin1Char('0'))
                                 .arg((i / 100) % 60, 2, 10, QLatin1Char('0'))
                                 .arg((i % 100) * 10, 3, 10, QLatin1Char('0'));
        t.insertOneRow(
            { time, nodeOf(i), QStringLiteral("0x") + QString::number(520192 + i % 300, 16).toUpper(),
                i % 3 ? QStringLiteral("Current above normal or circuit grounded")
                      : QStringLiteral("0x") + QString::number(i % 32, 16).toUpper(),
                QString::number(i % 127),
                QStringLiteral("Name         : Fan %1 Over Current\nDescription: Fan %1 draws more current "
                               "than allowed.")
                    .arg(i % 12) });
    }
}

void BM_SortHistory(benchmark::State& state)
{
    TableWidget t(HISTORY);
    fill(t, kRows);
    const int column = int(state.range(0));
    Qt::SortOrder order = Qt::AscendingOrder;
    for (auto _ : state) {
        t.sortByColumn(column, order);
        order = order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    }
    state.SetLabel(HISTORY.at(column).toStdString());
}
BENCHMARK(BM_SortHistory)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_FilterHistory(benchmark::State& state)
{
    TableWidget t(HISTORY);
    fill(t, kRows);
    const QSet<QString> one { nodeOf(1) };
    bool filtered = false;
    for (auto _ : state) {
        t.showSelectedNodes(filtered ? QSet<QString>() : one);
        filtered = !filtered;
    }
}
BENCHMARK(BM_FilterHistory)->Unit(benchmark::kMillisecond);

// One DM1's rows (a new entry and its greyed predecessor) into a full,
// sorted table.
void BM_InsertIntoFullTable(benchmark::State& state)
{
    TableWidget t(HISTORY);
    fill(t, kRows);
    int i = 0;
    for (auto _ : state) {
        TableWidget::Batch batch(t);
        for (int k = 0; k < 2; ++k)
            t.insertOneRow(
                { QStringLiteral("23:59:59.999"), nodeOf(i), "0x64", "0x1", QString::number(i), "" });
        ++i;
    }
}
BENCHMARK(BM_InsertIntoFullTable)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
