// A capture of a whole session with the simulated controllers, read back by
// python-can's ASC reader and can-utils' asc2log: every frame that the
// bench's own candump log saw on the bus is in the trace with its
// identifier, direction, length and data, and time never runs backwards.

#include "BusPeer.h"
#include "CandumpLogger.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "MonotonicClock.h"
#include "VBus.h"
#include "adapters/AdapterFactory.h"
#include "adapters/TarvikKvaserClient.h"
#include "bus/CANClient.h"
#include "bus/CANDataCapture.h"
#include "connection/ConnectionHandler.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

using namespace buspeer;

namespace {

FakeDrivers* drivers = static_cast<FakeDrivers*>(::testing::AddGlobalTestEnvironment(new FakeDrivers));

// (identifier, sent by the tool, data as hexadecimal)
using Key = std::tuple<quint32, bool, QString>;

bool fromTool(quint32 id)
{
    const quint8 sa = quint8(id & 0xFF);
    return sa == 0xF9 || sa == 0xFA || sa == 0xFE;
}

std::map<Key, int> candumpFrames(const QString& path)
{
    std::map<Key, int> out;
    const QRegularExpression re(QStringLiteral(R"(^\(\d+\.\d+\) \S+ ([0-9A-F]{8})#([0-9A-F]*)$)"));
    for (const QString& l :
        QString::fromLatin1(testsupport::readFile(path)).split('\n', Qt::SkipEmptyParts)) {
        const auto m = re.match(l);
        if (!m.hasMatch())
            continue;
        const quint32 id = m.captured(1).toUInt(nullptr, 16);
        out[{ id, fromTool(id), m.captured(2) }]++;
    }
    return out;
}

struct Read {
    std::map<Key, int> frames;
    bool timeOrdered = true;
    int lines = 0;
};

Read runReader(const QString& program, const QStringList& args, const QRegularExpression& line)
{
    Read r;
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(60000));
    double last = -1;
    for (const QString& l : QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const auto m = line.match(l);
        if (!m.hasMatch())
            continue;
        ++r.lines;
        const double t = m.captured(QStringLiteral("t")).toDouble();
        r.timeOrdered = r.timeOrdered && t >= last;
        last = t;
        r.frames[{ m.captured(QStringLiteral("id")).toUInt(nullptr, 16),
            m.captured(QStringLiteral("dir")) == QLatin1String("T"),
            m.captured(QStringLiteral("data")).toUpper() }]++;
    }
    return r;
}

TEST(CaptureSession, TraceHoldsEveryFrameOfTheSession)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/python3"))
        || !QFile::exists(QStringLiteral("/usr/bin/asc2log")))
        GTEST_SKIP() << "python3-can or can-utils missing";
    QTemporaryDir dir;
    MonotonicClock::ScopedManual clock(5000.0);

    CANClient client;
    ASSERT_TRUE(AdapterFactory::kvaserOf(client));
    client.change_client_variable(QStringLiteral("Kvaser"));
    AdapterFactory::kvaserOf(client)->update_variables(0, canlib::kBitrate500K);
    ConnectionHandler handler(client);
    handler.setPause([](double s) {
        MonotonicClock::advance(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    CANDataCapture capture;
    capture.setFolder(dir.filePath(QStringLiteral("traces")));
    capture.connectSignals();
    emit GlobalSignals().RP1210.StartCANCapture();
    ASSERT_TRUE(GlobalVariables().can_capturing.load());

    handler.start();
    handler.startConnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return client.isReceiving(); }));

    // The controllers and the bench's own log join once the tool is on the bus.
    const std::string bus = vbus::busNameFromEnvironment();
    const QString candump = dir.filePath(QStringLiteral("session.log"));
    auto logger = bench::CandumpLogger::open(bus, candump.toStdString());
    ASSERT_TRUE(logger);
    bench::ControllerBench controllers;
    for (const char* kind : { "efan", "ecp", "btms" }) {
        bench::ControllerConfig cfg = *bench::defaultConfig(kind);
        cfg.softwareIdTransport = bench::TransportMode::Bam;
        cfg.timing.dm1Period = std::chrono::milliseconds(40);
        if (std::string(kind) == "btms")
            cfg.dtcs = { { 520195, 1, 3 }, { 520201, 3, 1 } }; // two faults: a DM1 by BAM
        ASSERT_TRUE(controllers.add(bench::makeController(cfg)));
    }
    std::string error;
    ASSERT_TRUE(controllers.start(bus, &error)) << error;

    // A few poll cycles of the tool.
    testsupport::GuiSpy pn(&GlobalSignals().RP1210, &RP1210SignalsContainer::PNDetected);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pn.count() > 0; }, 60000));
    const double t0 = MonotonicClock::now();
    ASSERT_TRUE(testsupport::waitUntil([&] { return MonotonicClock::now() - t0 > 4.0; }, 60000));

    // The tool's loop ends first: on a silent bus its manual clock would
    // soon reach the receive time-out, and the reset's reconnect could drop
    // the marker below.
    handler.shutdown();
    controllers.stop();
    logger->stop();
    // What was on its way reaches the capture before it stops: the bus
    // keeps one order for all its members, so once a frame sent now has
    // been recorded, so has every frame before it.
    std::atomic<bool> markerRecorded { false };
    const quint32 kMarkerId = 0x18FF9933; // priority 6, PGN 0xFF99, from 0x33
    QObject listener;
    QObject::connect(
        &GlobalSignals().RP1210, &RP1210SignalsContainer::SendDataToCANCapture, &listener,
        [&](const J1939Message& m, const QString& which) {
            if (which == QLatin1String("rx") && m.pgn() == 0xFF99 && m.source() == 0x33)
                markerRecorded = true;
        },
        Qt::DirectConnection);
    const auto marker = vbus::Member::join(bus);
    ASSERT_TRUE(marker);
    ASSERT_TRUE(marker->send(vbus::Frame::make(kMarkerId, { 1, 2, 3, 4, 5, 6, 7, 8 })));
    ASSERT_TRUE(testsupport::waitUntil([&] { return markerRecorded.load(); }, 60000));
    client.stop_rx();
    client.disconnect();
    emit GlobalSignals().RP1210.StopCANCapture();
    capture.finishSaves();
    const QString trace = capture.lastFile();
    ASSERT_FALSE(trace.isEmpty());

    const std::map<Key, int> onBus = candumpFrames(candump);
    ASSERT_GT(onBus.size(), 10u);

    const Read py = runReader(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(TARVIK_TEST_FIXTURES "/scripts/asc_frames.py"), trace },
        QRegularExpression(
            QStringLiteral(R"(^(?<t>\S+) (?<id>[0-9A-F]+) x (?<dir>R|T)x \d+ (?<data>[0-9A-F]*)$)")));
    const Read cu = runReader(QStringLiteral("/usr/bin/asc2log"), { QStringLiteral("-I"), trace },
        QRegularExpression(QStringLiteral(
            R"(^\((?<t>\d+\.\d+)\) \S+ (?<id>[0-9A-F]{8})#(?<data>[0-9A-F]*) (?<dir>[RT])$)")));
    for (const Read* r : { &py, &cu }) {
        EXPECT_TRUE(r->timeOrdered);
        for (const auto& [key, count] : onBus) {
            const auto it = r->frames.find(key);
            EXPECT_TRUE(it != r->frames.end() && it->second >= count)
                << std::hex << std::get<0>(key) << (std::get<1>(key) ? " Tx " : " Rx ")
                << std::get<2>(key).toStdString() << std::dec << " on the bus " << count << ", in the trace "
                << (it == r->frames.end() ? 0 : it->second);
        }
    }
    EXPECT_EQ(cu.lines, py.lines);
}

} // namespace
