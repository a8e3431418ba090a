// What the GUI thread pays for the bus: a program run by hand that prints
// figures and asserts none.
//
// Phase "capture": a sender thread passes frames to a running CAN capture
// through the hub (SendDataToCANCapture, as the receive router does) at a
// chosen rate; printed are the GUI thread's CPU time per second of traffic
// and the longest gap between the ticks of a 5 ms GUI-thread timer (a save
// on the GUI thread shows as a long gap).
//
// Phase "dm1": four fault views as the program has them (two pages in a
// stack, one shown, and their two hidden pop-ups) and a thread that emits a
// changing DM1 every 20 ms, with the capture's traffic in the background or
// without it; printed are the percentiles of the time from the emission to
// the shown box's next paint.
//
//   bench_gui_path [--seconds S] [--rate FPS] [--phase capture|dm1|all]

#include "DiagnosticMessage.h"
#include "FaultCodes.h"
#include "J1939Message.h"
#include "adapters/RP1210Support.h"
#include "bus/CANDataCapture.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "dtc/DM1MessageParser.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Emits `rate` frames a second through the hub until stopped, in 1 ms slices.
class Traffic {
public:
    explicit Traffic(double rate)
        : rate_(rate)
    {
    }
    ~Traffic() { stop(); }
    void start()
    {
        if (rate_ <= 0)
            return;
        running_ = true;
        thread_ = std::thread([this] {
            const auto begin = Clock::now();
            quint32 seq = 0;
            while (running_) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
                const auto due = quint64(elapsed * rate_);
                while (sent_ < due) {
                    QByteArray d(8, char(0));
                    for (int i = 0; i < 4; ++i)
                        d[i] = char((seq >> (8 * i)) & 0xFF);
                    ++seq;
                    emit GlobalSignals().RP1210.SendDataToCANCapture(
                        J1939Message(0xF004, 3, 0x00, 0xFF, d), QStringLiteral("rx"));
                    ++sent_;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            cpu_ = threadCpuSeconds();
        });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    quint64 sent() const { return sent_; }
    // The sending thread's CPU time per frame, in microseconds (after stop).
    double cpuPerFrameUs() const { return sent_ ? cpu_ * 1e6 / double(sent_) : 0; }

private:
    double rate_;
    std::atomic<bool> running_ { false };
    std::atomic<quint64> sent_ { 0 };
    double cpu_ = 0;
    std::thread thread_;
};

// The longest gap between two ticks of a 5 ms timer on the GUI thread.
class Ticker : public QObject {
public:
    Ticker()
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 t = nowNs();
            if (last)
                maxGapNs = std::max(maxGapNs, t - last);
            last = t;
        });
        timer.start(5);
    }
    QTimer timer;
    qint64 last = 0;
    qint64 maxGapNs = 0;
};

// Runs the GUI thread's event loop, which sleeps while it has nothing to do.
void runFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct CpuWindow {
    double cpu0 = threadCpuSeconds();
    qint64 wall0 = nowNs();
    double percent() const
    {
        const double wall = double(nowNs() - wall0) / 1e9;
        return wall > 0 ? 100.0 * (threadCpuSeconds() - cpu0) / wall : 0;
    }
};

// One capture of `seconds` at `rate`; with `ticking`, the 5 ms timer runs
// and its longest gap is printed, else the GUI thread's CPU time (the
// timer's own cost left out).
void captureRun(double seconds, double rate, const QString& folder, bool ticking)
{
    CANDataCapture capture;
    capture.setFolder(folder);
    capture.connectSignals();
    int saves = 0;
    QObject::connect(&capture, &CANDataCapture::traceSaved, [&saves] { ++saves; });
    emit GlobalSignals().RP1210.StartCANCapture();
    std::unique_ptr<Ticker> ticker;
    if (ticking)
        ticker = std::make_unique<Ticker>();
    Traffic traffic(rate);
    runFor(0.2);
    const CpuWindow cpu;
    traffic.start();
    runFor(seconds);
    traffic.stop();
    runFor(0.2); // what is on its way arrives
    const double percent = cpu.percent();
    emit GlobalSignals().RP1210.StopCANCapture();
    runFor(0.5);
    if (ticking)
        std::printf(
            "capture: %.0f frames/s for %.1f s, %llu frames, %d trace files: longest GUI timer gap %.1f ms\n",
            rate, seconds, static_cast<unsigned long long>(traffic.sent()), saves,
            double(ticker->maxGapNs) / 1e6);
    else
        std::printf(
            "capture: %.0f frames/s for %.1f s, %llu frames, %d trace files: GUI thread %.2f %% of a core, "
            "sending thread %.2f us per frame\n",
            rate, seconds, static_cast<unsigned long long>(traffic.sent()), saves, percent,
            traffic.cpuPerFrameUs());
}

void phaseCapture(double seconds, double rate, const QString& folder)
{
    captureRun(seconds, rate, folder, false);
    captureRun(seconds, rate, folder, true);
}

using testsupport::dtc;

// Records the time from a DM1's emission to the next paint of `view`, and
// the GUI thread's own part of it: its CPU time and wall time from taking
// the DM1 off its queue to that paint (on a loaded host the rest is the
// wait for a core).
class PaintProbe : public QObject {
public:
    explicit PaintProbe(QWidget* view) { view->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            const qint64 since = pending.exchange(0);
            if (since) {
                samples.push_back(double(nowNs() - since) / 1e6);
                if (delivered) {
                    cpu.push_back((threadCpuSeconds() - deliveredCpu) * 1e3);
                    wall.push_back(double(nowNs() - delivered) / 1e6);
                }
            }
            delivered = 0;
        }
        return false;
    }
    // On the GUI thread, as the DM1 is taken off the queue.
    void taken()
    {
        if (!delivered && pending.load()) {
            delivered = nowNs();
            deliveredCpu = threadCpuSeconds();
        }
    }
    std::atomic<qint64> pending { 0 };
    qint64 delivered = 0;
    double deliveredCpu = 0;
    std::vector<double> samples, cpu, wall;
};

// Calls `seen` at each event of the object it filters.
class ModelEvents : public QObject {
public:
    explicit ModelEvents(std::function<void()> f)
        : seen(std::move(f))
    {
    }
    bool eventFilter(QObject*, QEvent*) override
    {
        seen();
        return false;
    }
    std::function<void()> seen;
};

QString percentiles(std::vector<double> s)
{
    std::sort(s.begin(), s.end());
    auto pct = [&s](double p) {
        return s.empty() ? 0.0 : s[std::min(s.size() - 1, size_t(p * double(s.size())))];
    };
    return QString::asprintf("p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms", pct(0.5), pct(0.9),
        pct(0.99), s.empty() ? 0.0 : s.back());
}

void phaseDm1(double seconds, double rate, const QString& folder)
{
    // The probe hears of each DM1 as the fault model's event comes.
    PaintProbe* probe_ptr = nullptr;
    DM1FaultModel model(DM1MessageParser::metadata());
    model.connectSignals();
    ModelEvents modelEvents([&probe_ptr] {
        if (probe_ptr)
            probe_ptr->taken();
    });
    model.installEventFilter(&modelEvents);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new QStackedWidget(&window);
    layout->addWidget(stack);
    auto* efan = new DM1FaultBox(model, true);
    auto* btms = new DM1FaultBox(model, true);
    stack->addWidget(efan);
    stack->addWidget(btms);
    stack->setCurrentIndex(0);
    window.resize(400, 300);
    window.show();
    runFor(0.3);

    CANDataCapture capture;
    capture.setFolder(folder);
    capture.connectSignals();
    if (rate > 0)
        emit GlobalSignals().RP1210.StartCANCapture();
    Traffic traffic(rate);
    PaintProbe probe(efan->viewport());
    probe_ptr = &probe;
    const CpuWindow cpu;
    traffic.start();

    std::atomic<bool> running { true };
    std::thread dm1([&] {
        const QVector<QVector<DiagnosticTroubleCode>> sets = {
            { dtc(DM1_FAN_SPN_BEGIN, 1), dtc(DM1_REVERSE_SPN, 31) },
            { dtc(DM1_FAN_SPN_BEGIN, 1), dtc(DM1_FAN_SPN_BEGIN + 2, 0), dtc(DM1_REVERSE_SPN, 31) },
            { dtc(DM1_VOLTAGE_SPN_BEGIN, 0) },
        };
        int n = 0;
        while (running) {
            qint64 expected = 0;
            probe.pending.compare_exchange_strong(expected, nowNs());
            emit GlobalSignals().RP1210.DM1Message(
                DiagnosticMessage(0x4E, 0x04, 0x00, sets[n++ % sets.size()]));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    runFor(seconds);
    running = false;
    dm1.join();
    traffic.stop();
    const double percent = cpu.percent();
    runFor(0.2);
    if (rate > 0)
        emit GlobalSignals().RP1210.StopCANCapture();
    runFor(0.3);

    probe_ptr = nullptr;
    std::printf("dm1: background %.0f frames/s, %zu DM1s painted; GUI thread %.2f %% of a core\n"
                "  bus to paint:            %s\n"
                "  queue to paint, wall:    %s\n"
                "  queue to paint, GUI CPU: %s\n",
        rate, probe.samples.size(), percent, qPrintable(percentiles(probe.samples)),
        qPrintable(percentiles(probe.wall)), qPrintable(percentiles(probe.cpu)));
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
        qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir settings;
    if (settings.isValid() && qEnvironmentVariableIsEmpty("TARVIK_SETTINGS_DIR"))
        qputenv("TARVIK_SETTINGS_DIR", settings.path().toLocal8Bit());
    QApplication app(argc, argv);
    double seconds = 10;
    double rate = 7600;
    QString phase = QStringLiteral("all");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--rate"))
            rate = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--phase"))
            phase = args[i + 1];
    }
    QTemporaryDir traces;
    if (phase == QLatin1String("all") || phase == QLatin1String("capture"))
        phaseCapture(seconds, rate, traces.path());
    if (phase == QLatin1String("all") || phase == QLatin1String("dm1")) {
        phaseDm1(seconds, rate, traces.path());
        phaseDm1(seconds, 0, traces.path());
    }
    return 0;
}
