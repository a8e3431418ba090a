// One cycle of the BTMS page's 10 Hz render at the page's largest size: a
// full set of value updates, the render of what changed (the live elements'
// document reloaded when a shape changed, texts laid out again) and a repaint
// of the whole widget from the cached drawing, measured on the GUI thread.

#include "btms/BTMSSchematic.h"
#include "btms/BTMSSchematicReadouts.h"
#include "efan/FunctionHelpers.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// The schematic's share of a maximised main window on a 1920 x 1200 screen.
const QSize kLargest(1920, 960);

void updateAll(BTMSSchematicReadouts& r, double t)
{
    r.setAmbientTemperature(24.5 + t);
    r.setDischargeTemperature(71.25 + t);
    r.setEvapOutTemperature(6.4 + t);
    r.setCoolantOutTemperature(18.75 + t);
    r.setCoolantInTemperature(27.1 + t);
    r.setCondPressure(1512 + t);
    r.setEvapPressure(348 + t);
    r.setCoolantLevel(82 - t);
    r.setValvePosition(25 + t);
    r.setCompressorSpeedCommand(4200 + t);
    r.setCompressorSpeed(4185 + t);
    r.setCompressorCurrent(12.4 + t);
    r.setCompressorVoltage(648 + t);
    r.setCompressorPower(3.5 + t);
    r.setHeaterVoltage(652 + t);
    r.setHeaterPower(1000 * t);
    r.setHeaterCommand(1000 * t);
    r.setPump1Speed(3120 + t);
    r.setPump1SpeedCommand(65 + t);
    r.setPump2Speed(2890 + t);
    r.setPump2SpeedCommand(55 + t);
    r.setPWM1(60 + t);
    r.setHVILCurrent(9.8 + t);
    r.setFan1Status(1);
    r.setFan2Status(1);
    r.setHVILStatus(1);
    r.setHVILIn(0);
    r.setHVILOut(0);
    r.setLPValue(1);
    r.setHPValue(1);
}

void BM_UpdateAndRender(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("BTMS.svg");
    QFile::copy(QStringLiteral(TARVIK_BTMS_SVG), path);
    BTMSSchematic schematic(
        path, nullptr, [] { return false; }, false);
    schematic.resize(kLargest);
    QImage target(kLargest, QImage::Format_ARGB32_Premultiplied);
    double t = 0;
    for (auto _ : state) {
        updateAll(schematic.readouts(), t);
        t = t > 5 ? 0 : t + 0.1;
        schematic.renderTree();
        target.fill(Qt::white);
        schematic.render(&target); // the repaint the render schedules
    }
}
BENCHMARK(BM_UpdateAndRender)->Unit(benchmark::kMillisecond);

// The parts: updates alone, serialisation alone.
void BM_UpdatesOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("BTMS.svg");
    QFile::copy(QStringLiteral(TARVIK_BTMS_SVG), path);
    BTMSSchematic schematic(
        path, nullptr, [] { return false; }, false);
    double t = 0;
    for (auto _ : state) {
        updateAll(schematic.readouts(), t);
        t = t > 5 ? 0 : t + 0.1;
    }
}
BENCHMARK(BM_UpdatesOnly)->Unit(benchmark::kMicrosecond);

void BM_SerializeOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("BTMS.svg");
    QFile::copy(QStringLiteral(TARVIK_BTMS_SVG), path);
    BTMSSchematic schematic(
        path, nullptr, [] { return false; }, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(schematic.parser.serialize());
}
BENCHMARK(BM_SerializeOnly)->Unit(benchmark::kMicrosecond);

// The renderer's parse of the serialised tree alone.
void BM_ParseOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("BTMS.svg");
    QFile::copy(QStringLiteral(TARVIK_BTMS_SVG), path);
    BTMSSchematic schematic(
        path, nullptr, [] { return false; }, false);
    const QByteArray bytes = schematic.parser.serialize();
    QSvgRenderer renderer;
    for (auto _ : state)
        benchmark::DoNotOptimize(renderer.load(bytes));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

// The repaint alone, at the largest size.
void BM_PaintOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("BTMS.svg");
    QFile::copy(QStringLiteral(TARVIK_BTMS_SVG), path);
    BTMSSchematic schematic(
        path, nullptr, [] { return false; }, false);
    schematic.resize(kLargest);
    QImage target(kLargest, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::white);
        schematic.render(&target);
    }
}
BENCHMARK(BM_PaintOnly)->Unit(benchmark::kMillisecond);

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
