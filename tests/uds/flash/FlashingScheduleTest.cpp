// The flashing sequence's schedule of sends, on a clock the test moves by
// hand: the sequence's job runs on its session runner against the
// simulated bootloader over the fake Vector driver, every pause and every
// wait for a separation time is a wait on the test's clock, and each frame
// the tool sends is stamped with the clock at its send. The bus order of the tool's frames and the
// controller's replies comes from another node on the bus.

#include "Bootloader.h"
#include "BusPeer.h"
#include "ControllerBench.h"
#include "ControllerFactory.h"
#include "FakeDriverSupport.h"
#include "bus/CANClient.h"
#include "uds/FlashImage.h"
#include "uds/FlashingSequence.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

using namespace buspeer;
using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

// The fake drivers are installed by the program's environment
// (FlashingWindowTest.cpp).

constexpr quint32 kToolToController = 0x18DA4EFA;
constexpr quint32 kControllerToTool = 0x18DAFA4E;

FlashImage::Image image(int bytes)
{
    std::mt19937 gen(5);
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

// A clock that stands still until the test fires the earliest wait under
// way, which moves it to that wait's end. The sequence's job waits on it
// (its pauses, the separation time before a consecutive frame, the resend
// after a full transmit queue); a wait without an end (for a reply) is
// ended by the reply only.
class ManualTimer : public UdsTimer {
public:
    Clock::time_point now() const override { return Clock::time_point(microseconds(m_now.load())); }
    microseconds elapsed() const { return microseconds(m_now.load()); }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        if (until == Clock::time_point::max()) {
            wake.wait(lock, done);
            return;
        }
        std::multimap<Clock::time_point, std::condition_variable*>::iterator entry;
        {
            std::lock_guard<std::mutex> g(m_lock);
            entry = m_waits.emplace(until, &wake);
        }
        // The test's move of the clock notifies; the slice covers a
        // notification that came just before the wait began.
        while (!done() && now() < until)
            wake.wait_for(lock, 2ms);
        std::lock_guard<std::mutex> g(m_lock);
        m_waits.erase(entry);
    }

    void fireEarliest()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_waits.empty())
            return;
        const auto it = m_waits.begin();
        const qint64 at = std::chrono::duration_cast<microseconds>(it->first.time_since_epoch()).count();
        if (at > m_now.load())
            m_now.store(at);
        it->second->notify_all();
    }

private:
    std::atomic<qint64> m_now { 0 };
    std::mutex m_lock;
    std::multimap<Clock::time_point, std::condition_variable*> m_waits;
};

struct BusFrame {
    bool fromTool = false;
    QByteArray data;
    microseconds sentAt { 0 }; // the tool's frames: the clock at the send
};

class FlashingSchedule : public ::testing::Test {
protected:
    // Flashes `bytes` of data in requests of 254 data bytes to a controller
    // whose flow control asks for `blockSize` and `stMin`; the frames of
    // the exchange in bus order.
    std::vector<BusFrame> flash(quint8 blockSize, quint8 stMin, FlashingTimings timings, int bytes = 600)
    {
        return flash(blockSize, stMin, timings, bytes, Refusals {});
    }
    // From the `from`-th frame taken, the adapter refuses `count` sends with
    // a full transmit queue.
    struct Refusals {
        int from = 0;
        int count = 0;
        int seen = 0;
    };
    std::vector<BusFrame> flash(
        quint8 blockSize, quint8 stMin, FlashingTimings timings, int bytes, Refusals refusals)
    {
        auto cfg = bench::defaultConfig("efan");
        EXPECT_TRUE(cfg);
        cfg->timing.dm1Period = 0ms;
        cfg->timing.isoTp.blockSize = blockSize;
        cfg->timing.isoTp.stMin = stMin;
        bench::ControllerBench controllers;
        auto controller = bench::makeController(*cfg);
        bench::Bootloader::Config bootCfg;
        bootCfg.maxBlockLength = 0x100;
        bootCfg.requireLogin = false;
        boot = bench::Bootloader::install(*controller, bootCfg);
        bench::SimulatedController* ctrl = controller.get();
        controllers.add(std::move(controller));
        std::string why;
        EXPECT_TRUE(controllers.start(vbus::busNameFromEnvironment(), &why)) << why;
        Peer listener;

        EXPECT_TRUE(connectThroughFake(client, CANClient::Adapter::Vector).ok());
        client.start_rx();
        // The programming session, as the flashing login leaves it; its
        // reply has reached the tool before the sequence listens.
        {
            std::atomic<bool> answered { false };
            UdsReplyRoute route = UdsReplyRoute::regular(client, { 0x4E }, [&](const J1939Message& reply) {
                if (reply.data().size() >= 2 && quint8(reply.data()[1]) == 0x50)
                    answered = true;
            });
            UdsLink(client).send(0x4E, fill_bytes(QByteArray::fromHex("021002")));
            EXPECT_TRUE(testsupport::waitUntil([&] { return answered.load(); }, 10000));
        }
        EXPECT_EQ(ctrl->udsDiagnostics()->session(), bench::UdsSession::Programming);

        ManualTimer clock;
        timings.timer = &clock;
        FlashingSequence seq(client, runner, 0x4E, image(bytes), timings);
        std::vector<microseconds> sendTimes;
        const QString vxl = QStringLiteral(TARVIK_FAKE_VXLAPI_LIB);
        quint64 taken = 0;
        // At each send, on the flashing runner's thread.
        QObject::connect(
            &AllSignal(), &FlashingSignalsClass::UpdateMessageRateValue, &seq,
            [&] {
                if (seq.framesSent() == taken) {
                    // Refused: the adapter takes frames again after a few.
                    if (++refusals.seen == refusals.count) {
                        EXPECT_EQ(fakedrivers::fakeControl(vxl, "fail_send=0"), 0);
                    }
                    return;
                }
                taken = seq.framesSent();
                sendTimes.push_back(clock.elapsed());
                if (refusals.count && int(sendTimes.size()) == refusals.from) {
                    EXPECT_EQ(fakedrivers::fakeControl(vxl, "fail_send=11"), 0); // XL_ERR_QUEUE_IS_FULL
                }
            },
            Qt::DirectConnection);
        QStringList texts;
        QObject::connect(
            &AllSignal(), &FlashingSignalsClass::UpdateResultLabel, &seq, [&](const QString& text) {
                if (!text.isEmpty())
                    texts << text;
            });
        std::vector<BusFrame> frames;
        auto drain = [&] {
            while (auto f = listener.member->receive(0ms)) {
                const quint32 id = f->id & 0x1FFFFFFF;
                if (id == kToolToController || id == kControllerToTool)
                    frames.push_back({ id == kToolToController, payloadOf(*f), {} });
            }
        };
        // The session's request and reply are not the sequence's.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                drain();
                return frames.size() >= 2;
            },
            10000));
        frames.clear();
        seq.start();
        const bool ended = testsupport::waitUntil(
            [&] {
                drain();
                if (!seq.running())
                    return true;
                clock.fireEarliest();
                return false;
            },
            60000);
        EXPECT_TRUE(ended);
        EXPECT_EQ(seq.step(), FlashingSequence::Step::Succeeded) << texts.join('\n').toStdString();
        EXPECT_EQ(quint64(sendTimes.size()), seq.framesSent()) << "every send was taken";
        // Every frame sent is on the bus before the stamps are matched.
        auto toolFrames = [&] {
            return std::count_if(frames.begin(), frames.end(), [](const BusFrame& f) { return f.fromTool; });
        };
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                drain();
                return std::size_t(toolFrames()) >= sendTimes.size();
            },
            10000));
        std::size_t n = 0;
        for (BusFrame& f : frames)
            if (f.fromTool && n < sendTimes.size())
                f.sentAt = sendTimes[n++];
        client.stop_rx();
        client.disconnect();
        controllers.stop();
        return frames;
    }

    std::shared_ptr<bench::Bootloader> boot;
    CANClient client;
    SessionRunner runner { QStringLiteral("flashing schedule runner") };
};

bool isTransferFirstFrame(const QByteArray& f)
{
    return f.size() == 8 && (quint8(f[0]) >> 4) == 1 && quint8(f[2]) == UdsService::TransferData;
}
bool isConsecutive(const QByteArray& f)
{
    return !f.isEmpty() && (quint8(f[0]) >> 4) == 2;
}
bool isFlowControl(const QByteArray& f)
{
    return !f.isEmpty() && (quint8(f[0]) >> 4) == 3;
}

// The controller's flow control of a case and the separation time it means.
struct FlowCase {
    quint8 blockSize;
    quint8 stMin;
    microseconds separation;
    testing::Message trace() const
    {
        return testing::Message() << "BS " << int(blockSize) << " STmin 0x" << std::hex << int(stMin);
    }
};

// From the second consecutive frame of each TransferData request on, the
// time from the tool's frame before it, in bus order.
std::vector<microseconds> consecutiveGaps(const std::vector<BusFrame>& frames)
{
    std::vector<microseconds> gaps;
    bool inRequest = false;
    bool haveConsecutive = false;
    microseconds lastConsecutive { 0 };
    for (const BusFrame& f : frames) {
        if (!f.fromTool)
            continue;
        if (isTransferFirstFrame(f.data)) {
            inRequest = true;
            haveConsecutive = false;
            continue;
        }
        if (!inRequest || !isConsecutive(f.data)) {
            inRequest = false;
            continue;
        }
        if (haveConsecutive)
            gaps.push_back(f.sentAt - lastConsecutive);
        haveConsecutive = true;
        lastConsecutive = f.sentAt;
    }
    return gaps;
}

// Every consecutive frame of a TransferData request keeps the separation
// time of the controller's last flow control from the one before it, also
// across the blocks of a block size; no block carries more frames than the
// block size allows.
TEST_F(FlashingSchedule, ConsecutiveFramesKeepTheControllersSeparationTime)
{
    const std::vector<FlowCase> cases = {
        { 0, 0x01, 1ms },
        { 8, 0x05, 5ms },
        { 8, 0x7F, 127ms },
        { 0, 0xF1, 100us },
        { 8, 0xF5, 500us },
        { 3, 0xF9, 900us },
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.trace());
        FlashingTimings timings;
        const std::vector<BusFrame> frames = flash(c.blockSize, c.stMin, timings);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(boot->transferRequests(), 3);

        int requests = 0;
        int gaps = 0;
        bool inRequest = false;
        bool haveConsecutive = false;
        microseconds lastConsecutive { 0 };
        int sinceFlowControl = 0;
        for (const BusFrame& f : frames) {
            if (!f.fromTool) {
                if (inRequest && isFlowControl(f.data))
                    sinceFlowControl = 0;
                continue;
            }
            if (isTransferFirstFrame(f.data)) {
                ++requests;
                inRequest = true;
                haveConsecutive = false;
                sinceFlowControl = 0;
                continue;
            }
            if (!inRequest || !isConsecutive(f.data)) {
                inRequest = false;
                continue;
            }
            ++sinceFlowControl;
            if (c.blockSize) {
                EXPECT_LE(sinceFlowControl, c.blockSize) << "frames of one block";
            }
            if (haveConsecutive) {
                ++gaps;
                EXPECT_GE((f.sentAt - lastConsecutive).count(), c.separation.count());
                EXPECT_LT((f.sentAt - lastConsecutive).count(), (c.separation + 1ms).count())
                    << "the frame waits no longer than it must";
            }
            haveConsecutive = true;
            lastConsecutive = f.sentAt;
        }
        EXPECT_EQ(requests, 3);
        // 254 data bytes: a first frame and 36 consecutive frames; 92 bytes: 13.
        EXPECT_EQ(gaps, 35 + 35 + 12);
    }
}

// On the sequence's clock each consecutive frame of a TransferData request
// goes exactly the separation time after the previous frame's send, within
// a block and from one block to the next: the due time is not rounded to
// whole milliseconds, and no time is lost between the frames.
TEST_F(FlashingSchedule, ConsecutiveFramesGoExactlyTheSeparationTimeApart)
{
    const std::vector<FlowCase> cases = {
        { 0, 0x01, 1ms },
        { 8, 0x01, 1ms },
        { 0, 0xF1, 100us },
        { 0, 0xF5, 500us },
        { 8, 0xF9, 900us },
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.trace());
        FlashingTimings timings;
        const std::vector<BusFrame> frames = flash(c.blockSize, c.stMin, timings);
        ASSERT_FALSE(frames.empty());
        // The first consecutive frame of a request waits for the flow control only.
        const std::vector<microseconds> gaps = consecutiveGaps(frames);
        EXPECT_EQ(gaps.size(), std::size_t(35 + 35 + 12));
        for (const microseconds gap : gaps)
            EXPECT_EQ(gap.count(), c.separation.count());
    }
}

// Frames refused for a full transmit queue mid-request go out again in
// order once the adapter takes them, and every consecutive frame still
// keeps the controller's separation time from the one before it.
TEST_F(FlashingSchedule, FramesHeldForAFullTransmitQueueKeepTheSeparationTime)
{
    FlashingTimings timings;
    timings.txQueueLimit = 10s;
    // The 20th frame taken is a consecutive frame of the first TransferData
    // request; five refusals, 10 ms apart, hold the frames handed over after it.
    const std::vector<BusFrame> frames = flash(8, 0x05, timings, 600, Refusals { 20, 5, 0 });
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(boot->transferRequests(), 3);
    const std::vector<microseconds> gaps = consecutiveGaps(frames);
    EXPECT_EQ(gaps.size(), std::size_t(35 + 35 + 12));
    microseconds longest { 0 };
    for (const microseconds gap : gaps) {
        EXPECT_GE(gap.count(), microseconds(5ms).count());
        longest = std::max(longest, gap);
    }
    EXPECT_GE(longest.count(), microseconds(40ms).count()) << "the refused frame waited for the adapter";
}

// After each positive TransferData reply one Tester Present goes at once;
// the next request follows the pause after it (50 ms unless set), released
// by the Tester Present's reply.
TEST_F(FlashingSchedule, EachPositiveTransferReplyIsFollowedByATesterPresentAndThePause)
{
    for (const std::optional<std::chrono::milliseconds> pause :
        { std::optional<std::chrono::milliseconds>(), std::optional<std::chrono::milliseconds>(5ms) }) {
        SCOPED_TRACE(pause ? "set to 5 ms" : "by default");
        FlashingTimings timings;
        if (pause)
            timings.pauseAfterTransfer = *pause;
        const microseconds expected = pause ? microseconds(*pause) : microseconds(50ms);
        const std::vector<BusFrame> frames = flash(0, 0, timings);
        // The tool's last frame of each TransferData request, the
        // controller's positive reply, the tool's Tester Present (at once),
        // the tool's next request (the pause after the Tester Present).
        // Only the tool's frames carry send times.
        int releases = 0;
        int paused = 0;
        bool inRequest = false;
        bool replied = false;
        microseconds lastOfRequest { 0 };
        // When the last Tester Present went, while no request followed it.
        microseconds testerPresentAt { 0 };
        bool testerPresentPending = false;
        for (const BusFrame& f : frames) {
            if (!f.fromTool) {
                replied = replied
                    || (inRequest && f.data.size() >= 2
                        && quint8(f.data[1]) == UdsService::TransferData + UdsService::PositiveOffset);
                continue;
            }
            if (replied && f.data.startsWith(QByteArray::fromHex("023E00"))) {
                ++releases;
                EXPECT_LT((f.sentAt - lastOfRequest).count(), microseconds(1ms).count())
                    << "no pause before it";
                testerPresentAt = f.sentAt;
                testerPresentPending = true;
                replied = false;
                inRequest = false;
                continue;
            }
            if (isTransferFirstFrame(f.data) || (inRequest && isConsecutive(f.data))) {
                if (isTransferFirstFrame(f.data) && testerPresentPending) {
                    ++paused;
                    EXPECT_GE((f.sentAt - testerPresentAt).count(), expected.count());
                    EXPECT_LT((f.sentAt - testerPresentAt).count(), (expected + 1ms).count());
                    testerPresentPending = false;
                }
                inRequest = true;
                lastOfRequest = f.sentAt;
            }
        }
        EXPECT_EQ(releases, 3);
        EXPECT_EQ(paused, 2); // the third release is followed by the transfer exit
    }
}

} // namespace
