// The shared state: the signals its setters emit and their order, the
// settings it starts from, concurrent writers and readers, the view record
// and the gauge time-out.

#include "core/GlobalVariables.h"
#include "MonotonicClock.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>
#include <vector>

// Readable QString values in failure messages.
static void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Records the three shared-state signals on the GUI thread.
class Recorder : public QObject {
public:
    Recorder()
    {
        auto& gui = GlobalSignals().GUI;
        connect(&gui, &GUISignalsContainer::ManualModeEnabled, this,
            [this](bool b) { events << QStringLiteral("ManualModeEnabled(%1)").arg(b ? "true" : "false"); });
        connect(&gui, &GUISignalsContainer::ShowLPHPGroup, this,
            [this](bool b) { events << QStringLiteral("ShowLPHPGroup(%1)").arg(b ? "true" : "false"); });
        connect(&gui, &GUISignalsContainer::SwitchBTMSSchematic, this,
            [this] { events << QStringLiteral("SwitchBTMSSchematic"); });
    }
    QStringList take()
    {
        QStringList out;
        out.swap(events);
        return out;
    }
    QStringList events;
};

} // namespace

TEST(GlobalVariables, StartsFromTheSavedSettings)
{
    struct Case {
        bool notShowLandingPage;
        QString adapter;
        bool zeroChildren;
    };
    for (const Case& c : { Case { false, "Kvaser", true }, Case { true, "", false } }) {
        GlobalVariablesContainer gv(c.notShowLandingPage, c.adapter);
        EXPECT_EQ(gv.zero_children_window_open.load(), c.zeroChildren);
        EXPECT_EQ(gv.adapterType(), c.adapter);
        EXPECT_FALSE(gv.quandraDetected());
    }
}

TEST(GlobalVariables, PartNumberSignalsInOrder)
{
    GlobalVariablesContainer gv(false, QStringLiteral("RP1210"));
    Recorder rec;

    gv.addAddressAndPartNumber(0x98, QStringLiteral("58TN06330718"));
    EXPECT_EQ(rec.take(),
        (QStringList { "ManualModeEnabled(false)", "ShowLPHPGroup(false)", "SwitchBTMSSchematic",
            "ManualModeEnabled(true)", "ShowLPHPGroup(true)", "ShowLPHPGroup(true)" }));
    EXPECT_TRUE(gv.quandraDetected());
    EXPECT_EQ(gv.partNumber(0x98), QStringLiteral("58TN06330718"));

    gv.addAddressAndPartNumber(0x98, QStringLiteral("58TN06330718"));
    EXPECT_TRUE(rec.take().isEmpty()) << "same part number again";

    gv.addAddressAndPartNumber(0x98, QStringLiteral("58RM03270100"));
    EXPECT_EQ(rec.take(),
        (QStringList { "ManualModeEnabled(true)", "ShowLPHPGroup(true)", "ShowLPHPGroup(true)" }));
    EXPECT_EQ(gv.partNumber(0x98), QStringLiteral("58RM03270100"));

    gv.addAddressAndPartNumber(0x98, QStringLiteral("58KA0451"));
    EXPECT_TRUE(rec.take().isEmpty()) << "part number of another unit";
    EXPECT_EQ(gv.partNumber(0x98), QStringLiteral("58KA0451"));
    EXPECT_TRUE(gv.quandraDetected()) << "never reset";
}

TEST(GlobalVariables, VariantFlagEmitsOnlyOnChange)
{
    GlobalVariablesContainer gv(false, QString());
    Recorder rec;
    gv.setQuandraDetected(true);
    gv.setQuandraDetected(true);
    EXPECT_EQ(rec.take(),
        (QStringList { "ManualModeEnabled(false)", "ShowLPHPGroup(false)", "SwitchBTMSSchematic" }));
    gv.setQuandraDetected(false);
    EXPECT_EQ(rec.take(),
        (QStringList { "ManualModeEnabled(true)", "ShowLPHPGroup(true)", "SwitchBTMSSchematic" }));

    gv.setZjx58rm0284Detected(true);
    EXPECT_TRUE(gv.zjx58rm0284Detected());
    EXPECT_TRUE(rec.take().isEmpty());
}

TEST(GlobalVariables, ConcurrentWritersAndReaderLoseNothing)
{
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 300;
    GlobalVariablesContainer gv(false, QString());
    Recorder rec;

    std::atomic<bool> writing { true };
    std::atomic<int> shrinking { 0 };
    std::thread reader([&] {
        std::size_t last = 0;
        while (writing.load()) {
            const std::size_t n = gv.allAddresses().size();
            if (n < last)
                ++shrinking;
            last = n;
            for (const auto& [address, pn] : gv.addrPnDict())
                if (pn.isEmpty())
                    ++shrinking;
            View::pageIs(QStringLiteral("btms"));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const int address = w * kPerWriter + i;
                gv.addToAllAddresses(address);
                // Every writer reports the variant's part number now and then.
                gv.addAddressAndPartNumber(address,
                    i % 50 == 0 ? QStringLiteral("58TN06330718") : QStringLiteral("PN%1").arg(address));
                gv.setSystem(address, QStringLiteral("BTMS"));
                gv.is_old_efan = (i % 2) == 0;
            }
        });
    for (int i = 0; i < 200; ++i)
        View::setPage(i % 2 ? QStringLiteral("efan") : QStringLiteral("btms"));
    for (auto& t : writers)
        t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(shrinking.load(), 0);
    EXPECT_EQ(gv.allAddresses().size(), std::size_t(kWriters * kPerWriter));
    EXPECT_EQ(gv.addrPnDict().size(), std::size_t(kWriters * kPerWriter));
    EXPECT_EQ(gv.addrSysDict().size(), std::size_t(kWriters * kPerWriter));
    // The variant was detected by many calls but switched the schematic once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.events.contains("SwitchBTMSSchematic"); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.events.count("SwitchBTMSSchematic"), 1);
}

TEST(View, PageIsReadWhole)
{
    View::setPage(QStringLiteral("btms"));
    EXPECT_EQ(View::page(), std::optional<QString>(QStringLiteral("btms")));
    EXPECT_TRUE(View::pageIs(QStringLiteral("btms")));
    EXPECT_FALSE(View::pageIs(QStringLiteral("efan")));
}

TEST(IsTimedOut, EqualIsNotTimedOut)
{
    MonotonicClock::ScopedManual clock(1000.0);
    const double stamp = MonotonicClock::now();
    MonotonicClock::advance(10.0);
    EXPECT_FALSE(isTimedOut(stamp));
    MonotonicClock::advance(0.001);
    EXPECT_TRUE(isTimedOut(stamp));
    EXPECT_FALSE(isTimedOut(stamp, 10.5));
}

TEST(IsTimedOut, LastActivityStartsAtBuildTime)
{
    MonotonicClock::ScopedManual clock(500.0);
    GlobalVariablesContainer gv(false, QString());
    EXPECT_EQ(gv.last_active_login.load(), 500.0);
}
