#include "Log.h"
#include "TestSupport.h"
#include "core/DebugPrinting.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace {

const char* kFile = "/some/folder/Caller.cpp";

// The log's line end on this platform.
#ifdef _WIN32
const QString kLineEnd = QStringLiteral("\r\n");
#else
const QString kLineEnd = QStringLiteral("\n");
#endif

class LogTest : public ::testing::Test {
protected:
    void TearDown() override { Log::closeFile(); }

    QString open(qint64 maxBytes = Log::kMaxBytes, int backups = Log::kBackups)
    {
        const QString path = dir.filePath(QStringLiteral("logs/test_software_logs.log"));
        QString err;
        EXPECT_TRUE(Log::openFile(path, maxBytes, backups, &err)) << err.toStdString();
        return path;
    }

    static QStringList lines(const QString& path)
    {
        const QString text = QString::fromUtf8(testsupport::readFile(path));
        return text.split(kLineEnd, Qt::SkipEmptyParts);
    }

    // Bytes one line takes in the file, line end included.
    static qint64 lineBytes(const QString& message)
    {
        return Log::formatLine(Log::Level::Info, message, kFile, 7).toUtf8().size() + kLineEnd.size();
    }

    QTemporaryDir dir;
};

TEST_F(LogTest, LineFormatCarriesTimeLevelCallerAndUtf8Message)
{
    const QString path = open();
    const int line = __LINE__ + 1;
    Log::warning(QStringLiteral("Temperatur 85 \u00B0C"));
    DebugPrinting on(true);
    const int line2 = __LINE__ + 1;
    on.error(QStringLiteral("through the wrapper"));
    DebugPrinting off(false);
    off.error(QStringLiteral("never written"));
    off.debug(QStringLiteral("never written"));
    off.info(QStringLiteral("never written"));

    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), 2);
    const QRegularExpression re(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) \(([^:]+):(\d+)\) (.*)$)"));
    const auto m1 = re.match(got[0]);
    ASSERT_TRUE(m1.hasMatch()) << got[0].toStdString();
    EXPECT_EQ(m1.captured(1), QStringLiteral("WARNING"));
    EXPECT_EQ(m1.captured(2), QStringLiteral("LogTest.cpp"));
    EXPECT_EQ(m1.captured(3).toInt(), line);
    EXPECT_EQ(m1.captured(4), QStringLiteral("Temperatur 85 \u00B0C"));
    const auto m2 = re.match(got[1]);
    ASSERT_TRUE(m2.hasMatch()) << got[1].toStdString();
    EXPECT_EQ(m2.captured(1), QStringLiteral("ERROR"));
    EXPECT_EQ(m2.captured(2), QStringLiteral("LogTest.cpp"));
    EXPECT_EQ(m2.captured(3).toInt(), line2);
}

TEST_F(LogTest, RotatesBeforeTheLineThatWouldReachTheLimit)
{
    // Fill the file so that the next line lands exactly on the limit, and a
    // second file so that it lands one byte short of it.
    const QString message = QStringLiteral("boundary line");
    const qint64 n = lineBytes(message);
    struct Case {
        qint64 prefill;
        bool rotates;
    } cases[] = { { Log::kMaxBytes - n, true }, { Log::kMaxBytes - n - 1, false } };
    for (const Case& c : cases) {
        QTemporaryDir d;
        const QString path = d.filePath(QStringLiteral("x.log"));
        ASSERT_TRUE(testsupport::writeFile(path, QByteArray(int(c.prefill), 'a')));
        ASSERT_TRUE(Log::openFile(path));
        Log::write(Log::Level::Info, message, kFile, 7);
        Log::closeFile();
        EXPECT_EQ(QFile::exists(path + QStringLiteral(".1")), c.rotates) << c.prefill;
        if (c.rotates) {
            EXPECT_EQ(QFileInfo(path + QStringLiteral(".1")).size(), c.prefill);
            EXPECT_EQ(QFileInfo(path).size(), n);
        } else {
            EXPECT_EQ(QFileInfo(path).size(), c.prefill + n);
        }
    }
}

TEST_F(LogTest, FourthRotationKeepsTheThreeNewestBackups)
{
    // A limit so small that every line after the first rotates the file.
    const QString path = open(lineBytes(QStringLiteral("line 0")) + 1, 3);
    for (int i = 0; i <= 4; ++i)
        Log::write(Log::Level::Info, QStringLiteral("line %1").arg(i), kFile, 7);
    Log::closeFile();

    EXPECT_TRUE(lines(path).constFirst().endsWith(QStringLiteral("line 4")));
    EXPECT_TRUE(lines(path + ".1").constFirst().endsWith(QStringLiteral("line 3")));
    EXPECT_TRUE(lines(path + ".2").constFirst().endsWith(QStringLiteral("line 2")));
    EXPECT_TRUE(lines(path + ".3").constFirst().endsWith(QStringLiteral("line 1")));
    EXPECT_FALSE(QFile::exists(path + ".4"));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveOrDropLines)
{
    const QString path = open();
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Log::info(
                    QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))));
        });
    }
    for (auto& th : threads)
        th.join();
    Log::closeFile();

    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), kThreads * kLines);
    const QRegularExpression re(QStringLiteral(R"(\) thread (\d) line (\d+) x{40}$)"));
    std::vector<int> next(kThreads, 0);
    for (const QString& l : got) {
        const auto m = re.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]++); // each thread's lines in its own order
    }
}

// Two instances append to one log while one ends and the next starts: a
// line the other one appended in between is never overwritten.
TEST_F(LogTest, LinesAnotherWriterAppendedInBetweenAreKept)
{
    const QString path = open();
    Log::info(QStringLiteral("first line of this process"));
    {
        QFile other(path); // the other process's own handle on the file
        ASSERT_TRUE(other.open(QIODevice::WriteOnly | QIODevice::Append));
        other.write("a line of the other process" + kLineEnd.toUtf8());
    }
    Log::info(QStringLiteral("second line of this process"));
    Log::closeFile();

    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), 3) << got.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(got.at(0).trimmed().endsWith(QStringLiteral("first line of this process")));
    EXPECT_EQ(got.at(1).trimmed(), QStringLiteral("a line of the other process"));
    EXPECT_TRUE(got.at(2).trimmed().endsWith(QStringLiteral("second line of this process")));
}

// The stamp is local time to the millisecond, also in a zone far from UTC,
// whichever thread writes the line.
TEST_F(LogTest, TimeStampIsLocalTimeOnEveryThread)
{
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Kathmandu"); // UTC+05:45
    tzset();
    const QString path = open();
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                Log::info(QStringLiteral("stamp"));
        });
    for (auto& th : threads)
        th.join();
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    Log::closeFile();
    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), 200);
    for (const QString& l : got) {
        const QDateTime stamp = QDateTime::fromString(l.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
        ASSERT_TRUE(stamp.isValid()) << l.toStdString();
        EXPECT_LE(before, stamp) << l.toStdString();
        EXPECT_LE(stamp, after) << l.toStdString();
    }
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(LogTest, MultiLineMessageContinuesOnFollowingLines)
{
    const QString path = open();
    Log::critical(QStringLiteral("Unhandled exception\nstd::runtime_error: boom"));
    Log::closeFile();
    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), 2);
    EXPECT_TRUE(got[0].contains(QStringLiteral("CRITICAL")));
    EXPECT_TRUE(got[0].endsWith(QStringLiteral("Unhandled exception")));
    EXPECT_EQ(got[1], QStringLiteral("std::runtime_error: boom"));
}

TEST_F(LogTest, UnopenableFileIsReportedAndLinesGoNowhere)
{
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    ASSERT_TRUE(testsupport::writeFile(blocker, "file, not folder"));
    QString err;
    EXPECT_FALSE(Log::openFile(blocker + QStringLiteral("/sub/x.log"), Log::kMaxBytes, 3, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_TRUE(Log::filePath().isEmpty());
    Log::info(QStringLiteral("dropped quietly"));
}

TEST_F(LogTest, DiscardedLinesReachNeitherFileNorListener)
{
    const QString path = open();
    int heard = 0;
    const int id = Log::addListener([&](Log::Level, const QString&, const QString&) { ++heard; });
    Log::discardLines(true);
    Log::error(QStringLiteral("dropped"));
    Log::discardLines(false);
    Log::error(QStringLiteral("kept"));
    Log::removeListener(id);
    Log::closeFile();
    const QStringList got = lines(path);
    ASSERT_EQ(got.size(), 1);
    EXPECT_TRUE(got[0].endsWith(QStringLiteral("kept")));
    EXPECT_EQ(heard, 1);
}

} // namespace
