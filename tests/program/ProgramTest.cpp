// The program as a process: start in an empty folder, the log folder, a
// start that fails, one instance at a time (the newest wins, the older one
// quits cleanly, one that does not is ended after the grace period, another
// folder's copy is left alone) and the restart. The application object's
// failure logging runs in this process.

#include "Application.h"
#include "Log.h"
#include "ProcessControl.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "core/Logging.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

using namespace programtest;

namespace {

const QString kBanner
    = QString(34, QLatin1Char('-')) + QStringLiteral(" Software started ") + QString(34, QLatin1Char('-'));
const QString kExitAfterStart = QStringLiteral("TARVIK_EXIT_AFTER_START=1");
const QString kCaptureAfterStart = QStringLiteral("TARVIK_CAPTURE_AFTER_START=1");
const QString kRestartAfterStart = QStringLiteral("TARVIK_RESTART_AFTER_START=1");
const QString kStarted = QStringLiteral("Start-up complete: process ");

TEST(Program, StartsInAnEmptyFolderLogsTheBannerAndExitsZero)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    ASSERT_TRUE(QFile::exists(dir + QStringLiteral("/TarvikUDS")));
    EXPECT_EQ(box.run(dir, { kExitAfterStart }), 0);

    const QStringList lines = box.logLines();
    ASSERT_FALSE(lines.isEmpty()) << box.logPath().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral(" INFO (TarvikUDS.cpp:")));
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(") ") + kBanner)) << lines.first().toStdString();
    EXPECT_EQ(kBanner.size(), 86);
    // The settings file: every section and key in table order, CRLF line
    // ends, the program's version.
    const QByteArray ini = testsupport::readFile(dir + QStringLiteral("/uds_config.ini"));
    ASSERT_FALSE(ini.isEmpty());
    EXPECT_EQ(ini.count("\r\n"), ini.count('\n'));
    QStringList sections;
    int keys = 0;
    for (const QByteArray& line : ini.split('\n')) {
        if (line.startsWith('['))
            sections << QString::fromUtf8(line.trimmed());
        else if (line.contains(" = "))
            ++keys;
    }
    EXPECT_EQ(sections,
        QStringList(
            { "[Tarvik_UDS]", "[View]", "[Adapter_Type]", "[RP1210]", "[Kvaser]", "[Vector]", "[Generator]",
                "[Generator_Kvaser]", "[Generator_Vector]", "[DM1]", "[Auto_Logout]", "[Flashing]" }));
    EXPECT_EQ(keys, 39);
    EXPECT_TRUE(ini.startsWith("[Tarvik_UDS]\r\nversion = 2.8.1\r\n")) << ini.left(60).toStdString();
    // The test switch is logged, and the program went through File > Exit.
    EXPECT_TRUE(box.logText().contains(QStringLiteral("Test hook TARVIK_EXIT_AFTER_START")));
    ASSERT_EQ(box.startedPids().size(), 1);
    EXPECT_GE(box.logLineOf(exitLine(box.startedPids().first(), 0)), 0);
}

TEST(Program, DevelopmentLayoutLogsIntoSrcLogs)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder(QStringLiteral("program"), true);
    EXPECT_EQ(box.run(dir, { kExitAfterStart }), 0);
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/src/logs/") + todayLogName()));
    EXPECT_FALSE(QFile::exists(box.home + QStringLiteral("/TarvikFaultLogs")));
}

TEST(Program, ASettingsFileThatCannotBeWrittenEndsTheStartWithAFailureCodeAndABox)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    // A folder where the settings file belongs: it can be neither read nor written.
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/uds_config.ini")));
    EXPECT_EQ(box.run(dir, { kExitAfterStart }), ExitCode::StartupFailed);

    const QString log = box.logText();
    EXPECT_TRUE(log.contains(QStringLiteral(" ERROR (TarvikUDS.cpp:"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("the message box \"The software cannot start: ")));
    EXPECT_FALSE(log.contains(kStarted));
}

// A damaged settings file: the program starts on the defaults, and the
// user is told once, with the name of the copy kept aside.
TEST(Program, ADamagedSettingsFileIsToldWithTheKeptCopysName)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    ASSERT_TRUE(
        testsupport::writeFile(dir + QStringLiteral("/uds_config.ini"), "[View]\r\nx = J\xFCrgen\r\n"));
    EXPECT_EQ(box.run(dir, { kExitAfterStart }), 0);
    const QStringList kept = QDir(dir).entryList({ QStringLiteral("uds_config.ini.bad-*") }, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    const QString told = QStringLiteral("the message box \"The settings file ");
    EXPECT_EQ(box.logText().count(told), 1) << box.logText().toStdString();
    const int line = box.logLineOf(told);
    ASSERT_GE(line, 0);
    EXPECT_TRUE(box.logLines().at(line).contains(
        QStringLiteral("It is kept as ") + dir + QLatin1Char('/') + kept.first()))
        << box.logLines().at(line).toStdString();
}

// SIGTERM, SIGINT and SIGHUP during a capture end the program as File > Exit
// does: the trace saved first, the threads joined, the exit logged.
TEST(Program, TerminationSignalsEndItAsFileExitDoes)
{
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        ProgramSandbox box;
        const QString dir = box.addProgramFolder();
        auto p = box.start(dir, { kCaptureAfterStart });
        ASSERT_TRUE(box.waitForLog(QStringLiteral("Test hook TARVIK_CAPTURE_AFTER_START"))) << signal;
        ASSERT_EQ(::kill(pid_t(p->processId()), signal), 0);
        EXPECT_EQ(ProgramSandbox::finish(*p, 20000), ExitCode::Exit) << signal;
        const QString log = box.logText();
        EXPECT_TRUE(log.contains(QStringLiteral(" received: the program ends as File > Exit does")))
            << signal;
        EXPECT_TRUE(log.contains(QStringLiteral("CAN capture saved in"))) << signal;
        EXPECT_EQ(box.traceFiles().size(), 1) << signal;
        EXPECT_FALSE(log.contains(QStringLiteral("Unclosed thread"))) << signal;
        ASSERT_EQ(box.startedPids().size(), 1);
        EXPECT_GE(box.logLineOf(exitLine(box.startedPids().first(), ExitCode::Exit)), 0) << signal;
    }
}

// The display goes away: Qt ends the process with exit(1) from inside the
// event loop. The threads are stopped and the capture saved before any
// static object is destroyed, and the process ends without a crash.
TEST(Program, LostDisplayStopsTheThreadsBeforeTheEnd)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    EXPECT_EQ(box.run(dir, { kCaptureAfterStart, QStringLiteral("TARVIK_LOSE_DISPLAY_AFTER_START=1") }), 1);
    const QString log = box.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("its threads are stopped first"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("CAN capture saved in")));
    EXPECT_EQ(box.traceFiles().size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("ends after its threads were stopped")));
}

TEST(Program, ASecondInstanceMakesTheFirstQuitCleanlyAndRunsItself)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    auto first = box.start(dir, { kCaptureAfterStart });
    const qint64 firstPid = first->processId();
    ASSERT_TRUE(box.waitForLog(QStringLiteral("Test hook TARVIK_CAPTURE_AFTER_START")));
    ASSERT_EQ(first->state(), QProcess::Running);

    // A grace no loaded host runs out of: the first ends by itself, through
    // its own shutdown, with code 0.
    auto second = box.start(dir, { kExitAfterStart, QStringLiteral("TARVIK_INSTANCE_GRACE_MS=60000") });
    EXPECT_EQ(ProgramSandbox::finish(*first, 20000), 0);
    EXPECT_EQ(ProgramSandbox::finish(*second, 20000), 0);

    const QString log = box.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("asking it to quit")));
    EXPECT_TRUE(log.contains(QStringLiteral("A newer instance asked this one to quit")));
    EXPECT_TRUE(log.contains(QStringLiteral("a running instance has 60000 ms to quit")));
    EXPECT_FALSE(log.contains(QStringLiteral("it was terminated")));
    // Its capture was saved on the way out.
    EXPECT_TRUE(log.contains(QStringLiteral("CAN capture saved in")));
    EXPECT_EQ(box.traceFiles().size(), 1);

    // The second came up only after the first had ended.
    const QList<qint64> pids = box.startedPids();
    ASSERT_EQ(pids.size(), 2);
    EXPECT_EQ(pids.at(0), firstPid);
    const int firstEnd = box.logLineOf(exitLine(pids.at(0), 0));
    const int secondUp = box.logLineOf(kStarted + QString::number(pids.at(1)));
    ASSERT_GE(firstEnd, 0);
    EXPECT_LT(firstEnd, secondUp);
    EXPECT_GE(box.logLineOf(exitLine(pids.at(1), 0)), 0);
}

TEST(Program, AnInstanceThatDoesNotQuitIsTerminatedAfterTheGracePeriod)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    auto first = box.start(dir);
    const qint64 firstPid = first->processId();
    ASSERT_TRUE(box.waitForLog(kStarted));
    // A stopped process reads no request.
    ASSERT_EQ(::kill(pid_t(firstPid), SIGSTOP), 0);

    QElapsedTimer t;
    t.start();
    auto second = box.start(dir, { kExitAfterStart });
    EXPECT_EQ(ProgramSandbox::finish(*first, 20000), -1001);
    EXPECT_GE(t.elapsed(), 3000);
    EXPECT_EQ(ProgramSandbox::finish(*second, 20000), 0);
    EXPECT_TRUE(box.logText().contains(
        QStringLiteral("Instance %1 did not quit within 3000 ms: it was terminated").arg(firstPid)));
}

TEST(Program, ACopyInAnotherFolderIsNotAnotherInstance)
{
    ProgramSandbox box;
    const QString one = box.addProgramFolder(QStringLiteral("one"));
    const QString two = box.addProgramFolder(QStringLiteral("two"));
    auto first = box.start(one);
    ASSERT_TRUE(box.waitForLog(kStarted));
    EXPECT_EQ(box.run(two, { kExitAfterStart }), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_FALSE(box.logText().contains(QStringLiteral("asking it to quit")));

    // A newer copy in the first folder ends it.
    EXPECT_EQ(box.run(one, { kExitAfterStart }), 0);
    EXPECT_EQ(ProgramSandbox::finish(*first, 20000), 0);
}

TEST(Program, RestartStartsANewProcessAndTheOldOneEnds)
{
    ProgramSandbox box;
    const QString dir = box.addProgramFolder();
    auto old = box.start(dir, { kRestartAfterStart, kExitAfterStart });
    EXPECT_EQ(ProgramSandbox::finish(*old, 20000), 0);

    // The new instance runs the whole start, without the restart switch,
    // and quits by itself.
    ASSERT_TRUE(pollUntil([&] { return box.startedPids().size() == 2; }, 20000))
        << box.logText().toStdString();
    const QList<qint64> pids = box.startedPids();
    EXPECT_NE(pids.at(0), pids.at(1));
    EXPECT_TRUE(box.logText().contains(
        QStringLiteral("Restart: the new instance runs as process %1").arg(pids.at(1))));
    EXPECT_GE(box.logLineOf(exitLine(pids.at(0), 0)), 0);
    ASSERT_TRUE(box.waitForLog(exitLine(pids.at(1), 0)));
    EXPECT_TRUE(pollUntil([&] { return !ProcessControl::isAlive(pids.at(1)); }, 10000));
    EXPECT_EQ(box.logText().count(QStringLiteral("Test hook TARVIK_RESTART_AFTER_START")), 1);
    EXPECT_EQ(box.logText().count(kBanner), 2);
}

class Thrower : public QObject {
public:
    void boom() { throw std::runtime_error("boom in a slot"); }
};

TEST(Program, FailureEscapingASlotIsLoggedAndTheLoopGoesOn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.log"));
    ASSERT_TRUE(Log::openFile(path));

    Thrower thrower;
    bool laterTimerRan = false;
    QTimer::singleShot(0, &thrower, &Thrower::boom);
    QTimer::singleShot(20, [&] { laterTimerRan = true; });
    EXPECT_TRUE(testsupport::waitUntil([&] { return laterTimerRan; }));
    Log::closeFile();

    const QString text = QString::fromUtf8(testsupport::readFile(path));
    EXPECT_EQ(text.count(QStringLiteral("CRITICAL")), 1);
    EXPECT_TRUE(text.contains(QStringLiteral("Unhandled exception")));
    EXPECT_TRUE(text.contains(QStringLiteral("boom in a slot")));
}

} // namespace

// The offscreen platform plugin's screen and cursor, made when the
// application starts, are never freed by Qt: not leaks of ours. Named by the
// plugin and the Qt functions that allocate them; read by LeakSanitizer in
// sanitizer builds (the test list read at build time included).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           // The whole program draws text: fontconfig's cache of the font
           // set lives until the process ends.
           "leak:libfontconfig.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv, Application::Start::Bare);
    return RUN_ALL_TESTS();
}
