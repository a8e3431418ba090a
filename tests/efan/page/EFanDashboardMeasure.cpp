// Figures of the E-Fan dashboard, measured by hand (not a test):
//  1. CPU use of the program (percent of one core over 30 s) connected to
//     the bench (its own process, normal traffic of every controller and
//     sender) with the E-Fan page visible;
//  2. the time from an E-Fan status frame on the bus to the fan gauge's
//     value changing, median and 99th percentile over 1,000 frames, with a
//     saturated bus (7,600 frames/s of other traffic) behind it.
// Run: build/tests/measure_efan_dashboard [seconds of the CPU measure]

#include "BusPeer.h"
#include "ControlMainWindow.h"
#include "EFanPage.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "efan/EFanDecoder.h"
#include "efan/FanPages.h"
#include "efan/J1939Gauges.h"
#include "efan/RP1210Handler.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

vbus::Frame frame(quint32 id, std::array<quint8, 8> data)
{
    vbus::Frame f;
    f.id = id;
    f.dlc = 8;
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int cpuSecondsToMeasure = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    buspeer::FakeDrivers drivers;
    drivers.SetUp();

    QProcess bench;
    bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bench.start(QStringLiteral(TARVIK_BENCH_PROGRAM),
        { QStringLiteral("--bus"), QString::fromStdString(drivers.bus->name()),
            QStringLiteral("--controllers"),
            QStringLiteral("efan,ecp,mcp,rooftop,engine,transmission,aux-cm1,fan-requests,wave,pcs") });
    if (!bench.waitForStarted(5000)) {
        std::fprintf(stderr, "the bench did not start\n");
        return 2;
    }

    backend().start(); // as the start-up does before the windows
    ControlMainWindow window;
    window.switchToEFan();
    window.show();
    emit GlobalSignals().RP1210.StartConnect();
    FanPage& page = *window.efanPage->FanPages->page(0);
    if (!testsupport::waitUntil([&] { return !page.gauge(5)->displayValue().isEmpty(); }, 30000)) {
        std::fprintf(stderr, "no E-Fan status reached the gauges\n");
        return 2;
    }
    runFor(3000); // discovery settles, the windows open

    // Which widgets paint, and how often: the GUI thread's main cost.
    struct PaintCounter : QObject {
        std::map<QString, int> counts;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++counts[QString::fromLatin1(o->metaObject()->className())];
            return false;
        }
    } paints;
    app.installEventFilter(&paints);
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    runFor(cpuSecondsToMeasure * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::printf("CPU with the E-Fan page visible, bench traffic: %.2f %% of one core over %.1f s\n",
        100.0 * cpu / wall, wall);
    app.removeEventFilter(&paints);
    for (const auto& [name, n] : paints.counts)
        std::printf("  paints of %s: %.1f per second\n", qPrintable(name), n / wall);

    // Latency: the bench's E-Fan falls silent (the bench process ends);
    // this node sends the status frames and the background load.
    bench.terminate();
    bench.waitForFinished(5000);
    std::unique_ptr<vbus::Member> node = vbus::Member::join(drivers.bus->name());
    std::mutex lock;
    std::map<int, Clock::time_point> sentAt; // shown speed -> send time of its latest frame
    std::vector<double> latencies;
    constexpr int kFrames = 1000;
    std::atomic<bool> done { false };
    std::atomic<int> lastSpeed { -1 };

    FanGauge* gauge = page.gauge(5);
    QObject probe;
    QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::Bank1Update, &probe, [&](int) {
        // Runs after the page's own slot: the gauge has taken the value.
        const auto now = Clock::now();
        const int shown = int(gauge->value().value_or(-1));
        if (shown == lastSpeed.load())
            return;
        lastSpeed = shown;
        std::lock_guard<std::mutex> g(lock);
        auto it = sentAt.find(shown);
        if (it != sentAt.end() && latencies.size() < size_t(kFrames))
            latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    });

    std::thread sender([&] {
        int statusIndex = 0;
        int background = 0;
        auto next = Clock::now();
        while (!done) {
            // 10 ms slices: 76 background frames (7,600/s) and one status frame.
            for (int i = 0; i < 76; ++i) {
                node->send(
                    frame(0x18FEF211, { quint8(background), quint8(background >> 8), 0, 0, 0, 0, 0, 0 }));
                ++background;
            }
            // RAD raw bytes 82, 84, ... give distinct shown speeds.
            const quint8 raw = quint8(82 + 2 * (statusIndex % 60));
            const int speed = efan::calculateSpeed(raw * 0.5).bank;
            {
                std::lock_guard<std::mutex> g(lock);
                sentAt[speed] = Clock::now();
            }
            node->send(frame(0x18B1FF4E, { raw, 100, 100, 0xFF, 0xFF, 0xFF, 0x00, 0xFF }));
            ++statusIndex;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    testsupport::waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return latencies.size() >= size_t(kFrames);
        },
        60000);
    done = true;
    sender.join();

    std::vector<double> sorted;
    {
        std::lock_guard<std::mutex> g(lock);
        sorted = latencies;
    }
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) {
        std::fprintf(stderr, "no gauge change measured\n");
        return 2;
    }
    std::printf("status frame to gauge value, %zu frames, 7600 frames/s background: median %.3f ms, "
                "99th percentile %.3f ms, max %.3f ms\n",
        sorted.size(), sorted[sorted.size() / 2],
        sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)], sorted.back());

    window.rp1210->killThreads();
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
    drivers.TearDown();
    return 0;
}
