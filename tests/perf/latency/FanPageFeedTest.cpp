// The fan pages take the hub's fan signals through their one feed: the
// signals of a frame (or of several) from the receive thread cost the GUI
// thread one wake-up whatever the number of pages and signals, and every
// page still shows every bank's value.

#include "efan/FanPageFeed.h"
#include "TestSupport.h"
#include "bus/CANClient.h"
#include "core/GlobalSignals.h"
#include "efan/FanPages.h"
#include "gauges/GaugeWidget.h"

#include <QEvent>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Counts the queued calls, or all events, delivered to the objects it watches.
struct QueuedCalls : QObject {
    explicit QueuedCalls(bool allEvents = false)
        : all(allEvents)
    {
    }
    const bool all;
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (all || e->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

} // namespace

TEST(FanPageFeed, OneWakeUpPerBatchForEveryPage)
{
    CANClient client;
    std::vector<std::unique_ptr<FanPage>> pages;
    QueuedCalls toPages;
    QueuedCalls toFeed(true);
    for (const FanPageRow& row : fanPageTable()) {
        pages.push_back(std::make_unique<FanPage>(row, &client));
        pages.back()->installEventFilter(&toPages);
    }
    FanPageFeed::instance().installEventFilter(&toFeed);

    // From another thread, as the receive thread emits them; the GUI thread
    // looks only once all three are emitted.
    std::thread rx([] {
        RP1210SignalsContainer& hub = GlobalSignals().RP1210;
        emit hub.Bank1Update(37);
        emit hub.Bank2Update(48);
        emit hub.Bank3Update(59);
    });
    rx.join();

    auto shows = [&](const BankRange FanPageRow::*bank, const QString& text) {
        int pagesWithBank = 0;
        for (const auto& page : pages) {
            const BankRange& r = page->row().*bank;
            if (r.empty())
                continue;
            ++pagesWithBank;
            if (page->gauge(r.first)->displayValue() != text || page->gauge(r.last)->displayValue() != text)
                return false;
        }
        return pagesWithBank > 0;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return shows(&FanPageRow::rad, QStringLiteral("37%"))
            && shows(&FanPageRow::cac, QStringLiteral("48%"))
            && shows(&FanPageRow::oc, QStringLiteral("59%"));
    }));
    EXPECT_EQ(toFeed.count, 1);
    EXPECT_EQ(toPages.count, 0);
    FanPageFeed::instance().removeEventFilter(&toFeed);
}

TEST(FanPageFeed, SignalsOnTheGuiThreadReachThePagesAtOnce)
{
    CANClient client;
    const FanPageRow* withRad = nullptr;
    for (const FanPageRow& row : fanPageTable())
        if (!row.rad.empty() && row.bank1Timeout)
            withRad = &row;
    ASSERT_NE(withRad, nullptr);
    FanPage page(*withRad, &client);
    emit GlobalSignals().RP1210.Bank1Update(21);
    EXPECT_EQ(page.gauge(withRad->rad.first)->displayValue(), QStringLiteral("21%"));
    emit GlobalSignals().RP1210.Bank1Timeout();
    EXPECT_EQ(page.gauge(withRad->rad.first)->getErrorState(), ERR_TIMEOUT);
}
