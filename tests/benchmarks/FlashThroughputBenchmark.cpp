// Flashing throughput over the bench: the sequence against a simulated
// bootloader that paces every frame as a 500 kbit/s bus would, over each
// fake adapter driver (RP1210, Kvaser, Vector), with the controller's flow
// control asking for a block size and a separation time (STmin). The
// figure is the image data sent per second during the TransferData steps;
// the bound is what the bus, the flow control and the sequence's pauses
// allow for the same requests (frames of 131 bits, stuff bits not counted):
// per request its first frame, the controller's flow control (one more
// after each full block), the consecutive frames, each at least STmin after
// the one before (from one block to the next too, as the controller
// checks), the reply, then the Tester Present that releases the next request
// and its reply, or the pause after it when that is longer.
//
// Names: BM_FlashThroughput/ADAPTER/KiB/pause ms/max block length/block size/STmin byte
//
//   bytes_per_second   measured
//   bound              upper bound for the case
//   of_bound           measured / bound
//   whole_flash_s      the whole sequence, date to reset
//   host_steal_pct     the share of the machine's processor time its
//                      hypervisor took meanwhile (-1: not known); a
//                      separation time waited for then can end late

#include "Bootloader.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "HostSteal.h"
#include "IsoTpChannel.h"
#include "Log.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/RP1210Support.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "uds/FlashImage.h"
#include "uds/FlashingSequence.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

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

// The shortest time the TransferData requests of `bytes` can take: the
// bus at the bit rate, the controller's flow control (`blockSize`, `stMin`
// byte) and `pause` after each positive reply.
double boundSeconds(int bytes, int maxBlockLength, int blockSize, uint8_t stMin, double pause)
{
    const auto requests = FlashImage::generate_uds_messages(QByteArray(bytes, 'x'), maxBlockLength);
    const double ft = std::chrono::duration<double>(bench::Bootloader::frameTime(kBitRate)).count();
    const double st = std::chrono::duration<double>(bench::separationTime(stMin)).count();
    double seconds = 0;
    for (const FlashImage::Request& r : *requests) {
        const int length = r.dataBytes + 2; // SID and counter
        if (length <= 7) {
            seconds += ft;
        } else {
            const int consecutive = (length - 6 + 6) / 7;
            // First frame, flow control, the first consecutive frame; then
            // from the start of one consecutive frame to the next: a frame,
            // or a frame and a flow control after a full block, or STmin.
            seconds += 3 * ft;
            for (int i = 2; i <= consecutive; ++i) {
                const bool afterBlock = blockSize > 0 && (i - 1) % blockSize == 0;
                seconds += std::max(afterBlock ? 2 * ft : ft, st);
            }
        }
        // The reply, then the Tester Present and its reply, or the pause that
        // runs from the Tester Present when it is longer.
        seconds += ft + std::max(2 * ft, pause);
    }
    return seconds;
}

const char* const kAdapters[] = { "RP1210", "Kvaser", "Vector" };

// Connects through the fake driver of `adapter` (an index of kAdapters) at 500 kbit/s.
bool connect(CANClient& client, int adapter)
{
    client.change_client_variable(QString::fromLatin1(kAdapters[adapter]));
    switch (adapter) {
    case 0:
        if (!client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1"))).ok())
            return false;
        return AdapterFactory::rp1210Of(client).setAllFiltersToPass() == 0;
    case 1:
        if (!AdapterFactory::kvaserOf(client))
            return false;
        AdapterFactory::kvaserOf(client)->update_variables(0, canlib::kBitrate500K);
        return client.connect().ok();
    default:
        AdapterFactory::vectorOf(client).update_variables(QStringLiteral("VN1630A Channel 1"), 2, 500000);
        return client.connect().ok();
    }
}

// args: image KiB, pause after each positive TransferData reply (ms), max
// block length, block size and STmin byte of the controller's flow control
void BM_FlashThroughput(benchmark::State& state, int adapter)
{
    const int bytes = int(state.range(0)) * 1024;
    const int pause = int(state.range(1));
    const int maxBlock = int(state.range(2));
    const int blockSize = int(state.range(3));
    const auto stMin = uint8_t(state.range(4));

    bench::ControllerBench controllers;
    auto cfg = bench::defaultConfig("efan");
    cfg->timing.dm1Period = std::chrono::milliseconds(0);
    cfg->timing.isoTp.blockSize = uint8_t(blockSize);
    cfg->timing.isoTp.stMin = stMin;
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
    SessionRunner runner(QStringLiteral("flashing runner"));
    const FlashImage::Image img = image(bytes);
    double transferSeconds = 0, wholeSeconds = 0;
    int runs = 0;
    const double stolen0 = perf::stolenSeconds();
    QElapsedTimer caseTime;
    caseTime.start();
    for (auto _ : state) {
        CANClient client;
        if (!connect(client, adapter)) {
            state.SkipWithError("the fake driver does not connect");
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
        FlashingSequence seq(client, runner, 0x4E, img, timings);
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
    const double bound = bytes / boundSeconds(bytes, maxBlock, blockSize, stMin, pause / 1000.0);
    state.counters["bytes_per_second"] = measured;
    state.counters["bound"] = bound;
    state.counters["of_bound"] = measured / bound;
    state.counters["whole_flash_s"] = wholeSeconds / runs;
    state.counters["host_steal_pct"]
        = perf::stolenPercent(stolen0, perf::stolenSeconds(), caseTime.nsecsElapsed() / 1e9);
}

// The cases of every adapter: image KiB, pause ms, max block length, block size, STmin byte.
void registerCases()
{
    for (int adapter = 0; adapter < 3; ++adapter) {
        benchmark::RegisterBenchmark(
            (std::string("BM_FlashThroughput/") + kAdapters[adapter]).c_str(), BM_FlashThroughput, adapter)
            ->Args({ 64, 0, 0xFFF, 0, 0 })
            ->Args({ 64, 50, 0xFFF, 0, 0 })
            ->Args({ 64, 0, 0x402, 0, 0 })
            ->Args({ 256, 0, 0xFFF, 0, 0 })
            ->Args({ 256, 50, 0xFFF, 0, 0 })
            ->Args({ 64, 0, 0xFFF, 8, 0 })
            ->Args({ 16, 0, 0xFFF, 0, 1 })
            ->Args({ 16, 0, 0xFFF, 8, 1 })
            ->Args({ 16, 0, 0xFFF, 0, 5 })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A private bus and the fake drivers where the adapter layers look for
    // them (the Kvaser driver counts as installed with a library in both
    // driver folders of the home folder).
    QTemporaryDir bus;
    qputenv("TARVIK_VBUS_DIR", bus.path().toLocal8Bit());
    qputenv("TARVIK_VBUS_NAME", QByteArray("flashbench") + QByteArray::number(qint64(::getpid())));
    const QString home = bus.filePath(QStringLiteral("home"));
    for (const char* sub : { "/Program Files/Kvaser/Drivers", "/Program Files/Kvaser/Drivers/32" }) {
        QDir().mkpath(home + QLatin1String(sub));
        QFile f(home + QLatin1String(sub) + QStringLiteral("/libcanlib.so"));
        if (f.open(QIODevice::WriteOnly))
            f.write("driver");
    }
    qputenv("HOME", home.toLocal8Bit());
    qputenv("TARVIK_RP1210_DIR", QByteArray(TARVIK_FAKE_RP1210_DIR));
    qputenv("KVDLLPATH", QByteArray(TARVIK_FAKE_CANLIB_DIR));
    qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
    QCoreApplication app(argc, argv);
    // The sequence's lines, for a look after a run.
    Log::openFile(bus.filePath(QStringLiteral("flash.log")));
    if (qEnvironmentVariableIsSet("FLASH_BENCH_LOG"))
        Log::openFile(qEnvironmentVariable("FLASH_BENCH_LOG"));
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
