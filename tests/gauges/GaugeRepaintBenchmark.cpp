// Repaint cost of the dial gauges: one gauge after a value change, and a
// whole fan page (the 13-fan page, the most gauges) after a bank value
// change, both at the largest gauge edge (200 px). These set the cost of
// following a saturated bus.

#include "core/GlobalSignals.h"
#include "efan/FanPages.h"
#include "gauges/GaugeWidget.h"

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

void renderInto(QWidget& w, QImage& image)
{
    QPainter painter(&image);
    w.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
}

void BM_OneGaugeRepaint(benchmark::State& state)
{
    FanGauge gauge(1);
    gauge.resizeGauge(200);
    QImage image(gauge.size(), QImage::Format_ARGB32_Premultiplied);
    int v = 0;
    for (auto _ : state) {
        gauge.setValue(v++ % 100);
        renderInto(gauge, image);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneGaugeRepaint)->Unit(benchmark::kMicrosecond);

void BM_FanPageRepaint(benchmark::State& state)
{
    auto page = makeFanPage(11);
    emit GlobalSignals().GUI.ResizeGaugeLayouts(200);
    page->show();
    page->resize(page->sizeHint());
    QCoreApplication::processEvents();
    QImage image(page->size(), QImage::Format_ARGB32_Premultiplied);
    int v = 0;
    for (auto _ : state) {
        emit GlobalSignals().RP1210.Bank1Update(v++ % 100);
        renderInto(*page, image);
    }
    state.counters["gauges"] = page->gaugeCount();
    state.counters["width"] = page->width();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanPageRepaint)->Unit(benchmark::kMicrosecond);

// The gathered pass of a shown window whose 16 gauges all changed: the GUI
// thread's processor time per pass, paints and the turns between them.
struct PassWindow {
    QWidget window;
    std::vector<FanGauge*> gauges;
    PassWindow()
    {
        auto* grid = new QGridLayout(&window);
        for (int i = 0; i < 16; ++i) {
            gauges.push_back(new FanGauge(i + 1));
            grid->addWidget(gauges.back(), i / 8, i % 8);
        }
        window.show();
        // Both sets of values painted once: every needle met before.
        for (int v : { 1, 2 }) {
            for (std::size_t i = 0; i < gauges.size(); ++i)
                gauges[i]->setValue(v == 1 ? 30 + int(i) : 60 + int(i));
            runPass();
        }
    }
    void runPass()
    {
        do
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        while (GaugeWidget::repaintPassDue()
            || std::any_of(gauges.begin(), gauges.end(), [](FanGauge* g) { return g->repaintPending(); }));
    }
};

// Runs one pass per iteration, gauge i of pass v set to value(v, i).
template <typename Value> void runPasses(benchmark::State& state, Value value)
{
    PassWindow shown;
    std::vector<FanGauge*>& gauges = shown.gauges;
    int v = 0;
    for (auto _ : state) {
        ++v;
        for (std::size_t i = 0; i < gauges.size(); ++i)
            gauges[i]->setValue(value(v, double(i)));
        shown.runPass();
    }
    state.counters["gauges_per_turn"] = double(GaugeWidget::GAUGES_PER_TURN);
    state.SetItemsProcessed(state.iterations());
}

void BM_GatheredPassOfAWindow(benchmark::State& state)
{
    runPasses(state, [](int v, double i) { return (v % 2) ? 30 + i : 60 + i; });
}
BENCHMARK(BM_GatheredPassOfAWindow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same pass where every value is one no gauge showed before, as an
// engine speed or a road speed that moves on: each needle drawn afresh.
void BM_GatheredPassOfValuesMovingOn(benchmark::State& state)
{
    runPasses(state, [](int v, double i) { return 30 + std::fmod(0.037 * v + 3.1 * i, 60.0); });
}
BENCHMARK(BM_GatheredPassOfValuesMovingOn)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
