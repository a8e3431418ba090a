// Figures of the E-Fan dashboard, measured by hand (not a test). Each part
// runs in a process of its own, so that each CPU figure is that part's
// alone; the bench's controllers run in a process of their own too.
//  1. live: the main window's E-Fan page with the ECP/MCP and rooftop
//     status windows open, connected to the bench (every controller and
//     sender): the process's and the GUI thread's share of a core and the
//     paints per second by class; then, with DM1s about every 100 ms among the
//     traffic for 60 s (or the CPU figure's time, if longer), the time from
//     a DM1 on the bus to its fault box painted
//     beside the time to a bare bus member, and where that time went: the
//     receive thread, the GUI thread's wake-up, its other work, the fault
//     model and box, and the paint itself;
//  2. anchor: a small widget set of as many dials as the live part showed,
//     each painted from a cached face with only its changed needle and
//     value text, fed at the live part's rate of gauge paints;
//  3. idle: the landing page and the status windows the controllers open,
//     connected, no other traffic;
//  4. latency: the time from an E-Fan status frame on the bus to the fan
//     gauge's value changing, median and 99th percentile over 1,000 frames,
//     with a saturated bus (7,600 frames/s of other traffic) behind it;
//  5. reader: the live part's traffic taken off the bus through the same
//     driver by one thread of blocking reads that does nothing with it: what
//     any program reading this driver's frames pays, beside the page.
// The live part, its anchor and the reader run in turns, `rounds` times
// (3 unless given), so that a slow spell of the host meets all three; the
// summary gives each round and the medians.
// Run: build/tests/measure_efan_dashboard [seconds per CPU figure, 30]
// [rounds] (--part live|anchor|idle|latency|reader runs one part on its
// own; --part dm1 the live part's DM1 latency and its stages alone, their
// phase walking through the gauges' repaint cycle).

#include "BusPeer.h"
#include "BusSide.h"
#include "ControlMainWindow.h"
#include "EFanPage.h"
#include "HostSteal.h"
#include "LandingPageWindow.h"
#include "PageSelection.h"
#include "RP1210Client.h"
#include "RP1210Messages.h"
#include "TestSupport.h"
#include "ThreadCpu.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"
#include "efan/EFanDecoder.h"
#include "efan/FanPageFeed.h"
#include "efan/FanPages.h"
#include "efan/J1939Gauges.h"
#include "efan/RP1210Handler.h"
#include "efan/StatusWindows.h"
#include "gauges/GaugeWidget.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double cpuClock(clockid_t id)
{
    timespec t {};
    clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of the process and of the calling (GUI) thread.
struct Cpu {
    double process = cpuClock(CLOCK_PROCESS_CPUTIME_ID);
    double gui = cpuClock(CLOCK_THREAD_CPUTIME_ID);
};

struct Share {
    double process = 0, gui = 0, seconds = 0;
    double stolen = -1; // per cent of the machine's processor time the hypervisor took
    // Each thread's share, by where it was started.
    std::vector<std::pair<QString, double>> threads;
};

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The process's and the GUI thread's share of a core over `seconds`.
Share measure(int seconds)
{
    const std::vector<perf::ThreadSample> threads = perf::sampleThreads();
    const double stolen0 = perf::stolenSeconds();
    const Cpu before;
    const auto wall0 = Clock::now();
    runFor(seconds * 1000);
    const Cpu after;
    Share s;
    s.seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
    s.stolen = perf::stolenPercent(stolen0, perf::stolenSeconds(), s.seconds);
    s.process = 100.0 * (after.process - before.process) / s.seconds;
    s.gui = 100.0 * (after.gui - before.gui) / s.seconds;
    for (const perf::ThreadUse& t : perf::threadUse(threads, perf::sampleThreads()))
        s.threads.emplace_back(t.label, 100.0 * t.cpuSeconds / s.seconds);
    return s;
}

// The share of the threads the adapter driver started inside its own
// library: here the bench's fake, which stands in for a vendor's driver.
double driverShare(const Share& s)
{
    double pct = 0;
    for (const auto& [label, p] : s.threads) {
        if (label.contains(QLatin1String("(libTARVIKFAKE")) || label.contains(QLatin1String("(libcanlib"))
            || label.contains(QLatin1String("(libvxlapi")))
            pct += p;
    }
    return pct;
}

// The threads' shares, those of a tenth of a percent or more each, and
// the program's own threads apart from the driver's.
void printThreads(const Share& s)
{
    for (const auto& [label, pct] : s.threads) {
        if (pct >= 0.1)
            std::printf("    %.2f %%  %s\n", pct, qPrintable(label));
    }
    const double driver = driverShare(s);
    std::printf("  the program's own threads %.2f %%, the adapter driver's threads %.2f %%\n",
        s.process - driver, driver);
}

double loadAverage()
{
    double l[1] = { 0 };
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

vbus::Frame frame(quint32 id, std::array<quint8, 8> data)
{
    vbus::Frame f;
    f.id = id;
    f.dlc = 8;
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

// A DM1 from the measured source with one fault, SPN kDm1SpnBase + k.
vbus::Frame measuredDm1(quint32 k)
{
    const quint32 spn = perf::kDm1SpnBase + k % perf::kDm1SpnCount;
    return frame(0x18FECA00u | perf::kDm1Source,
        { 0x04, 0xFF, quint8(spn), quint8(spn >> 8), quint8(((spn >> 16) & 0x07) << 5 | 3), 0x01, 0xFF,
            0xFF });
}

// The measured DM1 number a frame carries, if it is one.
std::optional<quint32> measuredDm1Number(const vbus::Frame& f)
{
    if ((f.id & 0x03FFFF00u) != 0x00FECA00u || (f.id & 0xFF) != perf::kDm1Source)
        return std::nullopt;
    const quint32 spn = quint32(f.data[2]) | (quint32(f.data[3]) << 8) | (quint32(f.data[4] >> 5) << 16);
    if (spn < perf::kDm1SpnBase || spn >= perf::kDm1SpnBase + perf::kDm1SpnCount)
        return std::nullopt;
    return spn - perf::kDm1SpnBase;
}

struct Percentiles {
    std::size_t n = 0;
    double median = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v)
{
    Percentiles p;
    std::sort(v.begin(), v.end());
    p.n = v.size();
    if (v.empty())
        return p;
    p.median = v[v.size() / 2];
    p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    p.max = v.back();
    return p;
}

// The bench's controllers in a process of their own.
class Bench {
public:
    Bench(const buspeer::FakeDrivers& drivers, const QString& controllers)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(TARVIK_BENCH_PROGRAM),
            { QStringLiteral("--bus"), QString::fromStdString(drivers.bus->name()),
                QStringLiteral("--controllers"), controllers });
    }
    ~Bench() { stop(); }
    bool started() { return process.waitForStarted(5000); }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        process.waitForFinished(5000);
    }

private:
    QProcess process;
};

const QString kAllSenders
    = QStringLiteral("efan,ecp,mcp,rooftop,engine,transmission,aux-cm1,fan-requests,wave,pcs");

// The fake drivers, the bench's controllers and senders on their bus, and
// the program's bus side started as the start-up does before the windows.
struct BenchRun {
    buspeer::FakeDrivers drivers;
    std::unique_ptr<Bench> bench;
    bool start()
    {
        drivers.SetUp();
        bench = std::make_unique<Bench>(drivers, kAllSenders);
        if (!bench->started()) {
            std::fprintf(stderr, "the bench did not start\n");
            return false;
        }
        backend().start();
        return true;
    }
    void stop()
    {
        bench->stop();
        drivers.TearDown();
    }
};

void shutDown(ControlMainWindow& window)
{
    window.rp1210->killThreads();
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
}

// The pixels a region covers.
qint64 area(const QRegion& region)
{
    qint64 n = 0;
    for (const QRect& r : region)
        n += qint64(r.width()) * r.height();
    return n;
}

// Counts paint events by class, and those of the gauges with the pixels
// they covered.
struct PaintCounter : QObject {
    std::map<QString, int> counts;
    int gauges = 0;
    qint64 gaugePixels = 0;
    qint64 gaugeAreas = 0;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++counts[QString::fromLatin1(o->metaObject()->className())];
            if (auto* g = qobject_cast<GaugeWidget*>(o)) {
                ++gauges;
                gaugePixels += area(static_cast<QPaintEvent*>(e)->region());
                gaugeAreas += qint64(g->width()) * g->height();
            }
        }
        return false;
    }
};

// Records, for each measured DM1, when a shown fault box first painted it:
// when that paint began (what the latency counts) and when it ended (its
// pixels in the window's backing store).
struct FaultBoxPaints : QObject {
    std::vector<DM1FaultBox*> boxes;
    std::mutex lock;
    std::map<quint32, quint64> paintedUs, paintEndUs;
    std::vector<quint32> painting; // GUI thread: the DM1s of the paint under way
    void watch(DM1FaultBox* box)
    {
        boxes.push_back(box);
        box->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::Paint)
            return false;
        const quint64 now = vbus::nowUs();
        for (DM1FaultBox* box : boxes) {
            if (box->viewport() != o)
                continue;
            for (const QString& row : box->rows()) {
                const int colon = row.indexOf(QLatin1Char(':'));
                bool ok = false;
                const quint32 spn = row.left(colon).toUInt(&ok);
                if (colon > 0 && ok && spn >= perf::kDm1SpnBase
                    && spn < perf::kDm1SpnBase + perf::kDm1SpnCount) {
                    std::lock_guard<std::mutex> g(lock);
                    paintedUs.emplace(spn - perf::kDm1SpnBase, now);
                    painting.push_back(spn - perf::kDm1SpnBase);
                }
            }
        }
        return false;
    }
    // The application's word that the paint of `o` returned.
    void paintEnded(QObject* o)
    {
        if (painting.empty()
            || std::none_of(boxes.begin(), boxes.end(), [o](DM1FaultBox* b) { return b->viewport() == o; }))
            return;
        const quint64 now = vbus::nowUs();
        std::lock_guard<std::mutex> g(lock);
        for (quint32 k : painting)
            paintEndUs.emplace(k, now);
        painting.clear();
    }
};

// The application, which tells the fault boxes' probe when a paint ended.
class MeasureApplication : public QApplication {
public:
    using QApplication::QApplication;
    FaultBoxPaints* paints = nullptr; // GUI thread
    bool notify(QObject* o, QEvent* e) override
    {
        const bool paint = e->type() == QEvent::Paint;
        const bool result = QApplication::notify(o, e);
        if (paint && paints)
            paints->paintEnded(o);
        return result;
    }
};

// Where the time of each measured DM1 goes inside the program. The receive
// thread's emission of the DM1 signal is seen by a direct connection on
// that thread; on the GUI thread every event's start is marked (an
// application event filter), and so is each return to the dispatcher's wait
// for events (aboutToBlock), with the fault model's own events apart.
struct Dm1Timeline : QObject {
    enum Kind : quint8 { Block, Event, Model };
    struct Mark {
        quint64 us;
        Kind kind;
        int type;
        const char* cls;
    };
    QObject* model = nullptr;
    std::vector<Mark> marks; // GUI thread only
    std::mutex lock;
    std::map<quint32, quint64> decodedUs; // under lock

    void start(QObject* faults)
    {
        model = faults;
        marks.reserve(1 << 20);
        QObject::connect(
            &GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, this,
            [this](const DiagnosticMessage& m) {
                const quint64 now = vbus::nowUs();
                for (const DiagnosticTroubleCode& dtc : m.dtcs()) {
                    if (dtc.spn >= perf::kDm1SpnBase && dtc.spn < perf::kDm1SpnBase + perf::kDm1SpnCount) {
                        std::lock_guard<std::mutex> g(lock);
                        decodedUs.emplace(dtc.spn - perf::kDm1SpnBase, now);
                    }
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
                marks.push_back({ vbus::nowUs(), Block, 0, nullptr });
            });
        qApp->installEventFilter(this);
    }
    void stop()
    {
        qApp->removeEventFilter(this);
        QAbstractEventDispatcher::instance()->disconnect(this);
        GlobalSignals().RP1210.disconnect(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (marks.size() < marks.capacity())
            marks.push_back(
                { vbus::nowUs(), o == model ? Model : Event, int(e->type()), o->metaObject()->className() });
        return false;
    }
};

// Each measured DM1's time in stages: from the send to the receive thread's
// emission of the DM1 signal (bus, the driver's threads, the reader, router
// and decode), the GUI thread's wake-up when it was waiting for events
// (from the emission to the first event it took), its other work before
// the fault model's event (busy, or queued events ahead), and the model's
// update to the box's paint; and the paint itself, which the latency leaves
// out. Prints each stage's median, p99 and max, and the slowest DM1s with
// the longest events before the model's.
void printDm1Stages(const std::map<quint32, quint64>& sent, const std::map<quint32, quint64>& bare,
    const std::map<quint32, quint64>& painted, const std::map<quint32, quint64>& paintEnded,
    Dm1Timeline& timeline)
{
    std::map<quint32, quint64> decoded;
    {
        std::lock_guard<std::mutex> g(timeline.lock);
        decoded = timeline.decodedUs;
    }
    using Mark = Dm1Timeline::Mark;
    const std::vector<Mark>& marks = timeline.marks;
    const auto byTime = [](const Mark& m, quint64 us) { return m.us < us; };
    struct Row {
        double total, bare, recv, wake, queue, work, paint;
        bool idle;
        std::size_t from, to; // the marks between the emission and the model's event
        quint32 k; // the DM1's number
    };
    std::vector<Row> rows;
    for (const auto& [k, t0] : sent) {
        const auto d = decoded.find(k);
        const auto p = painted.find(k);
        const auto b = bare.find(k);
        const auto e = paintEnded.find(k);
        if (d == decoded.end() || p == painted.end() || b == bare.end() || e == paintEnded.end()
            || d->second < t0 || p->second < t0)
            continue;
        // The model's last event begun before the paint.
        auto model = std::lower_bound(marks.begin(), marks.end(), p->second + 1, byTime);
        while (model != marks.begin() && (--model)->kind != Dm1Timeline::Model) { }
        if (model == marks.end() || model->kind != Dm1Timeline::Model || model->us < t0)
            continue;
        // The model can take its event before the direct connection, made
        // after its own, stamps the emission.
        const quint64 t1 = std::min(d->second, model->us);
        const auto first = std::lower_bound(marks.begin(), marks.end(), t1, byTime);
        const bool idle = first != marks.begin() && std::prev(first)->kind == Dm1Timeline::Block;
        const quint64 woke = idle && first != marks.end() ? std::min(first->us, model->us) : t1;
        rows.push_back({ double(p->second - t0) / 1000.0, double(b->second - t0) / 1000.0,
            double(t1 - t0) / 1000.0, double(woke - t1) / 1000.0, double(model->us - woke) / 1000.0,
            double(p->second - model->us) / 1000.0, double(e->second - p->second) / 1000.0, idle,
            std::size_t(first - marks.begin()), std::size_t(model - marks.begin()), k });
    }
    if (rows.empty())
        return;
    const auto stage = [&](const char* name, double Row::*field) {
        std::vector<double> v;
        for (const Row& r : rows)
            v.push_back(r.*field);
        const Percentiles q = percentiles(v);
        std::printf("    %-58s median %.3f ms, p99 %.3f ms, max %.3f ms\n", name, q.median, q.p99, q.max);
    };
    const auto idle = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.idle; });
    std::printf("  DM1 stages (%zu DM1s with every stage seen; the GUI thread waiting for events at %ld of "
                "them):\n",
        rows.size(), long(idle));
    stage("sent to a bare bus member", &Row::bare);
    stage("sent to the receive thread's DM1 signal", &Row::recv);
    stage("the GUI thread's wake-up (0 when it was busy)", &Row::wake);
    stage("the GUI thread's other work before the model's event", &Row::queue);
    stage("the model's event to the box's paint", &Row::work);
    stage("sent to the box's paint", &Row::total);
    stage("the box's paint (not in the latency)", &Row::paint);
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
    for (std::size_t i = 0; i < std::min<std::size_t>(6, rows.size()); ++i) {
        const Row& r = rows[i];
        std::printf("    slowest %zu (DM1 %u): %.3f ms = %.3f + %.3f + %.3f + %.3f (%s; bare %.3f)", i + 1,
            r.k, r.total, r.recv, r.wake, r.queue, r.work, r.idle ? "waiting" : "busy", r.bare);
        // The longest events before the model's, with their own time
        // (to the next mark).
        std::vector<std::pair<double, std::size_t>> longest;
        for (std::size_t j = r.from; j < r.to && j + 1 < marks.size(); ++j) {
            if (marks[j].kind != Dm1Timeline::Block)
                longest.emplace_back(double(marks[j + 1].us - marks[j].us) / 1000.0, j);
        }
        std::sort(longest.rbegin(), longest.rend());
        std::printf(", %zu events before:", r.to - r.from);
        for (std::size_t j = 0; j < std::min<std::size_t>(3, longest.size()); ++j)
            std::printf(
                " %s/%d %.3f", marks[longest[j].second].cls, marks[longest[j].second].type, longest[j].first);
        std::printf("\n");
    }
}

// ---- part 1: the live page ----------------------------------------------

// The least time the live part sends DM1s for: its p99 is then the 6th
// slowest of 600, not the 3rd of 200, which one slow wake-up or the first
// DM1's change of the box's colour would set.
constexpr int kDm1Seconds = 60;

int live(int seconds, bool cpu = true)
{
    const int dm1Seconds = cpu ? std::max(seconds, kDm1Seconds) : seconds;
    // The DM1s come a little slower than every 100 ms (100.17 ms over
    // 60 s, 100.5 ms over 20 s), so that their phase walks once through the
    // gauges' passes, which run on a fixed 100 ms grid, and every run meets
    // the passes alike.
    const auto period = std::chrono::microseconds(100000 + 10000 / std::max(1, dm1Seconds));
    BenchRun run;
    if (!run.start())
        return 2;
    buspeer::FakeDrivers& drivers = run.drivers;
    ControlMainWindow window;
    window.switchToEFan();
    window.show();
    // A desktop's window: the whole page, its fault box included, on screen.
    window.resize(1920, 1040);
    emit GlobalSignals().RP1210.StartConnect();
    FanPage& page = *window.efanPage->FanPages->page(0);
    const bool up = testsupport::waitUntil(
        [&] {
            return !page.gauge(5)->displayValue().isEmpty() && window.ecp_mcp_window->isVisible()
                && window.HarnelRooftop_window->isVisible();
        },
        30000);
    if (!up) {
        std::fprintf(stderr, "the page or the status windows did not come up\n");
        return 2;
    }
    runFor(3000); // discovery settles

    int shownGauges = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (GaugeWidget* g : top->findChildren<GaugeWidget*>())
            shownGauges += g->isVisible() ? 1 : 0;
    }

    // The CPU share with the bench's traffic alone.
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    const Share share = measure(cpu ? seconds : 1);
    qApp->removeEventFilter(&paints);

    // Then DM1s every 100 ms from a member of their own; a bare member
    // takes them off the bus beside the program.
    std::unique_ptr<vbus::Member> sender = vbus::Member::join(drivers.bus->name());
    std::unique_ptr<vbus::Member> bare = vbus::Member::join(drivers.bus->name());
    FaultBoxPaints boxes;
    for (DM1FaultBox* box : window.findChildren<DM1FaultBox*>()) {
        if (box->isVisible())
            boxes.watch(box);
    }
    static_cast<MeasureApplication*>(qApp)->paints = &boxes;
    Dm1Timeline timeline;
    timeline.start(&backend().faults());
    std::mutex lock;
    std::map<quint32, quint64> sentUs, bareUs;
    std::atomic<bool> done { false };
    std::thread bareThread([&] {
        while (!done) {
            const std::optional<vbus::Frame> f = bare->receive(std::chrono::milliseconds(50));
            if (!f)
                continue;
            const quint64 now = vbus::nowUs();
            if (const auto k = measuredDm1Number(*f)) {
                std::lock_guard<std::mutex> g(lock);
                bareUs.emplace(*k, now);
            }
        }
    });
    std::thread dm1Thread([&] {
        quint32 k = 0;
        auto next = Clock::now();
        while (!done) {
            {
                std::lock_guard<std::mutex> g(lock);
                sentUs[k] = vbus::nowUs();
            }
            sender->send(measuredDm1(k++));
            next += period;
            std::this_thread::sleep_until(next);
        }
    });

    const double dm1Stolen0 = perf::stolenSeconds();
    const auto dm1Wall0 = Clock::now();
    runFor(dm1Seconds * 1000);
    const double dm1Stolen = perf::stolenPercent(
        dm1Stolen0, perf::stolenSeconds(), std::chrono::duration<double>(Clock::now() - dm1Wall0).count());
    done = true;
    dm1Thread.join();
    bareThread.join();
    runFor(500); // the last DM1 paints
    timeline.stop();
    static_cast<MeasureApplication*>(qApp)->paints = nullptr;

    std::vector<double> toBox, toBoxDone, toBare;
    {
        std::lock_guard<std::mutex> g(lock);
        std::lock_guard<std::mutex> g2(boxes.lock);
        for (const auto& [k, sent] : sentUs) {
            const auto b = bareUs.find(k);
            const auto p = boxes.paintedUs.find(k);
            const auto e = boxes.paintEndUs.find(k);
            if (b != bareUs.end())
                toBare.push_back(double(b->second - sent) / 1000.0);
            if (p != boxes.paintedUs.end())
                toBox.push_back(double(p->second - sent) / 1000.0);
            if (e != boxes.paintEndUs.end())
                toBoxDone.push_back(double(e->second - sent) / 1000.0);
        }
    }
    const Percentiles box = percentiles(toBox);
    const Percentiles boxDone = percentiles(toBoxDone);
    const Percentiles member = percentiles(toBare);

    std::printf(
        "live: E-Fan page with the ECP/MCP and rooftop windows open (%d gauges shown), bench traffic, "
        "load %.1f\n",
        shownGauges, loadAverage());
    std::printf("  CPU: process %.2f %% of a core, GUI thread %.2f %%, over %.1f s (host steal %.1f %%)\n",
        share.process, share.gui, share.seconds, share.stolen);
    printThreads(share);
    for (const auto& [name, n] : paints.counts)
        std::printf("  paints of %s: %.1f per second\n", qPrintable(name), n / share.seconds);
    std::printf("  gauge paints covered %.1f %% of their gauges' squares\n",
        100.0 * double(paints.gaugePixels) / double(std::max<qint64>(1, paints.gaugeAreas)));
    std::printf(
        "  DM1 to its fault box painted: %zu DM1s, median %.2f ms, p99 %.2f ms, max %.2f ms (host steal "
        "%.1f %%)\n",
        box.n, box.median, box.p99, box.max, dm1Stolen);
    std::printf("  DM1 to a bare bus member:     %zu DM1s, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
        member.n, member.median, member.p99, member.max);
    std::printf("  DM1 to its box's paint ended: %zu DM1s, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
        boxDone.n, boxDone.median, boxDone.p99, boxDone.max);
    {
        std::lock_guard<std::mutex> g(lock);
        std::lock_guard<std::mutex> g2(boxes.lock);
        printDm1Stages(sentUs, bareUs, boxes.paintedUs, boxes.paintEndUs, timeline);
    }
    std::printf("RESULT live process_pct=%.3f gui_pct=%.3f own_pct=%.3f gauges=%d gauge_paints_per_s=%.2f "
                "dm1_box_p99_ms=%.3f dm1_bare_p99_ms=%.3f steal_pct=%.2f\n",
        share.process, share.gui, share.process - driverShare(share), shownGauges,
        paints.gauges / share.seconds, box.p99, member.p99, std::max(share.stolen, dm1Stolen));
    std::fflush(stdout);
    shutDown(window);
    run.stop();
    return 0;
}

// ---- part 2: the anchor ---------------------------------------------------

// A plain dial: ring, ticks and labels drawn once into a cached face; the
// needle and the value text drawn over it; a new value updates only the
// rectangles of the old and new needle and text.
class AnchorDial : public QWidget {
    Q_OBJECT
public:
    explicit AnchorDial(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(150, 150);
    }
    void setValue(int v)
    {
        if (v == value)
            return;
        QRegion dirty = QRegion(needleRect(value)) + needleRect(v) + textRect();
        value = v;
        update(dirty);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (face.size() != size() * devicePixelRatioF()) {
            face = QPixmap(size() * devicePixelRatioF());
            face.setDevicePixelRatio(devicePixelRatioF());
            face.fill(Qt::transparent);
            QPainter f(&face);
            f.setRenderHint(QPainter::Antialiasing);
            f.setPen(Qt::NoPen);
            f.setBrush(Qt::red);
            f.drawEllipse(rect().adjusted(1, 1, -1, -1));
            f.setPen(QPen(Qt::black, 2));
            f.setBrush(Qt::white);
            f.drawEllipse(rect().adjusted(4, 4, -4, -4));
            QFont font = f.font();
            font.setPointSize(8);
            font.setBold(true);
            font.setItalic(true);
            f.setFont(font);
            for (int i = 0; i < 11; ++i) {
                const double a = i * 30 * M_PI / 180;
                const QPointF c(75 - 53 * std::cos(a), 75 - 53 * std::sin(a));
                f.drawText(QRectF(c.x() - 20, c.y() - 20, 40, 40), Qt::AlignCenter, QString::number(i * 10));
                f.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::FlatCap));
                f.drawLine(QPointF(75 - 71 * std::cos(a), 75 - 71 * std::sin(a)),
                    QPointF(75 - 63 * std::cos(a), 75 - 63 * std::sin(a)));
                f.setPen(QPen(Qt::black, 1));
            }
        }
        p.drawPixmap(0, 0, face);
        p.setPen(QPen(Qt::red, 1));
        p.setBrush(Qt::gray);
        p.drawPath(needle(value));
        QFont font = p.font();
        font.setPointSize(11);
        font.setBold(true);
        font.setItalic(true);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QRect(0, 0, 150, 110), Qt::AlignCenter, QStringLiteral("Fan 1"));
        p.setPen(Qt::red);
        p.drawText(QRect(0, 17, 150, 150), Qt::AlignCenter, QString::number(value) + QLatin1Char('%'));
    }

private:
    static QPainterPath needle(int v)
    {
        QPainterPath path;
        path.moveTo(0, 0);
        path.lineTo(-4.5, 0);
        path.lineTo(0, 63);
        path.lineTo(4.5, 0);
        path.closeSubpath();
        path.addEllipse(QPointF(0, 0), 7.5, 7.5);
        QTransform t;
        t.translate(75, 75);
        t.rotate(90 + 3.0 * v);
        return t.map(path);
    }
    static QRect needleRect(int v) { return needle(v).boundingRect().toAlignedRect().adjusted(-3, -3, 3, 3); }
    static QRect textRect() { return QRect(45, 80, 60, 24); }
    int value = 0;
    QPixmap face;
};

} // namespace

namespace {

int anchor(int seconds, int dials, double paintsPerSecond)
{
    QWidget window;
    auto* grid = new QGridLayout(&window);
    std::vector<AnchorDial*> all;
    for (int i = 0; i < dials; ++i) {
        all.push_back(new AnchorDial(&window));
        grid->addWidget(all.back(), i / 7, i % 7);
    }
    window.show();
    runFor(1000);
    // Every 100 ms, as the gauges' gathered pass, the dials that change
    // then, in turn; the values swing over the dial.
    const double perPass = paintsPerSecond / 10.0;
    double owed = 0;
    std::size_t next = 0;
    int tick = 0;
    QTimer pass;
    pass.setInterval(GaugeWidget::REPAINT_PERIOD_MS);
    QObject::connect(&pass, &QTimer::timeout, [&] {
        owed += perPass;
        ++tick;
        for (; owed >= 1; owed -= 1) {
            all[next % all.size()]->setValue(int(50 + 45 * std::sin(0.05 * tick + double(next))));
            ++next;
        }
    });
    pass.start();
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    const Share share = measure(seconds);
    qApp->removeEventFilter(&paints);
    int dialPaints = 0;
    for (const auto& [name, n] : paints.counts)
        dialPaints += name == QLatin1String("AnchorDial") ? n : 0;
    std::printf("anchor: %d dials from a cached face, changed needles and texts only, %.1f dial paints per "
                "second (asked %.1f), load %.1f\n",
        dials, dialPaints / share.seconds, paintsPerSecond, loadAverage());
    std::printf("  CPU: process %.2f %% of a core, GUI thread %.2f %%, over %.1f s (host steal %.1f %%)\n",
        share.process, share.gui, share.seconds, share.stolen);
    std::printf("RESULT anchor process_pct=%.3f gui_pct=%.3f steal_pct=%.2f\n", share.process, share.gui,
        share.stolen);
    return 0;
}

// ---- part 3: idle ---------------------------------------------------------

int idle(int seconds)
{
    BenchRun run;
    if (!run.start())
        return 2;
    LandingPageWindow landing;
    landing.show();
    ControlMainWindow& window = *landing.pageSelectionBtn->controlMW;
    bool found = false;
    QObject context;
    QObject::connect(
        &GlobalSignals().RP1210, &RP1210SignalsContainer::HarnelDetected, &context, [&] { found = true; });
    emit GlobalSignals().RP1210.StartConnect();
    if (!testsupport::waitUntil([&] { return found && window.HarnelRooftop_window->isVisible(); }, 30000)) {
        std::fprintf(stderr, "the controllers were not found\n");
        return 2;
    }
    runFor(3000);
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    const Share share = measure(seconds);
    qApp->removeEventFilter(&paints);
    std::printf(
        "idle: landing page shown, connected, status windows open: ECP/MCP %s, rooftop %s; load %.1f\n",
        window.ecp_mcp_window->isVisible() ? "yes" : "no",
        window.HarnelRooftop_window->isVisible() ? "yes" : "no", loadAverage());
    std::printf("  CPU: process %.2f %% of a core, GUI thread %.2f %%, over %.1f s (host steal %.1f %%)\n",
        share.process, share.gui, share.seconds, share.stolen);
    printThreads(share);
    for (const auto& [name, n] : paints.counts)
        std::printf("  paints of %s: %.1f per second\n", qPrintable(name), n / share.seconds);
    std::printf("RESULT idle process_pct=%.3f gui_pct=%.3f own_pct=%.3f steal_pct=%.2f\n", share.process,
        share.gui, share.process - driverShare(share), share.stolen);
    std::fflush(stdout);
    shutDown(window);
    run.stop();
    return 0;
}

// ---- part 5: a bare reader of the same traffic ---------------------------

// The bench's live traffic read through the same driver as the program's:
// one thread of blocking reads that counts the messages and drops them.
int reader(int seconds)
{
    buspeer::FakeDrivers drivers;
    drivers.SetUp();
    Bench bench(drivers, kAllSenders);
    if (!bench.started()) {
        std::fprintf(stderr, "the bench did not start\n");
        return 2;
    }
    RP1210Client client;
    if (client.connect(RP1210::getJ1939ProtocolString(QStringLiteral("Auto"), QStringLiteral("1"))) < 0
        || !client.isConnected() || client.setAllFiltersToPass() != 0 || client.setBlockTimeout(1000) != 0) {
        std::fprintf(stderr, "the reader did not connect through the driver\n");
        return 2;
    }
    std::atomic<bool> done { false };
    std::atomic<long> messages { 0 };
    std::thread reads([&] {
        while (!done) {
            if (client.rx(true).status == RP1210Read::Status::Message)
                ++messages;
        }
    });
    runFor(3000); // as the live part: the bench settles
    const long before = messages;
    const Share share = measure(seconds);
    const double rate = double(messages - before) / share.seconds;
    done = true;
    client.disconnect();
    reads.join();
    std::printf("reader: the live part's traffic read through the same driver, nothing done with it, "
                "%.0f messages per second, load %.1f\n",
        rate, loadAverage());
    std::printf("  CPU: process %.2f %% of a core, over %.1f s (host steal %.1f %%)\n", share.process,
        share.seconds, share.stolen);
    printThreads(share);
    std::printf("RESULT reader process_pct=%.3f messages_per_s=%.1f steal_pct=%.2f\n", share.process, rate,
        share.stolen);
    std::fflush(stdout);
    bench.stop();
    drivers.TearDown();
    return 0;
}

// ---- part 4: status frame to gauge under a saturated bus --------------------

int latency()
{
    buspeer::FakeDrivers drivers;
    drivers.SetUp();
    backend().start();
    ControlMainWindow window;
    window.switchToEFan();
    window.show();
    // A desktop's window, so that the page's gauges are on screen and paint.
    window.resize(1920, 1040);
    FanPage& page = *window.efanPage->FanPages->page(0);
    {
        // The bench's E-Fan until the page is up, then this node alone.
        Bench bench(drivers, QStringLiteral("efan"));
        if (!bench.started()) {
            std::fprintf(stderr, "the bench did not start\n");
            return 2;
        }
        emit GlobalSignals().RP1210.StartConnect();
        if (!testsupport::waitUntil([&] { return !page.gauge(5)->displayValue().isEmpty(); }, 30000)) {
            std::fprintf(stderr, "no E-Fan status reached the gauges\n");
            return 2;
        }
    }
    std::unique_ptr<vbus::Member> node = vbus::Member::join(drivers.bus->name());
    std::mutex lock;
    std::map<int, Clock::time_point> sentAt; // shown speed -> send time of its latest frame
    std::vector<double> latencies;
    constexpr int kFrames = 1000;
    std::atomic<bool> done { false };

    // The first bank's first gauge of the page shown (the configuration the
    // bench's E-Fan reports picks it), which paints what it takes.
    auto* shown = qobject_cast<FanPage*>(window.efanPage->FanPages->currentWidget());
    if (!shown || !shown->gauge(shown->row().rad.first)->isVisible()) {
        std::fprintf(stderr, "no fan page shown\n");
        return 2;
    }
    FanGauge* gauge = shown->gauge(shown->row().rad.first);
    // Notes, when the gauge shows a speed other than the last one noted in
    // `last`, the time since that speed's frame was sent.
    const auto note = [&](std::vector<double>& into, int& last) {
        const auto now = Clock::now();
        const int speed = int(gauge->value().value_or(-1));
        if (speed == last)
            return;
        last = speed;
        std::lock_guard<std::mutex> g(lock);
        auto it = sentAt.find(speed);
        if (it != sentAt.end() && into.size() < size_t(kFrames))
            into.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    };
    // The gauge takes each value from the dashboard's feed; connected after
    // the page's own slot, this runs when the gauge has taken it.
    QObject probe;
    int lastTaken = -1;
    QObject::connect(&FanPageFeed::instance(), &FanPageFeed::Bank1Update, &probe,
        [&](int) { note(latencies, lastTaken); });
    // And when the gauge paints a value it did not paint before: what the
    // screen shows.
    struct PaintProbe : QObject {
        std::function<void()> painted;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                painted();
            return false;
        }
    } paintProbe;
    std::vector<double> paintLatencies;
    int lastPainted = -1;
    paintProbe.painted = [&] { note(paintLatencies, lastPainted); };
    gauge->installEventFilter(&paintProbe);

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
    std::vector<double> copy, paintCopy;
    {
        std::lock_guard<std::mutex> g(lock);
        copy = latencies;
        paintCopy = paintLatencies;
    }
    gauge->removeEventFilter(&paintProbe);
    const Percentiles p = percentiles(copy);
    const Percentiles painted = percentiles(paintCopy);
    if (p.n == 0) {
        std::fprintf(stderr, "no gauge change measured\n");
        return 2;
    }
    std::printf("latency: status frame to gauge value, %zu frames, 7600 frames/s background: median %.3f ms, "
                "99th percentile %.3f ms, max %.3f ms\n",
        p.n, p.median, p.p99, p.max);
    std::printf("latency: status frame to the gauge painted with it, %zu paints: median %.3f ms, "
                "99th percentile %.3f ms, max %.3f ms\n",
        painted.n, painted.median, painted.p99, painted.max);
    std::fflush(stdout);
    shutDown(window);
    drivers.TearDown();
    return 0;
}

// Runs one part as a child process; returns its RESULT values by key.
std::map<QString, double> runPart(const QString& part, const QStringList& args)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    child.start(
        QCoreApplication::applicationFilePath(), QStringList { QStringLiteral("--part"), part } + args);
    child.waitForFinished(-1);
    std::map<QString, double> values;
    const QStringList lines = QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("RESULT "))) {
            for (const QString& kv : line.split(QLatin1Char(' ')).mid(2)) {
                const int eq = kv.indexOf(QLatin1Char('='));
                values[kv.left(eq)] = kv.mid(eq + 1).toDouble();
            }
        } else if (!line.isEmpty()) {
            std::printf("%s\n", qPrintable(line));
        }
    }
    std::fflush(stdout);
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MeasureApplication app(argc, argv);
    // The offscreen screen is 800 x 600; the windows see a desktop's.
    app.setProperty("screenFitAvailableArea", QSize(1920, 1080));
    QStringList args = app.arguments().mid(1);
    QString part;
    if (args.size() >= 2 && args[0] == QLatin1String("--part")) {
        part = args[1];
        args = args.mid(2);
    }
    const int seconds = !args.isEmpty() ? std::max(1, args[0].toInt()) : 30;
    if (part == QLatin1String("live"))
        return live(seconds);
    if (part == QLatin1String("dm1"))
        return live(seconds, false);
    if (part == QLatin1String("anchor"))
        return anchor(seconds, args.value(1).toInt(), args.value(2).toDouble());
    if (part == QLatin1String("idle"))
        return idle(seconds);
    if (part == QLatin1String("latency"))
        return latency();

    if (part == QLatin1String("reader"))
        return reader(seconds);

    const QString s = QString::number(seconds);
    const int rounds = args.size() >= 2 ? std::max(1, args[1].toInt()) : 3;
    const auto get = [](const std::map<QString, double>& m, const char* k, double missing = -1.0) {
        const auto it = m.find(QLatin1String(k));
        return it == m.end() ? missing : it->second;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty()   ? -1.0
            : v.size() % 2 ? v[v.size() / 2]
                           : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    struct Round {
        double page, own, gui, anchor, reader, dm1Box, dm1Bare, stolen;
    };
    std::vector<Round> all;
    for (int r = 0; r < rounds; ++r) {
        std::printf("round %d of %d\n", r + 1, rounds);
        const auto l = runPart(QStringLiteral("live"), { s });
        const int dials = int(get(l, "gauges", 28));
        const double rate = get(l, "gauge_paints_per_s", 0);
        const auto a
            = runPart(QStringLiteral("anchor"), { s, QString::number(dials), QString::number(rate) });
        const auto b = runPart(QStringLiteral("reader"), { s });
        all.push_back(Round { get(l, "process_pct"), get(l, "own_pct"), get(l, "gui_pct"),
            get(a, "process_pct"), get(b, "process_pct"), get(l, "dm1_box_p99_ms"), get(l, "dm1_bare_p99_ms"),
            std::max({ get(l, "steal_pct"), get(a, "steal_pct"), get(b, "steal_pct") }) });
    }
    const auto i = runPart(QStringLiteral("idle"), { s });
    runPart(QStringLiteral("latency"), {});
    const auto ratio = [](double a, double b) { return a / std::max(0.001, b); };
    std::vector<double> page, own, gui, anchor, bare, pageRatio, guiRatio, dm1Ratio;
    for (std::size_t r = 0; r < all.size(); ++r) {
        const Round& x = all[r];
        std::printf(
            "round %zu: live page %.2f %% of a core (the program's own threads %.2f %%), its GUI "
            "thread %.2f %%; anchor %.2f %% (page %.2f x, GUI thread %.2f x); a bare reader of the "
            "same traffic %.2f %%; DM1 to fault box p99 %.2f ms, bare member %.2f ms (%.2f x); host steal up "
            "to %.1f %%\n",
            r + 1, x.page, x.own, x.gui, x.anchor, ratio(x.page, x.anchor), ratio(x.gui, x.anchor), x.reader,
            x.dm1Box, x.dm1Bare, ratio(x.dm1Box, x.dm1Bare), x.stolen);
        page.push_back(x.page);
        own.push_back(x.own);
        gui.push_back(x.gui);
        anchor.push_back(x.anchor);
        bare.push_back(x.reader);
        pageRatio.push_back(ratio(x.page, x.anchor));
        guiRatio.push_back(ratio(x.gui, x.anchor));
        dm1Ratio.push_back(ratio(x.dm1Box, x.dm1Bare));
    }
    std::printf(
        "summary (medians of %d rounds): live page %.2f %% of a core (the program's own threads %.2f %%), "
        "its GUI thread %.2f %% (anchor %.2f %%: %.2f x, GUI thread %.2f x); a bare reader of the same "
        "traffic %.2f %%; idle %.2f %% (the program's own threads %.2f %%); DM1 to fault box p99 %.2f x a "
        "bare member's; idle host steal %.1f %%\n",
        rounds, median(page), median(own), median(gui), median(anchor), median(pageRatio), median(guiRatio),
        median(bare), get(i, "process_pct"), get(i, "own_pct"), median(dm1Ratio), get(i, "steal_pct"));
    return 0;
}

#include "EFanDashboardMeasure.moc"
