// CPU use of the BTMS page, measured by hand (not a test). The main window
// shows the BTMS page connected to the bench's simulated BTMS (its own
// process, over the fake RP1210 driver); the share of one core the program
// uses over the measuring time is printed with the paints per second of each
// widget class. Then, in the same run and at the schematic's size, an anchor:
// a plain widget that draws the drawing once into a pixmap and every 100 ms
// redraws as many readouts as the schematic has, as text.
// Run: build/tests/measure_btms_page [seconds of each measure]

#include "BTMSPage.h"
#include "BusPeer.h"
#include "ControlMainWindow.h"
#include "TestSupport.h"
#include "btms/BTMSSchematic.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"
#include "core/Backend.h"
#include "core/GlobalSignals.h"
#include "core/ProgramPaths.h"
#include "efan/RP1210Handler.h"

#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QSvgRenderer>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>

using Clock = std::chrono::steady_clock;

namespace {

// The schematic's readout texts (the texts its values write).
constexpr int kReadouts = 47;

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

struct PaintCounter : QObject {
    std::map<QString, int> counts;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++counts[QString::fromLatin1(o->metaObject()->className())];
        return false;
    }
};

// Percent of one core over `seconds`, with the paints per second.
double measure(QApplication& app, int seconds, const char* what)
{
    PaintCounter paints;
    app.installEventFilter(&paints);
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    app.removeEventFilter(&paints);
    const double share = 100.0 * cpu / wall;
    std::printf("%s: %.2f %% of one core over %.1f s\n", what, share, wall);
    for (const auto& [name, n] : paints.counts)
        std::printf("  paints of %s: %.1f per second\n", qPrintable(name), n / wall);
    return share;
}

// The anchor: the drawing once into a pixmap, readouts as text every 100 ms.
class Anchor : public QWidget {
public:
    explicit Anchor(const QSize& size)
    {
        resize(size);
        QSvgRenderer drawing(BTMS_IMG_ICON());
        drawing.setAspectRatioMode(Qt::KeepAspectRatio);
        picture = QPixmap(size);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        drawing.render(&p);
        connect(&timer, &QTimer::timeout, this, [this] {
            ++tick;
            update();
        });
        timer.start(100);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.drawPixmap(0, 0, picture);
        QFont f = font();
        f.setPixelSize(13);
        p.setFont(f);
        for (int i = 0; i < kReadouts; ++i)
            p.drawText(QPointF(40 + (i % 8) * 140, 60 + (i / 8) * 90),
                QString::number(20 + 0.01 * ((tick * 7 + i * 13) % 1000), 'f', 2) + QStringLiteral(" rpm"));
    }

private:
    QPixmap picture;
    QTimer timer;
    int tick = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    buspeer::FakeDrivers drivers;
    drivers.SetUp();

    QProcess bench;
    bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bench.start(QStringLiteral(TARVIK_BENCH_PROGRAM),
        { QStringLiteral("--bus"), QString::fromStdString(drivers.bus->name()),
            QStringLiteral("--controllers"), QStringLiteral("btms") });
    if (!bench.waitForStarted(5000)) {
        std::fprintf(stderr, "the bench did not start\n");
        return 2;
    }

    backend().start(); // as the start-up does before the windows
    ControlMainWindow window;
    window.switchPage(QStringLiteral("btms"));
    window.show();
    emit GlobalSignals().RP1210.StartConnect();
    BTMSSchematic& schematic = *window.btms->schematic;
    const auto pumpText = [&] {
        const auto& nodes = schematic.parser.getSVGElements(QStringLiteral("Pump1SpeedValue"));
        return nodes.empty() ? QString() : BTMSSchematicDocument::ownText(nodes.front());
    };
    if (!testsupport::waitUntil(
            [&] { return pumpText().endsWith(" rpm") && !pumpText().startsWith("---"); }, 30000)) {
        std::fprintf(stderr, "no BTMS value reached the schematic\n");
        return 2;
    }
    runFor(3000); // discovery settles
    const QSize size = schematic.size();
    std::printf("schematic %d x %d\n", size.width(), size.height());
    const double page = measure(app, seconds, "BTMS page shown and live, bench BTMS");

    window.hide();
    bench.terminate();
    bench.waitForFinished(5000);
    runFor(1000);
    double anchor = 0;
    {
        Anchor a(size);
        a.show();
        runFor(1000);
        anchor
            = measure(app, seconds, "anchor: drawing once into a pixmap, 47 readouts as text every 100 ms");
    }
    std::printf("page / anchor: %.1f\n", anchor > 0 ? page / anchor : 0.0);

    window.rp1210->killThreads();
    ConnectionManager().shutdown();
    TarvikClient().stop_rx();
    TarvikClient().disconnect();
    drivers.TearDown();
    return 0;
}
