// tarvik-perfbench-program: the program side of tarvik-perfbench, for one
// adapter (see PerfBench.cpp). It builds the program as TarvikUDS does (log,
// settings, bus side, the application with its landing window and main
// window, offscreen unless QT_QPA_PLATFORM says otherwise), connects it
// through one of the fake adapter drivers to the five simulated controllers
// and a sender of numbered frames and DM1s in a process of its own, and
// prints what was sent, received and lost, the program's CPU per thread
// and how long a DM1 takes from the bus to its fault box painted. See --help.

#include "BusSide.h"
#include "PerfOptions.h"
#include "ThreadCpu.h"

#include "Application.h"
#include "ControlMainWindow.h"
#include "LandingPageWindow.h"
#include "PageSelection.h"
#include "Settings.h"
#include "Startup.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "adapters/TarvikRP1210Client.h"
#include "adapters/TarvikVectorClient.h"
#include "bus/CANClient.h"
#include "bus/CANDataCapture.h"
#include "bus/MessageRouter.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/Logging.h"
#include "core/UDSConfigSettings.h"
#include "dtc/DM1FaultBox.h"
#include "dtc/DM1FaultModel.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSize>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using perf::Options;

void out(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The first three fields of /proc/loadavg: the machine is shared.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// A run whose sender fell more than this short of the rate asked did not
// measure the program at that rate: its figures are not results.
constexpr double kRateTolerance = 0.02;

QString notMeasured(double reached, double asked)
{
    return QStringLiteral("not measured: the sender reached only %1 frames per second of the %2 asked "
                          "(more than %3 % short)")
        .arg(reached, 0, 'f', 1)
        .arg(asked, 0, 'f', 0)
        .arg(kRateTolerance * 100, 0, 'f', 0);
}

QString pct(double part, double whole)
{
    return whole > 0 ? QString::number(100.0 * part / whole, 'f', 2) : QStringLiteral("-");
}

// Lets the event loop run for `ms` without waking it in between.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done`, checking every 20 ms; false on time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        runFor(20);
    }
    return true;
}

// ---- host load ------------------------------------------------------------

// Busy processes, one per requested core, at normal priority.
class HostLoad {
public:
    explicit HostLoad(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // A session of its own, as a program started elsewhere has:
                // the scheduler's automatic groups then weigh it against
                // the program as another program, not as a part of it.
                setsid();
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~HostLoad()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
    int count() const { return int(pids.size()); }

private:
    std::vector<pid_t> pids;
};

// ---- the bus side process -------------------------------------------------

class BusSideProcess {
public:
    bool start(QString* error)
    {
        process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvik-perfbench"));
        process.setArguments({ QStringLiteral("--bus-side") });
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setReadChannel(QProcess::StandardOutput);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
            [this] { std::fputs(process.readAllStandardError().constData(), stderr); });
        process.start();
        if (!process.waitForStarted(10000)) {
            *error = QStringLiteral("the bus side did not start: ") + process.errorString();
            return false;
        }
        if (!waitUntil([this] { return ready; }, 20000)) {
            *error = QStringLiteral("the bus side did not get ready");
            return false;
        }
        return true;
    }
    void go(double rate, double seconds, int epoch, double dm1Rate)
    {
        sentLine.clear();
        process.write(QStringLiteral("go %1 %2 %3 %4\n")
                          .arg(rate, 0, 'f', 3)
                          .arg(seconds, 0, 'f', 3)
                          .arg(epoch)
                          .arg(dm1Rate, 0, 'f', 3)
                          .toLatin1());
    }
    void quit()
    {
        process.write("quit\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(2000);
    }
    qint64 pid() const { return process.processId(); }

    bool ready = false;
    QString senderPriority; // the scheduling priority the sender got
    QString sentLine; // the last "sent" line, empty while a go runs
    std::map<quint32, quint64> dm1SentUs; // DM1 number -> time sent
    std::map<quint32, quint64> dm1SendDoneUs; // DM1 number -> its send call returned

private:
    void readLines()
    {
        buffer += process.readAllStandardOutput();
        int nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(nl).trimmed();
            buffer.remove(0, nl + 1);
            if (line == "ready") {
                ready = true;
            } else if (line.startsWith("priority ")) {
                senderPriority = QString::fromLatin1(line.mid(9));
            } else if (line.startsWith("dm1 ")) {
                const QList<QByteArray> f = line.split(' ');
                if (f.size() >= 3)
                    dm1SentUs[f[1].toUInt()] = f[2].toULongLong();
                if (f.size() >= 4)
                    dm1SendDoneUs[f[1].toUInt()] = f[3].toULongLong();
            } else if (line.startsWith("sent ")) {
                sentLine = QString::fromLatin1(line);
            }
        }
    }

    QProcess process;
    QByteArray buffer;
};

// ---- counting the numbered frames -----------------------------------------

// Sees every numbered frame the program routes (on its receive thread).
class FrameCounter {
public:
    void add(const J1939Message& m)
    {
        const QByteArray d = m.data();
        if (d.size() < 5)
            return;
        const quint32 n = (quint32(quint8(d[0])) << 24) | (quint32(quint8(d[1])) << 16)
            | (quint32(quint8(d[2])) << 8) | quint32(quint8(d[3]));
        const int e = quint8(d[4]);
        std::lock_guard<std::mutex> lock(mutex);
        if (e != epoch)
            return;
        if (n >= seen.size())
            seen.resize(std::max<std::size_t>(n + 1, seen.size() * 2), false);
        if (seen[n])
            ++duplicates;
        else
            ++distinct;
        if (haveLast && n < last)
            ++outOfOrder;
        last = n;
        haveLast = true;
    }
    void reset(int newEpoch)
    {
        std::lock_guard<std::mutex> lock(mutex);
        epoch = newEpoch;
        seen.assign(seen.size(), false);
        distinct = duplicates = outOfOrder = 0;
        haveLast = false;
    }
    struct Counts {
        quint64 distinct, duplicates, outOfOrder;
    };
    Counts counts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return { distinct, duplicates, outOfOrder };
    }

private:
    std::mutex mutex;
    int epoch = -1;
    std::vector<bool> seen;
    quint64 distinct = 0, duplicates = 0, outOfOrder = 0;
    quint32 last = 0;
    bool haveLast = false;
};

// The numbered frames of one epoch in the capture's trace files.
struct TraceCount {
    int files = 0;
    quint64 distinct = 0;
    quint64 lines = 0;
};

TraceCount countTrace(const QString& folder, int epoch)
{
    TraceCount c;
    std::set<quint32> seen;
    const QByteArray id = QByteArray::number(perf::kNumberedId, 16).toUpper() + 'x';
    QDirIterator it(folder, { QStringLiteral("*.asc") }, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ++c.files;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine();
            if (!line.contains(id))
                continue;
            const QList<QByteArray> w = line.simplified().split(' ');
            // time channel id Rx d 8 b0..b7
            const int at = w.indexOf(id);
            if (at < 0 || w.size() < at + 9 || w.at(at + 1) != "Rx")
                continue;
            bool ok = true;
            quint32 n = 0;
            for (int i = 0; i < 4; ++i)
                n = (n << 8) | w.at(at + 4 + i).toUInt(&ok, 16);
            if (w.at(at + 8).toInt(nullptr, 16) != epoch)
                continue;
            ++c.lines;
            seen.insert(n);
        }
    }
    c.distinct = seen.size();
    return c;
}

// ---- the fault box's paints -----------------------------------------------

// Watches the paint events of the visible fault boxes and records, for each
// measured DM1, when a box first painted its fault.
class PaintProbe : public QObject {
public:
    void watch(QAbstractItemView* view)
    {
        views.push_back(view);
        view->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            const quint64 now = vbus::nowUs();
            for (QAbstractItemView* v : views) {
                if (v->viewport() != object || !v->model())
                    continue;
                const QAbstractItemModel* m = v->model();
                for (int r = 0; r < m->rowCount(); ++r) {
                    const QString text = m->data(m->index(r, 0)).toString();
                    const int colon = text.indexOf(QLatin1Char(':'));
                    bool ok = false;
                    const quint32 spn = text.left(colon).toUInt(&ok);
                    if (colon > 0 && ok && spn >= perf::kDm1SpnBase
                        && spn < perf::kDm1SpnBase + perf::kDm1SpnCount)
                        paintedUs.emplace(spn - perf::kDm1SpnBase, now);
                }
            }
        }
        return false;
    }
    std::vector<QAbstractItemView*> views;
    std::map<quint32, quint64> paintedUs;
};

// When each measured DM1 passed the receive thread's routers and when the
// GUI thread handed it to the fault model, by DM1 number modulo the SPN
// count. The model's wake-up is seen arriving (an event filter on the
// model: it takes no other events); the DM1 it carried is told by this
// probe's own queued call, which comes after it.
class StageProbe : public QObject {
public:
    void watch(QObject* model) { model->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent*) override
    {
        modelCallUs = vbus::nowUs();
        return false;
    }
    static bool key(const QByteArray& d, quint32* k)
    {
        if (d.size() < 6)
            return false;
        const quint32 spn
            = quint32(quint8(d[2])) | (quint32(quint8(d[3])) << 8) | (quint32(quint8(d[4]) >> 5) << 16);
        if (spn < perf::kDm1SpnBase || spn >= perf::kDm1SpnBase + perf::kDm1SpnCount)
            return false;
        *k = spn - perf::kDm1SpnBase;
        return true;
    }
    void routed(const J1939Message& m)
    {
        quint32 k = 0;
        if (!key(m.data(), &k))
            return;
        const quint64 now = vbus::nowUs();
        std::lock_guard<std::mutex> lock(mutex);
        routedUs.emplace(k, now);
    }
    void handled(const DiagnosticMessage& m)
    {
        const quint64 now = modelCallUs ? modelCallUs : vbus::nowUs();
        modelCallUs = 0;
        for (const DiagnosticTroubleCode& dtc : m.dtcs()) {
            const quint32 spn = dtc.spn;
            if (spn >= perf::kDm1SpnBase && spn < perf::kDm1SpnBase + perf::kDm1SpnCount)
                handledUs.emplace(spn - perf::kDm1SpnBase, now);
        }
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        routedUs.clear();
        handledUs.clear();
    }
    std::map<quint32, quint64> routed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return routedUs;
    }
    std::map<quint32, quint64> handledUs; // GUI thread only
    quint64 modelCallUs = 0;

private:
    std::mutex mutex;
    std::map<quint32, quint64> routedUs;
};

struct Latency {
    int sent = 0;
    int painted = 0; // its own fault painted
    int superseded = 0; // a later DM1's fault painted first
    double median = 0, p99 = 0, max = 0; // ms
};

// From each DM1 sent to the first paint of its fault, or of a later DM1's
// fault when the box never painted its own (the later one replaced it
// before a paint, or it was lost); DM1s with neither count in `sent` only.
Latency latency(const std::map<quint32, quint64>& sent, const std::map<quint32, quint64>& painted)
{
    Latency l;
    // The earliest paint of each DM1 or a later one, by DM1 number.
    std::map<quint32, quint64> firstFrom;
    quint64 earliest = UINT64_MAX;
    for (auto it = painted.rbegin(); it != painted.rend(); ++it) {
        earliest = std::min(earliest, it->second);
        firstFrom[it->first] = earliest;
    }
    std::vector<double> ms;
    for (const auto& [k, t] : sent) {
        ++l.sent;
        const quint32 key = k % perf::kDm1SpnCount;
        const auto own = painted.find(key);
        if (own != painted.end() && own->second >= t) {
            ++l.painted;
            ms.push_back(double(own->second - t) / 1000.0);
            continue;
        }
        const auto later = firstFrom.upper_bound(key);
        if (later != firstFrom.end() && later->second >= t) {
            ++l.superseded;
            ms.push_back(double(later->second - t) / 1000.0);
        }
    }
    if (ms.empty())
        return l;
    std::sort(ms.begin(), ms.end());
    auto rank = [&](double q) {
        return ms[std::min(ms.size() - 1, std::size_t(std::ceil(q * double(ms.size()))) - 1)];
    };
    l.median = rank(0.5);
    l.p99 = rank(0.99);
    l.max = ms.back();
    return l;
}

// Where the time of each painted DM1 went: bus to the receive thread's
// routers, the queued signal and the fault model on the GUI thread, and
// from there to the paint. Prints each stage's median, p99 and max, and the
// stages of the slowest DM1s.
void printStages(const std::map<quint32, quint64>& sent, const std::map<quint32, quint64>& sendDone,
    const std::map<quint32, quint64>& routed, const std::map<quint32, quint64>& handled,
    const std::map<quint32, quint64>& painted)
{
    struct Row {
        double total, send, bus, queue, paint;
    };
    std::vector<Row> rows;
    for (const auto& [k, t0] : sent) {
        const quint32 key = k % perf::kDm1SpnCount;
        const auto r = routed.find(key);
        const auto h = handled.find(key);
        const auto p = painted.find(key);
        if (r == routed.end() || h == handled.end() || p == painted.end() || r->second < t0 || h->second < t0
            || p->second < h->second)
            continue;

        // The routers run just after the signal is queued: a GUI thread
        // quicker than they are counts as no wait.
        const quint64 t1 = std::min(r->second, h->second);
        // The bus's send call returns once every member has the frame (or
        // was given up on), so it can return after the program took it.
        const auto d = sendDone.find(k);
        const quint64 ts = d != sendDone.end() ? std::clamp(d->second, t0, t1) : t0;
        rows.push_back({ double(p->second - t0) / 1000.0, double(ts - t0) / 1000.0, double(t1 - ts) / 1000.0,
            double(h->second - t1) / 1000.0, double(p->second - h->second) / 1000.0 });
    }
    if (rows.empty())
        return;
    auto stage = [&](const char* name, double Row::*field) {
        std::vector<double> v;
        for (const Row& r : rows)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        auto rank = [&](double q) {
            return v[std::min(v.size() - 1, std::size_t(std::ceil(q * double(v.size()))) - 1)];
        };
        out(QStringLiteral("  %1: median %2 ms, p99 %3 ms, max %4 ms")
                .arg(QLatin1String(name))
                .arg(rank(0.5), 0, 'f', 2)
                .arg(rank(0.99), 0, 'f', 2)
                .arg(v.back(), 0, 'f', 2));
    };
    out(QStringLiteral("DM1 stages (%1 painted with every stage seen):").arg(rows.size()));
    stage("the bus side's send call (sender and virtual bus)", &Row::send);
    stage("from there to the receive thread's routers", &Row::bus);
    stage("routers to the GUI thread's fault model", &Row::queue);
    stage("fault model's update to the box painted", &Row::paint);
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
    for (std::size_t i = 0; i < std::min<std::size_t>(5, rows.size()); ++i)
        out(QStringLiteral("  slowest %1: %2 ms = %3 + %4 + %5 + %6")
                .arg(i + 1)
                .arg(rows[i].total, 0, 'f', 2)
                .arg(rows[i].send, 0, 'f', 2)
                .arg(rows[i].bus, 0, 'f', 2)
                .arg(rows[i].queue, 0, 'f', 2)
                .arg(rows[i].paint, 0, 'f', 2));
}

// ---- CPU report -----------------------------------------------------------

struct CpuWindow {
    void begin()
    {
        wall.start();
        process = perf::processCpuSeconds();
        threads = perf::sampleThreads();
    }
    // The process's share of a core over the window; prints the threads.
    double end(int rows, const QString& title)
    {
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const double used = perf::processCpuSeconds() - process;
        const auto use = perf::threadUse(threads, perf::sampleThreads());
        out(QStringLiteral("%1: %2 % of a core (%3 s CPU in %4 s)")
                .arg(title, pct(used, seconds), QString::number(used, 'f', 3),
                    QString::number(seconds, 'f', 1)));
        double listed = 0;
        int shown = 0;
        for (const auto& t : use) {
            listed += t.cpuSeconds;
            if (shown++ < rows)
                out(QStringLiteral("  %1 %  tid %2  %3")
                        .arg(pct(t.cpuSeconds, seconds), 7)
                        .arg(t.tid, 7)
                        .arg(t.label));
        }
        if (int(use.size()) > rows)
            out(QStringLiteral("  (%1 more threads)").arg(int(use.size()) - rows));
        if (used - listed > 0.0005)
            out(QStringLiteral("  %1 %  threads that ended during the window")
                    .arg(pct(used - listed, seconds), 7));
        return 100.0 * used / seconds;
    }
    QElapsedTimer wall;
    double process = 0;
    std::vector<perf::ThreadSample> threads;
};

// ---- one adapter ----------------------------------------------------------

class AdapterRun {
public:
    AdapterRun(const Options& o, const QString& adapter, Application& app)
        : o(o)
        , adapter(adapter)
        , app(app)
    {
    }

    int run()
    {
        QString error;
        if (!bus.start(&error)) {
            out(QStringLiteral("error: ") + error);
            return 1;
        }
        // The program's main window with its E-Fan page, as the tile opens
        // it; the idle mode opens it later.
        if (o.idleSeconds <= 0)
            openMainWindow();
        // No message box waits for a user at the end of a capture.
        backend().capture().setUi({});
        TarvikClient().addRouter(
            std::make_shared<MessageRouter>([this](const J1939Message& m) { counter.add(m); },
                std::vector<quint32> { perf::kNumberedPgn }, std::vector<quint8> { perf::kNumberedSource }));
        TarvikClient().addRouter(
            std::make_shared<MessageRouter>([this](const J1939Message& m) { stages.routed(m); },
                std::vector<quint32> { 0xFECA }, std::vector<quint8> { perf::kDm1Source }));
        stages.watch(&backend().faults());
        QObject::connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::DM1Message, &stageContext,
            [this](const DiagnosticMessage& m) { stages.handled(m); });
        out(QStringLiteral("== %1 (program pid %2, bus side pid %3; %4 visible fault box(es); %5 cores, load "
                           "average %6)")
                .arg(adapter)
                .arg(QCoreApplication::applicationPid())
                .arg(bus.pid())
                .arg(probe.views.size())
                .arg(sysconf(_SC_NPROCESSORS_ONLN))
                .arg(loadAverage()));
        out(QStringLiteral("sender priority: %1").arg(bus.senderPriority));

        int rc = 0;
        if (o.idleSeconds > 0)
            rc = idle();
        else if (o.findMax)
            rc = findMax();
        else
            rc = traffic();
        bus.quit();
        return rc;
    }

private:
    void openMainWindow()
    {
        // The offscreen screen is 800 x 600: the page would scroll and the
        // fault box sit outside the view, where it never paints. The windows
        // see a laptop's large screen instead.
        const QSize large(1920, 1040);
        qApp->setProperty("screenFitAvailableArea", large);
        app.window->pageSelectionBtn->controlMW->setAvailableArea([large] { return large; });
        app.window->pageSelectionBtn->openEFanPage();
        for (DM1FaultBox* box : app.window->pageSelectionBtn->controlMW->findChildren<DM1FaultBox*>()) {
            if (box->isVisible())
                probe.watch(box);
        }
    }

    bool connectAndWait()
    {
        auto& hub = GlobalSignals().RP1210;
        bool pn = false, ecp = false, mcp = false, harnel = false;
        QObject context;
        QObject::connect(
            &hub, &RP1210SignalsContainer::PNDetected, &context, [&](const QString&) { pn = true; });
        QObject::connect(&hub, &RP1210SignalsContainer::ECPDetected, &context, [&] { ecp = true; });
        QObject::connect(&hub, &RP1210SignalsContainer::MCPDetected, &context, [&] { mcp = true; });
        QObject::connect(&hub, &RP1210SignalsContainer::HarnelDetected, &context, [&] { harnel = true; });
        QElapsedTimer t;
        t.start();
        // The adapter's device, as its tab in the adapter window sets it.
        if (adapter == QLatin1String("RP1210")) {
            uds_config().setLastDLL(QStringLiteral("TARVIKFAKE"));
            uds_config().setLastDevice(1);
            AdapterFactory::rp1210Of(TarvikClient()).readConfig();
        } else if (adapter == QLatin1String("Kvaser") && AdapterFactory::kvaserOf(TarvikClient())) {
            AdapterFactory::kvaserOf(TarvikClient())->update_variables(0, canlib::kBitrate1M);
        } else if (adapter == QLatin1String("Vector")) {
            AdapterFactory::vectorOf(TarvikClient()).update_variables(QStringLiteral("Fake"), 0, 1000000);
        }
        emit GlobalSignals().RP1210.StartConnect();
        if (!waitUntil([&] { return pn && ecp && mcp && harnel; }, 40000)) {
            out(QStringLiteral(
                "error: the five controllers were not all found within 40 s (E-Fan/BTMS %1, ECP %2, "
                "MCP %3, rooftop %4)")
                    .arg(pn)
                    .arg(ecp)
                    .arg(mcp)
                    .arg(harnel));
            return false;
        }
        out(QStringLiteral("connected, five controllers found after %1 s")
                .arg(double(t.elapsed()) / 1000.0, 0, 'f', 2));
        return true;
    }

    int idle()
    {
        runFor(2000);
        CpuWindow w;
        w.begin();
        runFor(int(o.idleSeconds * 1000));
        const double notConnected = w.end(o.threadRows,
            TarvikClient().isReceiving()
                ? QStringLiteral("idle, not connected (but the main client is receiving!)")
                : QStringLiteral("idle, not connected"));
        if (!connectAndWait())
            return 1;
        runFor(3000);
        w.begin();
        runFor(int(o.idleSeconds * 1000));
        const double connected = w.end(
            o.threadRows, QStringLiteral("idle, connected to the five controllers, landing page shown"));
        openMainWindow();
        runFor(3000);
        w.begin();
        runFor(int(o.idleSeconds * 1000));
        const double withMain = w.end(o.threadRows,
            QStringLiteral("idle, connected to the five controllers, main window's E-Fan page shown"));
        out(QStringLiteral("RESULT adapter=%1 mode=idle seconds=%2 not_connected_pct=%3 connected_pct=%4 "
                           "connected_main_window_pct=%5")
                .arg(adapter)
                .arg(o.idleSeconds)
                .arg(notConnected, 0, 'f', 3)
                .arg(connected, 0, 'f', 3)
                .arg(withMain, 0, 'f', 3));
        return 0;
    }

    struct Step {
        quint64 sent = 0;
        double seconds = 0;
        double reached = 0; // frames per second the sender reached
        bool rateHeld = false; // within kRateTolerance of the rate asked: the run counts
        FrameCounter::Counts got {};
        Latency dm1;
        double cpu = 0;
        bool ok = false;
    };

    // One run of the sender; `epoch` tells its frames apart from earlier ones.
    Step step(double rate, int epoch, bool report)
    {
        Step s;
        counter.reset(epoch);
        bus.dm1SentUs.clear();
        bus.dm1SendDoneUs.clear();
        probe.paintedUs.clear();
        stages.clear();
        CpuWindow w;
        w.begin();
        const double busSideCpu0 = perf::otherProcessCpuSeconds(bus.pid());
        bus.go(rate, o.seconds, epoch, o.dm1Rate);
        if (!waitUntil([&] { return !bus.sentLine.isEmpty(); }, int(o.seconds * 1000) + 60000)) {
            out(QStringLiteral("error: the sender did not finish"));
            return s;
        }
        // The frames on their way reach the program.
        runFor(1000);
        const QStringList f = bus.sentLine.split(QLatin1Char(' '));
        s.sent = f.value(1).toULongLong();
        s.seconds = f.value(2).toDouble();
        s.reached = double(s.sent) / std::max(1e-9, s.seconds);
        s.rateHeld = s.reached >= (1.0 - kRateTolerance) * rate;
        s.got = counter.counts();
        s.dm1 = latency(bus.dm1SentUs, probe.paintedUs);
        s.ok = s.got.distinct == s.sent && s.sent > 0;
        if (report && !s.rateHeld) {
            out(notMeasured(s.reached, rate));
        } else if (report) {
            const quint64 lost = s.sent - std::min(s.sent, s.got.distinct);
            out(QStringLiteral(
                "frames sent %1 (%2 per second), received %3, lost %4 (%5 %), out of order %6, "
                "duplicates %7")
                    .arg(s.sent)
                    .arg(double(s.sent) / std::max(1e-9, s.seconds), 0, 'f', 1)
                    .arg(s.got.distinct)
                    .arg(lost)
                    .arg(pct(double(lost), double(s.sent)))
                    .arg(s.got.outOfOrder)
                    .arg(s.got.duplicates));
            out(QStringLiteral(
                "DM1 to fault box painted: %1 sent, %2 painted, %3 replaced by a later one before a "
                "paint, %4 never shown; median %5 ms, p99 %6 ms, max %7 ms")
                    .arg(s.dm1.sent)
                    .arg(s.dm1.painted)
                    .arg(s.dm1.superseded)
                    .arg(s.dm1.sent - s.dm1.painted - s.dm1.superseded)
                    .arg(s.dm1.median, 0, 'f', 2)
                    .arg(s.dm1.p99, 0, 'f', 2)
                    .arg(s.dm1.max, 0, 'f', 2));
            printStages(bus.dm1SentUs, bus.dm1SendDoneUs, stages.routed(), stages.handledUs, probe.paintedUs);
            s.cpu = w.end(o.threadRows, QStringLiteral("CPU of the program"));
            const double busSideCpu = perf::otherProcessCpuSeconds(bus.pid()) - busSideCpu0;
            out(QStringLiteral("CPU of the bus side (sender and controllers): %1 % of a core")
                    .arg(pct(busSideCpu, s.seconds + 1.0)));
        }
        return s;
    }

    // The host load asked for: none, every core (0) or that many processes.
    std::unique_ptr<HostLoad> startLoad() const
    {
        if (o.load < 0)
            return nullptr;
        return std::make_unique<HostLoad>(o.load == 0 ? int(sysconf(_SC_NPROCESSORS_ONLN)) : o.load);
    }

    int traffic()
    {
        if (!connectAndWait())
            return 1;
        runFor(2000);
        std::unique_ptr<HostLoad> load = startLoad();
        const QString folder = QDir::homePath() + QStringLiteral("/TarvikFaultLogs");
        int saves = 0;
        QObject context;
        QObject::connect(
            &backend().capture(), &CANDataCapture::traceSaved, &context, [&](const QString&) { ++saves; });
        if (o.capture)
            emit GlobalSignals().RP1210.StartCANCapture();
        out(QStringLiteral(
            "traffic %1 frames per second for %2 s, DM1 %3 per second, host load %4, capture %5")
                .arg(o.rate)
                .arg(o.seconds)
                .arg(o.dm1Rate)
                .arg(load ? QStringLiteral("%1 busy processes").arg(load->count()) : QStringLiteral("none"))
                .arg(o.capture ? QStringLiteral("on") : QStringLiteral("off")));
        const Step s = step(o.rate, 1, true);
        if (s.sent == 0)
            return 1;
        if (!s.rateHeld) {
            if (o.capture)
                emit GlobalSignals().RP1210.StopCANCapture();
            load.reset();
            out(QStringLiteral("RESULT adapter=%1 mode=traffic rate=%2 seconds=%3 load=%4 not_measured "
                               "reached=%5")
                    .arg(adapter)
                    .arg(o.rate)
                    .arg(o.seconds)
                    .arg(o.load)
                    .arg(s.reached, 0, 'f', 1));
            return 0;
        }
        TraceCount trace;
        if (o.capture) {
            const int before = saves;
            emit GlobalSignals().RP1210.StopCANCapture();
            if (!waitUntil([&] { return saves > before; }, 120000))
                out(QStringLiteral("error: the capture's trace was not saved"));
            runFor(1000);
            trace = countTrace(folder, 1);
            out(QStringLiteral("capture trace: %1 files, %2 of the numbered frames (%3 lines), lost %4")
                    .arg(trace.files)
                    .arg(trace.distinct)
                    .arg(trace.lines)
                    .arg(s.sent - std::min<quint64>(s.sent, trace.distinct)));
        }
        load.reset();
        out(QStringLiteral(
            "RESULT adapter=%1 mode=traffic rate=%2 seconds=%3 load=%4 sent=%5 received=%6 lost=%7 "
            "trace_lost=%8 dm1_median_ms=%9 dm1_p99_ms=%10 dm1_max_ms=%11 cpu_pct=%12")
                .arg(adapter)
                .arg(o.rate)
                .arg(o.seconds)
                .arg(o.load)
                .arg(s.sent)
                .arg(s.got.distinct)
                .arg(s.sent - std::min(s.sent, s.got.distinct))
                .arg(o.capture ? QString::number(s.sent - std::min<quint64>(s.sent, trace.distinct))
                               : QStringLiteral("-"))
                .arg(s.dm1.median, 0, 'f', 2)
                .arg(s.dm1.p99, 0, 'f', 2)
                .arg(s.dm1.max, 0, 'f', 2)
                .arg(s.cpu, 0, 'f', 1));
        return 0;
    }

    int findMax()
    {
        if (!connectAndWait())
            return 1;
        runFor(2000);
        std::unique_ptr<HostLoad> load = startLoad();
        double best = 0;
        double bestAchieved = 0;
        bool busLimited = false;
        int epoch = 1;
        for (double rate = o.startRate; rate <= o.maxRate; rate *= o.stepFactor, ++epoch) {
            const Step s = step(rate, epoch & 0xFF, false);
            // The sender (or the bus) gives no more: the limit is not the
            // program's, and the step does not count.
            if (!s.rateHeld) {
                busLimited = true;
                out(QStringLiteral("rate %1: %2, the bus side's limit")
                        .arg(rate, 0, 'f', 0)
                        .arg(notMeasured(s.reached, rate)));
                break;
            }
            const quint64 lost = s.sent - std::min(s.sent, s.got.distinct);
            out(QStringLiteral("rate %1: sent %2 (%3 per second), lost %4")
                    .arg(rate, 0, 'f', 0)
                    .arg(s.sent)
                    .arg(s.reached, 0, 'f', 0)
                    .arg(lost));
            if (!s.ok)
                break;
            best = rate;
            bestAchieved = s.reached;
        }
        // The figure is the rate the bus carried at the last step that
        // counted (within kRateTolerance of the one asked for).
        out(QStringLiteral("highest rate without loss: %1 frames per second (step of %2 asked)%3")
                .arg(bestAchieved, 0, 'f', 0)
                .arg(best, 0, 'f', 0)
                .arg(busLimited ? QStringLiteral(", the bus side's limit") : QString()));
        out(QStringLiteral(
            "RESULT adapter=%1 mode=find-max load=%2 seconds=%3 max_rate=%4 asked=%5 bus_limited=%6")
                .arg(adapter)
                .arg(o.load)
                .arg(o.seconds)
                .arg(bestAchieved, 0, 'f', 0)
                .arg(best, 0, 'f', 0)
                .arg(busLimited ? 1 : 0));
        return 0;
    }

    const Options& o;
    QString adapter;
    Application& app;
    BusSideProcess bus;
    FrameCounter counter;
    PaintProbe probe;
    StageProbe stages;
    QObject stageContext; // the GUI thread's end of the DM1 signal
};

// ---- set-up of the program's surroundings --------------------------------

// A folder of this run: home (logs, traces, the Kvaser driver check),
// settings and the virtual bus; the fake drivers where the adapter layers
// look for them.
void prepareEnvironment(const QString& root)
{
    const QString home = root + QStringLiteral("/home");
    for (const char* sub : { "/Program Files/Kvaser/Drivers", "/Program Files/Kvaser/Drivers/32" }) {
        QDir().mkpath(home + QLatin1String(sub));
        QFile f(home + QLatin1String(sub) + QStringLiteral("/libcanlib.so"));
        if (f.open(QIODevice::WriteOnly))
            f.write("driver");
    }
    QDir().mkpath(root + QStringLiteral("/settings"));
    QDir().mkpath(root + QStringLiteral("/vbus"));
    qputenv("HOME", home.toLocal8Bit());
    qputenv("TARVIK_SETTINGS_DIR", (root + QStringLiteral("/settings")).toLocal8Bit());
    qputenv("TARVIK_VBUS_DIR", (root + QStringLiteral("/vbus")).toLocal8Bit());
    qputenv("TARVIK_VBUS_NAME", "perf");
    qputenv("TARVIK_RP1210_DIR", QByteArray(TARVIK_FAKE_RP1210_DIR));
    qputenv("KVDLLPATH", QByteArray(TARVIK_FAKE_CANLIB_DIR));
    qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int runOneAdapter(const Options& o, int argc, char** argv)
{
    QTemporaryDir root;
    if (!root.isValid()) {
        out(QStringLiteral("error: no temporary folder"));
        return 1;
    }
    prepareEnvironment(root.path());
    const QString adapter = o.adapters.first();

    create_logging_file();
    QString error;
    if (!Settings::load(&error)) {
        out(QStringLiteral("error: ") + error);
        return 1;
    }
    // The adapter type is chosen before the main client is built, as a
    // saved choice is; the device only when the benchmark connects, so the
    // program starts not connected.
    uds_config().setLastAdapterType(adapter);
    GlobalVariables().setAdapterType(adapter);
    uds_config().setAutoConnect(false);
    uds_config().setKvaserAutoConnect(false);
    uds_config().setVectorAutoConnect(false);
    if (!Startup::loadWindowModules(&error)) {
        out(QStringLiteral("error: ") + error);
        return 1;
    }
    Application app(argc, argv);
    if (app.startFailed()) {
        out(QStringLiteral("error: ") + app.startError());
        backend().stopThreads();
        backend().joinThreads(LandingPageWindow::THREAD_STOP_TIMEOUT);
        return 1;
    }
    if (TarvikClient().clientName() != adapter) {
        out(QStringLiteral("error: the %1 adapter cannot be chosen").arg(adapter));
        return 1;
    }

    int rc = 0;
    {
        AdapterRun run(o, adapter, app);
        rc = run.run();
    }
    app.window->stopAllThreads();
    std::fflush(stdout);
    std::fflush(stderr);
    // As the program ends: no static object is destroyed behind the threads.
    _exit(rc);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Options o;
    QString text;
    if (perf::parseOptions(arguments, &o, &text) != perf::Parsed::Run || o.adapters.size() != 1) {
        std::fprintf(stderr, "tarvik-perfbench-program: run by tarvik-perfbench, with one --adapter\n%s",
            text.toLocal8Bit().constData());
        return 2;
    }
    return runOneAdapter(o, argc, argv);
}
