// Every fan page and the rooftop page: each builds with the gauges it
// names, in the boxes it names; a bank value reaches exactly the gauges of
// that bank; time-outs and fan errors reach the pages that take them; the
// extras (ZF pair, diesel-electric requests, oil temperature with its
// router); no gauge clipped or overlapping at the smallest and largest
// edge; and a screenshot of each page with live values.

#include "efan/FanPages.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QTimer>

#include <map>
#include <set>
#include <thread>

namespace {

using Set = std::set<int>;

Set span(int a, int b)
{
    Set s;
    for (int i = a; i <= b; ++i)
        s.insert(i);
    return s;
}

// The roster and placement as the package descriptions give them, written
// out apart from the program's table so that the two check each other.
struct Expected {
    int index;
    const char* className;
    const char* caption;
    int gauges;
    Set rad, cac, oc;
    Set timeouts;
    bool fanErrors;
    std::map<QString, Set> boxes;
};

const std::vector<Expected>& expectedPages()
{
    static const std::vector<Expected> pages = {
        { 0, "HybridSS", "Hybrid - Side by Side", 8, span(5, 8), span(1, 2), span(3, 4), { 1, 2, 3 }, true,
            { { "CAC", { 1, 2 } }, { "Hybrid", { 3, 4 } }, { "RAD", span(5, 8) } } },
        { 1, "DieselSS", "Diesel - Side by Side", 8, span(3, 8), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 8) } } },
        { 2, "OverUnder", "Diesel - Over Under (8 Fan)", 8, span(3, 8), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 8) } } },
        { 3, "OverUnder7", "Diesel - Over Under (7 Fan)", 8, span(3, 8), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 8) } } },
        { 4, "SideSide11", "Diesel - Side by Side (11 Fan)", 11, span(3, 11), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 11) } } },
        { 5, "QD9Hybrid", "Hybrid - O-U/S-S (9 Fan)", 9, span(5, 9), span(1, 2), span(3, 4), { 1, 2, 3 },
            true, { { "CAC", { 1, 2 } }, { "Hybrid", { 3, 4 } }, { "RAD", span(5, 9) } } },
        { 6, "QD9Diesel", "ISL320 CNG - O-U/S-S (9 Fan)", 9, span(3, 9), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "AUX RAD", { 3, 4 } }, { "RAD", span(5, 9) } } },
        { 7, "CrossFlowDownFlow", "Diesel - Cross Flow/Down Flow (8 Fan)", 8, span(3, 8), span(1, 2), {},
            { 1, 2 }, true, { { "CAC", { 1, 2 } }, { "RAD", span(3, 8) } } },
        { 8, "EBus", "Diesel Electric (4 Fan)", 4, {}, span(1, 2), span(3, 4), { 2, 3 }, false,
            { { "ACTM/WAVE", { 1, 2 } }, { "PCS/APS", { 3, 4 } } } },
        { 9, "OverUnder7_ZF", "Diesel w/ ZF Ecomat 4 - O/U (7 Fan)", 7, {}, span(1, 2), {}, { 2 }, false,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 7) } } },
        { 10, "SingleBank9", "Fuel Cell (9 Fan)", 9, span(1, 9), {}, {}, { 1 }, true,
            { { "RAD", span(1, 9) } } },
        { 11, "SideSide13", "Diesel - Side by Side w/ Aux (13 Fan)", 13, span(3, 13), span(1, 2), {},
            { 1, 2 }, true, { { "CAC", { 1, 2 } }, { "RAD", span(3, 11) }, { "AUX", { 12, 13 } } } },
        { 12, "OverUnder5", "Diesel - Over Under (5 Fan)", 5, span(3, 5), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 5) } } },
        { 13, "Split6", "Diesel - Split System (6 Fan)", 6, span(3, 6), span(1, 2), {}, { 1, 2 }, true,
            { { "CAC", { 1, 2 } }, { "RAD", span(3, 6) } } },
        { 14, "DieselSideSide6", "Diesel - Side by Side (6 Fan)", 6, span(3, 6), span(1, 2), {}, { 1, 2 },
            true, { { "CAC", { 1, 2 } }, { "RAD", span(3, 6) } } },
        { 15, "CNGSideSide6Plus2", "CNG - Side by Side w/ Aux. (6+2 Fan)", 8, span(3, 8), span(1, 2), {},
            { 1, 2 }, true, { { "CAC", { 1, 2 } }, { "RAD", span(3, 6) }, { "AUX", { 7, 8 } } } },
        { 16, "RAD3Fan", "RAD - 3 E-Fans", 3, span(1, 3), {}, {}, { 1 }, true, { { "RAD", span(1, 3) } } },
        { 17, "RAD1Fan", "RAD - 1 E-Fan", 1, { 1 }, {}, {}, { 1 }, true, { { "RAD", { 1 } } } },
        { 18, "StationaryOilCooler", "Stationary Cooler - 2 Fan + Oil Temp", 2, span(1, 2), {}, {}, { 1 },
            true, { { "Fans", { 1, 2 } }, { "Oil Coolant", {} } } },
        { -1, "HarnelRooftop", "", 4, {}, {}, span(1, 4), { 3 }, true,
            { { "Harnel Hybrid Cooler", span(1, 4) } } },
    };
    return pages;
}

class FanPagesTest : public ::testing::Test {
protected:
    CANClient client;

    std::unique_ptr<FanPage> build(const Expected& e)
    {
        return e.index < 0 ? makeRooftopPage() : makeFanPage(e.index, &client);
    }

    // Gauge numbers whose value text is `text`.
    static Set showing(const FanPage& page, const QString& text)
    {
        Set s;
        for (int n = 1; n <= page.gaugeCount(); ++n)
            if (page.gauge(n)->displayValue() == text)
                s.insert(n);
        return s;
    }
    static Set inState(const FanPage& page, int state)
    {
        Set s;
        for (int n = 1; n <= page.gaugeCount(); ++n)
            if (page.gauge(n)->getErrorState() == state)
                s.insert(n);
        return s;
    }
};

TEST_F(FanPagesTest, TheTableHoldsTheNineteenPagesInIndexOrder)
{
    ASSERT_EQ(fanPageTable().size(), 19u);
    for (const Expected& e : expectedPages()) {
        if (e.index < 0)
            continue;
        const FanPageRow& pageRow = fanPageTable()[size_t(e.index)];
        EXPECT_EQ(pageRow.index, e.index);
        EXPECT_EQ(pageRow.className, QString::fromLatin1(e.className));
        EXPECT_EQ(pageRow.caption, QString::fromLatin1(e.caption));
    }
    EXPECT_EQ(makeFanPage(19), nullptr);
    EXPECT_EQ(makeFanPage(-1), nullptr);
}

TEST_F(FanPagesTest, EveryPageBuildsItsGaugesInItsBoxes)
{
    for (const Expected& e : expectedPages()) {
        SCOPED_TRACE(e.className);
        auto page = build(e);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->objectName(), QString::fromLatin1(e.className));
        EXPECT_EQ(page->gaugeCount(), e.gauges);
        std::map<QString, Set> boxes;
        for (QGroupBox* box : page->findChildren<QGroupBox*>()) {
            Set numbers;
            for (FanGauge* g : box->findChildren<FanGauge*>())
                for (int n = 1; n <= page->gaugeCount(); ++n)
                    if (page->gauge(n) == g)
                        numbers.insert(n);
            boxes[box->title()] = numbers;
        }
        EXPECT_EQ(boxes, e.boxes);
        // Every gauge is placed in a box, the spare never.
        for (int n = 1; n <= page->gaugeCount(); ++n)
            EXPECT_TRUE(qobject_cast<QGroupBox*>(page->gauge(n)->parentWidget())) << "gauge " << n;
        EXPECT_EQ(page->gauge(0)->parentWidget(), page.get());
        EXPECT_TRUE(page->gauge(0)->isHidden());
    }
}

TEST_F(FanPagesTest, ABankValueReachesExactlyTheGaugesOfThatBank)
{
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    for (const Expected& e : expectedPages()) {
        SCOPED_TRACE(e.className);
        auto page = build(e);
        emit hub.Bank1Update(11);
        EXPECT_EQ(showing(*page, "11%"), e.rad);
        emit hub.Bank2Update(22);
        EXPECT_EQ(showing(*page, "22%"), e.cac);
        emit hub.Bank3Update(33);
        EXPECT_EQ(showing(*page, "33%"), e.oc);
    }
}

TEST_F(FanPagesTest, TimeOutsAndFanErrorsReachThePagesThatTakeThem)
{
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    for (const Expected& e : expectedPages()) {
        SCOPED_TRACE(e.className);
        auto page = build(e);
        Set grey;
        const Set* banks[] = { &e.rad, &e.cac, &e.oc };
        for (int bank = 1; bank <= 3; ++bank) {
            if (bank == 1)
                emit hub.Bank1Timeout();
            if (bank == 2)
                emit hub.Bank2Timeout();
            if (bank == 3)
                emit hub.Bank3Timeout();
            // The ZF page's gauges 3 to 7 take no time-out at all.
            if (e.timeouts.count(bank))
                grey.insert(banks[bank - 1]->begin(), banks[bank - 1]->end());
            EXPECT_EQ(inState(*page, ERR_TIMEOUT), grey) << "after bank " << bank;
        }
        for (int fan = 1; fan <= 12; ++fan)
            emit hub.FanErrorWithBank(fan, ERR_FAN_FAIL, -1);
        // Fan errors name fans 1 to 12 only.
        EXPECT_EQ(inState(*page, ERR_FAN_FAIL), e.fanErrors ? span(1, std::min(12, e.gauges)) : Set());
    }
}

TEST_F(FanPagesTest, OverUnder7HidesGauge8WhichStillFollowsItsBank)
{
    auto page = makeFanPage(3, &client);
    page->show();
    EXPECT_TRUE(page->gauge(8)->isHidden());
    EXPECT_TRUE(page->gauge(7)->isVisible());
    emit GlobalSignals().RP1210.Bank1Update(64);
    EXPECT_EQ(page->gauge(8)->displayValue(), QStringLiteral("64%"));
}

TEST_F(FanPagesTest, TheZfPageShowsTheLargerOfTheLatestRadAndOcValues)
{
    auto page = makeFanPage(9, &client);
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    const std::pair<double, double> pairs[] = { { 47, -99 }, { -99, 60 }, { 30, -99 }, { -99, 10 } };
    const char* shown[] = { "47%", "60%", "60%", "30%" };
    for (int i = 0; i < 4; ++i) {
        emit hub.Bank_1_3_Update(pairs[i].first, pairs[i].second);
        EXPECT_EQ(showing(*page, shown[i]), span(3, 7)) << i;
    }
    // Fractions are dropped; the CAC gauges are not part of the pair.
    emit hub.Bank_1_3_Update(55.9, -99);
    EXPECT_EQ(showing(*page, "55%"), span(3, 7));
}

TEST_F(FanPagesTest, TheZfPairGaugesNeverGreyAndKeepTheLastValueWhenRadAndOcFallSilent)
{
    auto page = makeFanPage(9, &client);
    page->show();
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    emit hub.Bank2Update(40);
    emit hub.Bank_1_3_Update(47, 62);
    // Every bank silent, check after check (the time-out thread repeats them
    // every 0.1 s, a minute of them here).
    for (int check = 0; check < 600; ++check) {
        emit hub.Bank1Timeout();
        emit hub.Bank2Timeout();
        emit hub.Bank3Timeout();
    }
    EXPECT_EQ(inState(*page, ERR_TIMEOUT), span(1, 2));
    EXPECT_EQ(inState(*page, ERR_NONE), span(3, 7));
    EXPECT_EQ(showing(*page, "62%"), span(3, 7));
    EXPECT_EQ(showing(*page, "0%"), span(1, 2));
    // The next pair moves them as before.
    emit hub.Bank_1_3_Update(70, -99);
    EXPECT_EQ(showing(*page, "70%"), span(3, 7));

    emit hub.Bank_1_3_Update(-99, 0);
    emit hub.Bank_1_3_Update(65, -99);
    for (int check = 0; check < 600; ++check) {
        emit hub.Bank1Timeout();
        emit hub.Bank2Timeout();
        emit hub.Bank3Timeout();
    }
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(page->grab().save(folder + "/fan_page_9_rad_oc_silent.png"));
}

TEST_F(FanPagesTest, TheDieselElectricPageShowsItsThreeRequests)
{
    auto page = makeFanPage(8, &client);
    ASSERT_TRUE(page->Gauge5 && page->Gauge6 && page->Gauge7);
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    emit hub.WAVEUpdate(12);
    emit hub.ACTMUpdate(34);
    emit hub.PCSUpdate(56);
    EXPECT_EQ(page->Gauge5->displayValue(), QStringLiteral("12%"));
    EXPECT_EQ(page->Gauge6->displayValue(), QStringLiteral("34%"));
    EXPECT_EQ(page->Gauge7->displayValue(), QStringLiteral("56%"));
    emit hub.WAVEError(1);
    EXPECT_EQ(page->Gauge5->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(page->Gauge6->getErrorState(), ERR_NONE);
    emit hub.WAVEError(0);
    emit hub.WAVEUpdate(13);
    EXPECT_EQ(page->Gauge5->getErrorState(), ERR_NONE);
    EXPECT_EQ(page->Gauge5->displayValue(), QStringLiteral("13%"));
    emit hub.ACTMError(1);
    emit hub.PCSError(1);
    EXPECT_EQ(page->Gauge6->getErrorState(), ERR_TIMEOUT);
    EXPECT_EQ(page->Gauge7->getErrorState(), ERR_TIMEOUT);
    // The request gauges keep their own size.
    emit GlobalSignals().GUI.ResizeGaugeLayouts(190);
    EXPECT_EQ(page->Gauge5->maximumSize(), QSize(150, 150));
    EXPECT_EQ(page->gauge(1)->maximumSize(), QSize(190, 190));
    QStringList captions;
    for (QLabel* l : page->findChildren<QLabel*>())
        captions << l->text();
    EXPECT_EQ(captions, QStringList({ "WAVE Request", "ACTM Request", "PCS/APS Request" }));
}

J1939Message oilFrame(
    quint8 low, quint8 high, quint32 pgn = OilTempWidget::PGN, quint8 sa = OilTempWidget::SA, int size = 8)
{
    QByteArray data = QByteArray::fromHex("FFFFFF0000FFFFFF");
    data[3] = char(low);
    data[4] = char(high);
    return J1939Message(pgn, 6, sa, 0xFF, data.left(size));
}

TEST(OilTemperature, DecodeTable)
{
    struct Case {
        J1939Message msg;
        std::optional<double> celsius;
    };
    const Case cases[] = {
        { oilFrame(0xA0, 0x24), 20.0 },
        { oilFrame(0xFF, 0xFF), 1774.96875 },
        { oilFrame(0x00, 0x00), -273.0 },
        { oilFrame(0xA0, 0x24, OilTempWidget::PGN, 0x9B), std::nullopt },
        { oilFrame(0xA0, 0x24, 0xFEEE), std::nullopt },
        { oilFrame(0xA0, 0x24, OilTempWidget::PGN, OilTempWidget::SA, 4), 0xA0 * 0.03125 - 273 },
        { oilFrame(0xA0, 0x24, OilTempWidget::PGN, OilTempWidget::SA, 2), -273.0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(OilTempWidget::decode(c.msg), c.celsius);
}

TEST_F(FanPagesTest, TheOilGaugeFollowsItsRouterAndTheUnitsAndNeverTimesOut)
{
    auto page = makeFanPage(18, &client);
    ASSERT_TRUE(page->oilWidget);
    OilTempWidget& oil = *page->oilWidget;
    emit GlobalSignals().GUI.UnitsSelected(true);

    // Frames arrive on the receive thread.
    auto receive = [&](const J1939Message& msg) {
        std::thread rx([&] { client.callRouter(msg); });
        rx.join();
    };
    receive(oilFrame(0xA0, 0x24));
    ASSERT_TRUE(testsupport::waitUntil([&] { return oil.displayValue() == QStringLiteral("68.0"); }));
    emit GlobalSignals().GUI.UnitsSelected(false);
    EXPECT_EQ(oil.displayValue(), QStringLiteral("20.0"));

    // Another source or group changes nothing.
    receive(oilFrame(0x00, 0x30, OilTempWidget::PGN, 0x9B));
    receive(oilFrame(0x00, 0x30, 0xFEEE, OilTempWidget::SA));
    QCoreApplication::processEvents();
    EXPECT_EQ(oil.displayValue(), QStringLiteral("20.0"));

    // The frames stop: nothing is pending that could grey the gauge, and no
    // time-out of the hub reaches it; it keeps its last temperature.
    for (QTimer* t : oil.findChildren<QTimer*>())
        EXPECT_FALSE(t->isActive()) << "a timer waits to change the oil gauge";
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    emit hub.Bank1Timeout();
    emit hub.Bank2Timeout();
    emit hub.Bank3Timeout();
    emit hub.CoolantTempError(ERR_TIMEOUT);
    emit hub.TransOilTempError(ERR_TIMEOUT);
    emit hub.ThermistorTempError(ERR_TIMEOUT);
    QCoreApplication::processEvents();
    EXPECT_EQ(oil.getErrorState(), ERR_NONE);
    EXPECT_EQ(oil.displayValue(), QStringLiteral("20.0"));
    EXPECT_EQ(inState(*page, ERR_TIMEOUT), span(1, 2));

    // Beyond the scale the gauge stands at its top.
    receive(oilFrame(0xFF, 0xFF));
    ASSERT_TRUE(testsupport::waitUntil([&] { return oil.displayValue() == QStringLiteral("200.0"); }));
    EXPECT_EQ(oil.getErrorState(), ERR_NONE);
    // Fan gauges do not resize the oil gauge.
    emit GlobalSignals().GUI.ResizeGaugeLayouts(200);
    EXPECT_EQ(oil.maximumSize(), QSize(150, 150));

    receive(oilFrame(0xA0, 0x24));
    ASSERT_TRUE(testsupport::waitUntil([&] { return oil.displayValue() == QStringLiteral("20.0"); }));
    page->show();
    emit GlobalSignals().RP1210.Bank1Timeout();
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(page->grab().save(folder + "/fan_page_18_fans_silent.png"));
}

// Live values as the bench's controllers send them.
void feedLiveValues(FanPage& page)
{
    RP1210SignalsContainer& hub = GlobalSignals().RP1210;
    emit hub.Bank1Update(65);
    emit hub.Bank2Update(40);
    emit hub.Bank3Update(82);
    emit hub.Bank_1_3_Update(65, 82);
    emit hub.WAVEUpdate(35);
    emit hub.ACTMUpdate(50);
    emit hub.PCSUpdate(72);
    for (int fan = 1; fan <= 12; ++fan)
        emit hub.FanErrorWithBank(fan, fan == 2 ? ERR_FAN_FAIL : ERR_NONE, -1);
    if (page.oilWidget)
        page.oilWidget->setValue(86.5);
}

TEST_F(FanPagesTest, NoGaugeIsClippedOrOverlapsAtTheSmallestAndLargestEdge)
{
    for (const Expected& e : expectedPages()) {
        auto page = build(e);
        page->show();
        for (int edge : { 150, 200 }) {
            SCOPED_TRACE(
                QStringLiteral("%1 at %2").arg(QString::fromLatin1(e.className)).arg(edge).toStdString());
            emit GlobalSignals().GUI.ResizeGaugeLayouts(edge);
            // The layouts take the gauges' new size, then the page its new hint.
            QCoreApplication::processEvents();
            page->resize(page->sizeHint());
            QCoreApplication::processEvents();
            std::vector<QRect> rects;
            for (GaugeWidget* g : page->findChildren<GaugeWidget*>()) {
                if (!g->isVisible())
                    continue;
                const QRect r(g->mapTo(page.get(), QPoint(0, 0)), g->size());
                EXPECT_EQ(r.width(), r.height());
                EXPECT_TRUE(page->rect().contains(r)) << g->upperText().toStdString();
                // Inside its box, clear of the box's caption.
                if (auto* box = qobject_cast<QGroupBox*>(g->parentWidget())) {
                    EXPECT_TRUE(box->contentsRect().contains(g->geometry())) << g->upperText().toStdString();
                }
                for (const QRect& other : rects)
                    EXPECT_FALSE(other.intersects(r)) << g->upperText().toStdString();
                rects.push_back(r);
            }
            for (int n = 1; n <= page->gaugeCount(); ++n)
                EXPECT_EQ(page->gauge(n)->width(), edge);
        }
    }
}

TEST_F(FanPagesTest, ScreenshotOfEveryPageWithLiveValues)
{
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const Expected& e : expectedPages()) {
        SCOPED_TRACE(e.className);
        auto page = build(e);
        emit GlobalSignals().GUI.ResizeGaugeLayouts(150);
        emit GlobalSignals().GUI.UnitsSelected(true);
        feedLiveValues(*page);
        page->show();
        page->resize(page->sizeHint());
        QCoreApplication::processEvents();
        const QImage image = page->grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + QStringLiteral("/fan_page_") + QString::fromLatin1(e.className)
            + QStringLiteral(".png")));
    }
}

} // namespace
