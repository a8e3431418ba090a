// The CAN capture costs the GUI thread nothing per frame and never blocks
// it: frames are recorded on the thread that passes them on, and every
// trace, the overflow save included, is written on the capture's writer
// thread. Read back, the traces hold every frame once, in order, across
// the overflow boundaries.

#include "TestSupport.h"
#include "bus/CANDataCapture.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The sequence numbers in the frames of a trace file, in file order.
std::vector<quint32> sequenceOf(const QString& path)
{
    std::vector<quint32> out;
    const QRegularExpression re(
        QStringLiteral(R"(^\s*[\d.]+ 1\s+18FEF100x\s+Rx\s+d 8 (\S\S) (\S\S) (\S\S) (\S\S))"));
    for (const QString& l : QString::fromLatin1(testsupport::readFile(path)).split(QLatin1Char('\n'))) {
        const auto m = re.match(l);
        if (m.hasMatch())
            out.push_back(m.captured(1).toUInt(nullptr, 16) | m.captured(2).toUInt(nullptr, 16) << 8
                | m.captured(3).toUInt(nullptr, 16) << 16 | m.captured(4).toUInt(nullptr, 16) << 24);
    }
    return out;
}

J1939Message numbered(quint32 n)
{
    QByteArray d(8, char(0xFF));
    for (int i = 0; i < 4; ++i)
        d[i] = char((n >> (8 * i)) & 0xFF);
    return J1939Message(0xFEF1, 6, 0x00, 0xFF, d);
}

// Emits `count` numbered frames through the hub from a thread of its own,
// as the receive router does.
void sendBurst(quint32 first, quint32 count)
{
    std::thread receiver([=] {
        for (quint32 n = first; n < first + count; ++n)
            emit GlobalSignals().RP1210.SendDataToCANCapture(numbered(n), QStringLiteral("rx"));
    });
    receiver.join();
}

struct Rig {
    Rig()
    {
        capture.setFolder(dir.filePath(QStringLiteral("TarvikFaultLogs")));
        capture.connectSignals();
        CANDataCapture::Ui ui;
        ui.completeMsgBoxWindow = [this](const QString& path, std::function<void(bool)> done) {
            boxes << path;
            done(false);
        };
        capture.setUi(ui);
        QObject::connect(&capture, &CANDataCapture::traceSaved, [this](const QString& p) { files << p; });
    }
    ~Rig()
    {
        capture.finishSaves();
        GlobalVariables().can_capturing = false;
    }
    std::vector<quint32> allFrames() const
    {
        std::vector<quint32> out;
        for (const QString& f : files) {
            const std::vector<quint32> part = sequenceOf(f);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    QTemporaryDir dir;
    CANDataCapture capture;
    QStringList boxes, files;
};

std::vector<quint32> range(quint32 count)
{
    std::vector<quint32> v(count);
    for (quint32 i = 0; i < count; ++i)
        v[i] = i;
    return v;
}

TEST(CaptureWriter, ABurstGivesTheExactTraceAcrossOverflowSaves)
{
    Rig r;
    r.capture.setMaximumData(499);
    emit GlobalSignals().RP1210.StartCANCapture();
    // The GUI thread runs no event loop meanwhile: the frames need it not.
    sendBurst(0, 1700);
    EXPECT_EQ(r.capture.entryCount(), 1700 - 3 * 500);
    emit GlobalSignals().RP1210.StopCANCapture();
    r.capture.finishSaves();
    ASSERT_EQ(r.files.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sequenceOf(r.files[i]).size(), 500u) << i;
    EXPECT_EQ(r.allFrames(), range(1700));
    ASSERT_EQ(r.boxes.size(), 1); // the stop's save only
    EXPECT_EQ(r.boxes[0], r.files.last());
}

// A writer that waits until the GUI thread's timer has ticked while the
// save runs; a save made on the GUI thread would never see the tick.
TEST(CaptureWriter, SavesRunWhileTheGuiThreadGoesOn)
{
    Rig r;
    r.capture.setMaximumData(99);
    std::atomic<bool> writing { false };
    std::atomic<bool> ticked { false };
    std::atomic<int> sawTick { 0 };
    std::atomic<int> missedTick { 0 };
    r.capture.setWriter(
        [&](const QString& path, double start, const QVector<AscTraceWriter::Frame>& frames, QString* error) {
            writing = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!ticked && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ++(ticked ? sawTick : missedTick);
            ticked = false;
            writing = false;
            return AscTraceWriter::write(path, start, frames, error);
        });
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (writing)
            ticked = true;
    });
    tick.start(1);

    emit GlobalSignals().RP1210.StartCANCapture();
    sendBurst(0, 150); // the 101st frame hands the first 100 to the writer
    // Recording goes on while the overflow save waits for the GUI thread.
    sendBurst(150, 30);
    ASSERT_TRUE(testsupport::waitUntil([&] { return r.files.size() == 1; }, 30000));
    sendBurst(180, 20);
    emit GlobalSignals().RP1210.StopCANCapture();
    EXPECT_TRUE(r.boxes.isEmpty()); // the stop returns before its save is written
    ASSERT_TRUE(testsupport::waitUntil([&] { return r.boxes.size() == 1; }, 30000));
    EXPECT_EQ(sawTick, 2);
    EXPECT_EQ(missedTick, 0);
    ASSERT_EQ(r.files.size(), 2);
    EXPECT_EQ(r.allFrames(), range(200));
    EXPECT_EQ(r.capture.pendingSaves(), 0);
}

TEST(CaptureWriter, FramesPassedOnAfterTheStopAreNotRecorded)
{
    Rig r;
    emit GlobalSignals().RP1210.StartCANCapture();
    sendBurst(0, 10);
    emit GlobalSignals().RP1210.StopCANCapture();
    sendBurst(10, 10);
    emit GlobalSignals().RP1210.StartCANCapture();
    sendBurst(20, 5);
    emit GlobalSignals().RP1210.StopCANCapture();
    r.capture.finishSaves();
    ASSERT_EQ(r.files.size(), 2);
    EXPECT_EQ(sequenceOf(r.files[0]), range(10));
    EXPECT_EQ(sequenceOf(r.files[1]), (std::vector<quint32> { 20, 21, 22, 23, 24 }));
}

} // namespace
