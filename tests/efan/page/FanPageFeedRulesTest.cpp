// The E-Fan dashboard's feed: what reaches its receivers, in which order,
// and when the GUI thread is woken. Signals are emitted on worker threads
// as the receive and time-out threads emit them; a worker is joined before
// the GUI thread looks, so every wake-up it posted is already queued.

#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "efan/FanPageFeed.h"
#include "efan/FanPages.h"
#include "gauges/GaugeWidget.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

RP1210SignalsContainer& rp()
{
    return GlobalSignals().RP1210;
}

// Runs `emitting` on a thread of its own, as the receive thread would.
void onWorker(const std::function<void()>& emitting)
{
    std::thread worker(emitting);
    worker.join();
}

// No gauge pass on its way, so that the feed wakes the GUI thread for each
// batch: a pass due would take the batch instead.
void noGaugePassDue()
{
    EXPECT_TRUE(testsupport::waitUntil([] { return !GaugeWidget::repaintPassDue(); }));
}

// Hands the GUI thread what the workers posted to the feed.
void deliverPosted()
{
    QCoreApplication::sendPostedEvents(&FanPageFeed::instance(), 0);
}

// Records what the feed passes on, and counts the events it is woken by.
class Probe : public QObject {
public:
    Probe()
    {
        noGaugePassDue();
        FanPageFeed& feed = FanPageFeed::instance();
        connect(
            &feed, &FanPageFeed::Bank1Update, this, [this](int v) { log(QStringLiteral("B1 %1").arg(v)); });
        connect(
            &feed, &FanPageFeed::Bank2Update, this, [this](int v) { log(QStringLiteral("B2 %1").arg(v)); });
        connect(&feed, &FanPageFeed::Bank1Timeout, this, [this] { log(QStringLiteral("T1")); });
        connect(&feed, &FanPageFeed::Bank2Timeout, this, [this] { log(QStringLiteral("T2")); });
        connect(&feed, &FanPageFeed::FanErrorWithBank, this, [this](int fan, int state, int bank) {
            const QString tag = bank == -1 ? QStringLiteral("-1") : QString::number(bank, 16);
            log(QStringLiteral("F %1 %2 ").arg(fan).arg(state) + tag);
        });
        connect(&feed, &FanPageFeed::EngineRPMUpdate, this,
            [this](double v) { log(QStringLiteral("RPM %1").arg(v)); });
        connect(&feed, &FanPageFeed::EngineRPMError, this,
            [this](int v) { log(QStringLiteral("RPMERR %1").arg(v)); });
        connect(&feed, &FanPageFeed::Bank_1_3_Update, this,
            [this](double a, double b) { log(QStringLiteral("PAIR %1 %2").arg(a).arg(b)); });
        connect(
            &feed, &FanPageFeed::FanN1Error, this, [this](int v) { log(QStringLiteral("N1 %1").arg(v)); });
        connect(&feed, &FanPageFeed::FireOverride, this,
            [this](bool on) { log(QStringLiteral("FIRE %1").arg(on)); });
        feed.installEventFilter(this);
    }
    ~Probe() override { FanPageFeed::instance().removeEventFilter(this); }

    QStringList seen;
    int wakeUps = 0;

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        ++wakeUps;
        return false;
    }

private:
    void log(const QString& s) { seen << s; }
};

struct RepeatCase {
    const char* name;
    std::function<void()> emitting;
    QStringList passed;
};

} // namespace

TEST(FanPageFeedRules, RepeatsThatChangeNothingAreDroppedAndTheRestPassInOrder)
{
    const int B100 = 0xB100, B200 = 0xB200;
    const std::vector<RepeatCase> cases = {
        { "bank value repeats",
            [] {
                emit rp().Bank1Update(40);
                emit rp().Bank1Update(40);
                emit rp().Bank1Update(41);
                emit rp().Bank2Update(41);
                emit rp().Bank1Update(41);
            },
            { "B1 40", "B1 41", "B2 41" } },
        { "a value after a time-out passes",
            [] {
                emit rp().Bank1Update(40);
                emit rp().Bank2Timeout();
                emit rp().Bank1Update(40);
                emit rp().Bank1Timeout();
                emit rp().Bank1Timeout();
            },
            { "B1 40", "T2", "B1 40", "T1", "T1" } },
        { "a fan state other than ok or failed lets the next bank value pass",
            [B100] {
                emit rp().Bank1Update(40);
                emit rp().FanErrorWithBank(3, 1, -1);
                emit rp().Bank1Update(40);
                emit rp().FanErrorWithBank(3, 2, B100);
                emit rp().Bank1Update(40);
            },
            { "B1 40", "F 3 1 -1", "B1 40", "F 3 2 b100" } },
        { "fan errors by fan and tag",
            [B100, B200] {
                emit rp().FanErrorWithBank(3, 2, -1);
                emit rp().FanErrorWithBank(3, 2, -1);
                emit rp().FanErrorWithBank(4, 2, -1);
                emit rp().FanErrorWithBank(3, 0, B100); // reaches gauges -1 reached
                emit rp().FanErrorWithBank(3, 2, -1);
                emit rp().FanErrorWithBank(5, 2, B100);
                emit rp().FanErrorWithBank(5, 0, B200); // other gauges than B100's
                emit rp().FanErrorWithBank(5, 2, B100);
                emit rp().FanErrorWithBank(5, 2, -1);
                emit rp().FanErrorWithBank(5, 2, B100);
            },
            { "F 3 2 -1", "F 4 2 -1", "F 3 0 b100", "F 3 2 -1", "F 5 2 b100", "F 5 0 b200", "F 5 2 -1",
                "F 5 2 b100" } },
        { "a time-out lets the next fan error pass",
            [B100] {
                emit rp().FanErrorWithBank(3, 2, B100);
                emit rp().Bank2Timeout();
                emit rp().FanErrorWithBank(3, 2, B100);
            },
            { "F 3 2 b100", "T2", "F 3 2 b100" } },
        { "one gauge's values and flags",
            [] {
                emit rp().EngineRPMUpdate(800);
                emit rp().EngineRPMUpdate(800);
                emit rp().EngineRPMError(1);
                emit rp().EngineRPMError(1);
                emit rp().EngineRPMUpdate(800);
                emit rp().EngineRPMError(0);
                emit rp().Bank_1_3_Update(50, -99);
                emit rp().Bank_1_3_Update(50, -99);
                emit rp().Bank_1_3_Update(-99, 50);
                emit rp().ECP_MCP.FanN1Error(2);
                emit rp().ECP_MCP.FanN1Error(2);
                emit rp().ECP_MCP.FanN1Error(1);
            },
            { "RPM 800", "RPMERR 1", "RPMERR 0", "PAIR 50 -99", "PAIR -99 50", "N1 2", "N1 1" } },
        { "override flags always pass",
            [] {
                emit GlobalSignals().GUI.FireOverride(true);
                emit GlobalSignals().GUI.FireOverride(true);
            },
            { "FIRE 1", "FIRE 1" } },
    };
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Probe probe;
            onWorker(c.emitting);
            deliverPosted();
            EXPECT_EQ(probe.seen, c.passed);
            EXPECT_EQ(probe.wakeUps, 1);
        }
        {
            // The same on the GUI thread, at once.
            Probe probe;
            c.emitting();
            EXPECT_EQ(probe.seen, c.passed);
            EXPECT_EQ(probe.wakeUps, 0);
        }
    }
}

TEST(FanPageFeedRules, AMessageThatChangesNothingWakesNoGuiThread)
{
    Probe probe;
    auto status = [] {
        emit rp().Bank1Update(40);
        emit rp().Bank2Update(30);
        emit rp().FanErrorWithBank(3, 2, -1);
        emit rp().EngineRPMUpdate(900);
    };
    onWorker(status);
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 1);
    EXPECT_EQ(probe.seen.size(), 4);

    onWorker(status);
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 1);
    EXPECT_EQ(probe.seen.size(), 4);

    // One changed value in the next message: one wake-up, that value only.
    onWorker([] {
        emit rp().Bank1Update(40);
        emit rp().Bank2Update(31);
    });
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 2);
    EXPECT_EQ(probe.seen.size(), 5);
    EXPECT_EQ(probe.seen.back(), QStringLiteral("B2 31"));
}

TEST(FanPageFeedRules, TheGuiThreadsSignalFollowsWhatOtherThreadsQueuedBeforeIt)
{
    Probe probe;
    onWorker([] { emit rp().Bank1Update(30); });
    // Emitted on the GUI thread before the wake-up is handled: passed on at
    // once, behind the value queued before it, so the gauges end on 40 and
    // a later 30 is not taken for a repeat.
    emit rp().Bank1Update(40);
    EXPECT_EQ(probe.seen, (QStringList { "B1 30", "B1 40" }));
    onWorker([] { emit rp().Bank1Update(30); });
    deliverPosted();
    EXPECT_EQ(probe.seen, (QStringList { "B1 30", "B1 40", "B1 30" }));
}

TEST(FanPageFeedRules, GaugesReturnToNormalAfterATimeOutAndHiddenPagesKeepTheirValues)
{
    noGaugePassDue();
    CANClient client;
    const FanPageRow& row = fanPageTable()[1]; // RAD 3-8, CAC 1-2, both time-outs, fan errors
    FanPage page(row, &client);
    const int rad = row.rad.first;
    ASSERT_FALSE(page.isVisible());

    // Receive thread, time-out thread, receive thread: each its own worker.
    onWorker([rad] {
        emit rp().Bank1Update(40);
        emit rp().FanErrorWithBank(rad, ERR_FAN_FAIL, -1);
    });
    onWorker([] { emit rp().Bank1Timeout(); });
    onWorker([rad] {
        emit rp().Bank1Update(40);
        emit rp().FanErrorWithBank(rad + 1, ERR_NONE, -1);
    });
    deliverPosted();
    for (int n = row.rad.first; n <= row.rad.last; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(page.gauge(n)->displayValue(), QStringLiteral("40%"));
        EXPECT_EQ(page.gauge(n)->getErrorState(), ERR_NONE);
    }

    // The repeated fan status marks the failed fan again after a time-out.
    onWorker([rad] { emit rp().FanErrorWithBank(rad, ERR_FAN_FAIL, -1); });
    deliverPosted();
    EXPECT_EQ(page.gauge(rad)->getErrorState(), ERR_FAN_FAIL);
    onWorker([] { emit rp().Bank1Timeout(); });
    onWorker([rad] {
        emit rp().FanErrorWithBank(rad, ERR_FAN_FAIL, -1);
        emit rp().Bank1Update(40);
    });
    deliverPosted();
    EXPECT_EQ(page.gauge(rad)->getErrorState(), ERR_FAN_FAIL);
    EXPECT_EQ(page.gauge(rad + 1)->getErrorState(), ERR_NONE);
    EXPECT_EQ(page.gauge(rad + 1)->displayValue(), QStringLiteral("40%"));
}

TEST(FanPageFeedRules, ANewReceiverTakesTheNextValueEvenIfEqual)
{
    noGaugePassDue();
    CANClient client;
    const FanPageRow& row = fanPageTable()[1];
    FanPage first(row, &client);
    onWorker([] { emit rp().Bank2Update(55); });
    deliverPosted();
    EXPECT_EQ(first.gauge(row.cac.first)->displayValue(), QStringLiteral("55%"));

    FanPage second(row, &client);
    EXPECT_TRUE(second.gauge(row.cac.first)->displayValue().isEmpty());
    onWorker([] { emit rp().Bank2Update(55); });
    deliverPosted();
    EXPECT_EQ(second.gauge(row.cac.first)->displayValue(), QStringLiteral("55%"));
}

TEST(FanPageFeedRules, WhileAGaugePassIsDueValuesWaitForItAndPaintInIt)
{
    Probe probe;
    QWidget window;
    auto* fed = new FanGauge(1, &window);
    auto* other = new FanGauge(2, &window);
    other->move(160, 0);
    window.resize(320, 160);
    QObject::connect(&FanPageFeed::instance(), &FanPageFeed::Bank1Update, fed, &GaugeWidget::setValue);

    // What each gauge showed at its paints.
    struct Paints : QObject {
        QStringList fed, other;
        GaugeWidget* fedGauge = nullptr;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                (o == fedGauge ? fed : other) << static_cast<GaugeWidget*>(o)->displayValue();
            return false;
        }
    } paints;
    paints.fedGauge = fed;
    fed->installEventFilter(&paints);
    other->installEventFilter(&paints);
    // Shown and painted once, no pass due.
    window.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.fed.isEmpty() && !paints.other.isEmpty(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !GaugeWidget::repaintPassDue(); }));
    paints.fed.clear();
    paints.other.clear();

    // A pass is due: the worker's value posts no wake-up and waits.
    other->setValue(10);
    ASSERT_TRUE(GaugeWidget::repaintPassDue());
    onWorker([] { emit rp().Bank1Update(41); });
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 0);
    EXPECT_TRUE(probe.seen.isEmpty());

    // The pass passes it on before it paints: both gauges paint in it, the
    // fed one with the value that waited.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !paints.fed.isEmpty() && !paints.other.isEmpty(); }));
    EXPECT_EQ(paints.fed.first(), QStringLiteral("41%"));
    EXPECT_EQ(paints.other.first(), QStringLiteral("10%"));
    EXPECT_EQ(probe.seen, (QStringList { "B1 41" }));
    EXPECT_EQ(probe.wakeUps, 0);

    // An override flag that changes does not wait, and takes what waited
    // with it, in order.
    other->setValue(20);
    ASSERT_TRUE(GaugeWidget::repaintPassDue());
    onWorker([] {
        emit rp().Bank1Update(42);
        emit GlobalSignals().GUI.FireOverride(true);
    });
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 1);
    EXPECT_EQ(probe.seen, (QStringList { "B1 41", "B1 42", "FIRE 1" }));

    // Restated, it waits for the pass like a value.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !GaugeWidget::repaintPassDue(); }));
    other->setValue(30);
    ASSERT_TRUE(GaugeWidget::repaintPassDue());
    onWorker([] { emit GlobalSignals().GUI.FireOverride(true); });
    deliverPosted();
    EXPECT_EQ(probe.wakeUps, 1);
    EXPECT_EQ(probe.seen.size(), 3);
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe.seen.size() == 4; }));
    EXPECT_EQ(probe.seen.back(), QStringLiteral("FIRE 1"));
    EXPECT_EQ(probe.wakeUps, 1);
}
