// Repaint cost of the dial gauges: one gauge after a value change, and a
// whole fan page (the 13-fan page, the most gauges) after a bank value
// change, both at the largest gauge edge (200 px). These set the cost of
// following a saturated bus.

#include "core/GlobalSignals.h"
#include "efan/FanPages.h"
#include "gauges/GaugeWidget.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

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
