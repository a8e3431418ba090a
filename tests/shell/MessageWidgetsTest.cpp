// Message widgets and the retry tracker.

#include "shell/MessageButton.h"
#include "shell/MessageLabel.h"
#include "shell/MessageLineEdit.h"
#include "shell/TaskTracker.h"

#include "TestSupport.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

constexpr int kUnbounded = QWIDGETSIZE_MAX;

struct ButtonCase {
    const char* name;
    int size, width, height;
    int minWidth, maxWidth;
    int minHeight, maxHeight; // -1: not fixed
};

// Names the case in test listings.
void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageButtonOptions : public ::testing::TestWithParam<ButtonCase> { };

TEST_P(MessageButtonOptions, ApplySizeThenWidthThenHeight)
{
    const ButtonCase& c = GetParam();
    MessageButton b(QStringLiteral("Send"), c.size, c.width, c.height);
    EXPECT_EQ(b.text(), QStringLiteral("Send"));
    EXPECT_EQ(b.minimumWidth(), c.minWidth);
    EXPECT_EQ(b.maximumWidth(), c.maxWidth);
    if (c.minHeight >= 0) {
        EXPECT_EQ(b.minimumHeight(), c.minHeight);
        EXPECT_EQ(b.maximumHeight(), c.maxHeight);
    } else {
        EXPECT_EQ(b.maximumHeight(), kUnbounded);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MessageButtonOptions,
    ::testing::Values(ButtonCase { "none", 0, 0, 0, 0, kUnbounded, -1, -1 },
        ButtonCase { "size", 120, 0, 0, 120, 120, -1, -1 }, ButtonCase { "width", 0, 90, 0, 90, 90, -1, -1 },
        ButtonCase { "sizeAndWidth", 120, 90, 0, 90, 90, -1, -1 },
        ButtonCase { "height", 0, 0, 30, 0, kUnbounded, 30, 30 },
        ButtonCase { "all", 200, 150, 25, 150, 150, 25, 25 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageButton, StyleOnlyWhenGiven)
{
    MessageButton plain(QStringLiteral("a"));
    EXPECT_TRUE(plain.styleSheet().isEmpty());
    MessageButton styled(QStringLiteral("a"), 0, 0, 0, QStringLiteral("color: red;"));
    EXPECT_EQ(styled.styleSheet(), QStringLiteral("color: red;"));
}

TEST(MessageLabel, OptionsAndPlainText)
{
    MessageLabel bare(QStringLiteral("<b>PN</b>\n1\t2"));
    EXPECT_EQ(bare.textFormat(), Qt::PlainText);
    EXPECT_EQ(bare.text(), QStringLiteral("<b>PN</b>12"));
    EXPECT_EQ(bare.maximumWidth(), kUnbounded);
    EXPECT_TRUE(bare.styleSheet().isEmpty());

    MessageLabel full(
        QStringLiteral("x"), 80, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("color: blue;"));
    EXPECT_EQ(full.minimumWidth(), 80);
    EXPECT_EQ(full.maximumWidth(), 80);
    EXPECT_EQ(full.alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(full.styleSheet(), QStringLiteral("color: blue;"));
}

TEST(MessageLineEdit, SizeAndLength)
{
    MessageLineEdit bare;
    EXPECT_EQ(bare.maximumWidth(), kUnbounded);
    EXPECT_EQ(bare.maxLength(), QLineEdit().maxLength());

    MessageLineEdit edit(60, 4);
    EXPECT_EQ(edit.minimumWidth(), 60);
    EXPECT_EQ(edit.maximumWidth(), 60);
    edit.setFocus();
    QTest::keyClicks(&edit, QStringLiteral("123456"));
    EXPECT_EQ(edit.text(), QStringLiteral("1234"));
}

// Tracker scripts: 't' a tick, 'f' finishedTask, 's' stop, 'S' start,
// 'r' a retry notification given after the build. The outcome has one
// character per tick: '.' nothing, 'R' retry, 'T' time-out.
struct TrackerCase {
    const char* name;
    bool retry;
    int retryTimes;
    const char* script;
    const char* outcome;
    bool activeAfter;
    int checksAfter;
};

// Names the case in test listings.
void PrintTo(const TrackerCase& c, std::ostream* os)
{
    *os << c.name;
}

class TaskTrackerScript : public ::testing::TestWithParam<TrackerCase> { };

TEST_P(TaskTrackerScript, TicksGiveTheOutcome)
{
    const TrackerCase& c = GetParam();
    std::string outcome;
    char current = '.';
    TaskTracker::Notification onRetry;
    if (c.retry)
        onRetry = [&] { current = 'R'; };
    TaskTracker tracker([&] { current = 'T'; }, onRetry, 100000, c.retryTimes);
    EXPECT_FALSE(tracker.isActive());
    EXPECT_EQ(tracker.retryAfterTimeout(), c.retry);
    tracker.start();
    for (const char* p = c.script; *p; ++p) {
        switch (*p) {
        case 't':
            current = '.';
            tracker.checkProgress();
            outcome += current;
            break;
        case 'f':
            tracker.finishedTask();
            break;
        case 's':
            tracker.stop();
            break;
        case 'S':
            tracker.start();
            break;
        case 'r':
            tracker.changeRetrySignal([&] { current = 'R'; });
            tracker.start();
            break;
        }
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(tracker.isActive(), c.activeAfter);
    EXPECT_EQ(tracker.numOfChecks(), c.checksAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, TaskTrackerScript,
    ::testing::Values(TrackerCase { "defaultTimesOutOnTick3", false, 3, "ttt", "..T", false, 1 },
        TrackerCase { "retriesOnTicks3_6_9ThenTimesOut", true, 3, "tttttttttt", "..R..R..RT", false, 1 },
        TrackerCase { "retryKeepsRunning", true, 3, "ttt", "..R", true, 1 },
        TrackerCase { "finishedBeforeTick3GivesAFullRun", false, 3, "ttfSttt", "....T", false, 1 },
        TrackerCase { "stopKeepsTheCount", false, 3, "ttsSt", "..T", false, 1 },
        TrackerCase { "stopAloneKeepsCounters", false, 3, "tts", "..", false, 3 },
        TrackerCase { "retryTimes1", false, 1, "t", "T", false, 1 },
        TrackerCase { "retryTimes2WithRetry", true, 2, "ttttt", ".R.RT", false, 1 },
        TrackerCase { "laterRetrySignalDoesNotRetry", false, 3, "rttt", "..T", false, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskTracker, DefaultsAndInterval)
{
    TaskTracker tracker([] {});
    EXPECT_EQ(tracker.waitTime(), CHECK_PROGRESS_FREQ);
    EXPECT_EQ(tracker.interval(), CHECK_PROGRESS_FREQ);
    EXPECT_EQ(tracker.retryTimes(), MAX_CHECK_TIMES);
    EXPECT_FALSE(tracker.isSingleShot());
    EXPECT_FALSE(tracker.retryAfterTimeout());
    EXPECT_EQ(tracker.numOfChecks(), 1);
    EXPECT_EQ(tracker.numOfRetries(), 1);
}

TEST(TaskTracker, TimeoutHandlerRestartStandsOnlyWithoutRetries)
{
    TaskTracker* plainPtr = nullptr;
    TaskTracker plain([&] { plainPtr->start(); }, {}, 100000, 1);
    plainPtr = &plain;
    plain.start();
    plain.checkProgress();
    EXPECT_TRUE(plain.isActive());

    TaskTracker* retryPtr = nullptr;
    TaskTracker retrying([&] { retryPtr->start(); }, [] {}, 100000, 1);
    retryPtr = &retrying;
    retrying.start();
    retrying.checkProgress(); // retry
    retrying.checkProgress(); // retries used up: notified, then reset
    EXPECT_FALSE(retrying.isActive());
}

TEST(TaskTracker, ChangedTimeoutSignalIsUsedAndResets)
{
    int first = 0;
    int second = 0;
    TaskTracker tracker([&] { ++first; }, {}, 100000, 2);
    tracker.start();
    tracker.checkProgress();
    tracker.changeTimeoutSignal([&] { ++second; });
    EXPECT_FALSE(tracker.isActive());
    EXPECT_EQ(tracker.numOfChecks(), 1);
    tracker.start();
    tracker.checkProgress();
    tracker.checkProgress();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(TaskTracker, TicksOfTheTimerReachTheTimeout)
{
    int timeouts = 0;
    TaskTracker tracker([&] { ++timeouts; }, {}, 1, 3);
    tracker.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return timeouts == 1; }));
    EXPECT_FALSE(tracker.isActive());
}

} // namespace
