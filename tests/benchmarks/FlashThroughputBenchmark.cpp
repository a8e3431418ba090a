// Flashing throughput over the bench: the sequence against a simulated
// bootloader that paces every frame as a 500 kbit/s bus would, over the
// fake Vector driver. The figure is the image data sent per second during
// the TransferData steps; the bound is what the bus allows for the same
// requests: each request's first and consecutive frames, the controller's
// flow control and its reply, 131 bits each (stuff bits not counted).
//
//   bytes_per_second   measured
//   bound              upper bound at 500 kbit/s
//   of_bound           measured / bound
//   whole_flash_s      the whole sequence, date to reset

#include "Bootloader.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "Log.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "uds/FlashImage.h"
#include "uds/FlashingSequence.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <random>

#include <unistd.h>

namespace {

constexpr uint32_t kBitRate = 500000;

FlashImage::Image image(int bytes)
{
    std::mt19937 gen(3);
    FlashImage::Block b;
    b.address = 0x08000000;
    b.key = QStringLiteral("08000000");
    b.data.resize(bytes);
    for (int i = 0; i < bytes; ++i)
        b.data[i] = char(gen() & 0xFF);
    FlashImage::Image img;
    img.blocks.push_back(b);
    return img;
}

// The bus time the TransferData requests of `bytes` need at the bit rate.
double boundSeconds(int bytes, int maxBlockLength)
{
    const auto requests = FlashImage::generate_uds_messages(QByteArray(bytes, 'x'), maxBlockLength);
    int frames = 0;
    for (const FlashImage::Request& r : *requests)
        frames += bench::Bootloader::framesOf(std::size_t(r.dataBytes + 2)) + 1; // + the reply
    return frames * std::chrono::duration<double>(bench::Bootloader::frameTime(kBitRate)).count();
}

// args: image KiB, pause after each positive TransferData reply (ms), max block length
void BM_FlashThroughput(benchmark::State& state)
{
    const int bytes = int(state.range(0)) * 1024;
    const int pause = int(state.range(1));
    const int maxBlock = int(state.range(2));

    bench::ControllerBench controllers;
    auto cfg = bench::defaultConfig("efan");
    cfg->timing.dm1Period = std::chrono::milliseconds(0);
    auto controller = bench::makeController(*cfg);
    bench::Bootloader::Config bootCfg;
    bootCfg.paceBitRate = kBitRate;
    bootCfg.maxBlockLength = uint16_t(maxBlock);
    bootCfg.requireLogin = false;
    auto boot = bench::Bootloader::install(*controller, bootCfg);
    bench::SimulatedController* ctrl = controller.get();
    controllers.add(std::move(controller));
    std::string why;
    if (!controllers.start(vbus::busNameFromEnvironment(), &why)) {
        state.SkipWithError(why.c_str());
        return;
    }

    FlashingTimings timings;
    timings.pauseAfterTransfer = std::chrono::milliseconds(pause);
    const FlashImage::Image img = image(bytes);
    double transferSeconds = 0, wholeSeconds = 0;
    int runs = 0;
    for (auto _ : state) {
        CANClient client;
        client.change_client_variable(QStringLiteral("Vector"));
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
        if (!client.connect().ok()) {
            state.SkipWithError("the fake Vector driver does not connect");
            break;
        }
        client.start_rx();
        // The programming session, as the flashing login leaves it (its
        // replies are the ones the sequence hears).
        UdsLink(client).send(0x4E, fill_bytes(QByteArray::fromHex("021002")));
        QElapsedTimer wait;
        wait.start();
        while (ctrl->udsDiagnostics()->session() != bench::UdsSession::Programming && wait.elapsed() < 5000)
            QThread::msleep(5);
        FlashingSequence seq(client, 0x4E, img, timings);
        QElapsedTimer whole, transfer;
        bool done = false;
        QObject::connect(&AllSignal(), &FlashingSignalsClass::UpdateStepperStatus, &seq, [&](int stage) {
            if (stage == 3)
                transfer.start();
        });
        QObject::connect(&AllSignal(), &FlashingSignalsClass::DoneTransferData, &seq,
            [&] { transferSeconds += transfer.nsecsElapsed() / 1e9; });
        QObject::connect(&seq, &FlashingSequence::finished, &seq, [&] { done = true; });
        QObject::connect(&seq, &FlashingSequence::stopped, &seq, [&] { done = true; });
        QObject::connect(
            &AllSignal(), &FlashingSignalsClass::UpdateResultLabel, &seq, [](const QString& text) {
                if (!text.isEmpty())
                    Log::info(text);
            });
        QEventLoop loop;
        QObject::connect(&seq, &FlashingSequence::finished, &loop, &QEventLoop::quit);
        QObject::connect(&seq, &FlashingSequence::stopped, &loop, &QEventLoop::quit);
        whole.start();
        seq.start();
        if (!done)
            loop.exec();
        wholeSeconds += whole.nsecsElapsed() / 1e9;
        if (seq.step() != FlashingSequence::Step::Succeeded) {
            Log::error(QStringLiteral("bench saw %1 transfer requests").arg(boot->transferRequests()));
            state.SkipWithError("the flashing did not succeed");
            break;
        }
        ++runs;
        client.stop_rx();
        client.disconnect();
    }
    controllers.stop();
    if (runs == 0)
        return;
    const double measured = double(bytes) * runs / transferSeconds;
    const double bound = bytes / boundSeconds(bytes, maxBlock);
    state.counters["bytes_per_second"] = measured;
    state.counters["bound"] = bound;
    state.counters["of_bound"] = measured / bound;
    state.counters["whole_flash_s"] = wholeSeconds / runs;
}

BENCHMARK(BM_FlashThroughput)
    ->Args({ 64, 0, 0xFFF })
    ->Args({ 64, 50, 0xFFF })
    ->Args({ 64, 0, 0x402 })
    ->Args({ 256, 0, 0xFFF })
    ->Args({ 256, 50, 0xFFF })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // A private bus and the fake Vector driver.
    QTemporaryDir bus;
    qputenv("TARVIK_VBUS_DIR", bus.path().toLocal8Bit());
    qputenv("TARVIK_VBUS_NAME", QByteArray("flashbench") + QByteArray::number(qint64(::getpid())));
    qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
    QCoreApplication app(argc, argv);
    // The sequence's lines, for a look after a run.
    Log::openFile(bus.filePath(QStringLiteral("flash.log")));
    if (qEnvironmentVariableIsSet("FLASH_BENCH_LOG"))
        Log::openFile(qEnvironmentVariable("FLASH_BENCH_LOG"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
