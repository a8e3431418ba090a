#include "Application.h"
#include "Log.h"
#include "Logging.h"
#include "TestSupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

const QString kBanner = QString(34, QLatin1Char('-')) + QStringLiteral(" Software started ") + QString(34, QLatin1Char('-'));

QString todayLogName()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_software_logs.log");
}

// Copies the built program into an empty folder and runs it there with HOME
// pointing into the temporary folder, so nothing outside it is touched.
struct ProgramRun {
    explicit ProgramRun(bool devLayout)
    {
        programDir = tmp.filePath(QStringLiteral("program"));
        home = tmp.filePath(QStringLiteral("home"));
        QDir().mkpath(programDir);
        QDir().mkpath(home);
        if (devLayout)
            QDir().mkpath(programDir + QStringLiteral("/src/logs"));
        exe = programDir + QStringLiteral("/TarvikUDS");
        QFile::copy(QStringLiteral(TARVIK_PROGRAM_DIR "/TarvikUDS"), exe);
    }

    int run()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(programDir);
        p.start(exe, {});
        if (!p.waitForFinished(60000))
            return -1000;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001;
    }

    QTemporaryDir tmp;
    QString programDir, home, exe;
};

TEST(Program, StartsInAnEmptyFolderLogsTheBannerAndExitsZero)
{
    ProgramRun r(false);
    ASSERT_TRUE(QFile::exists(r.exe));
    EXPECT_EQ(r.run(), 0);

    const QString log = r.home + QStringLiteral("/TarvikFaultLogs/") + todayLogName();
    const QStringList lines = QString::fromUtf8(testsupport::readFile(log)).split(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty()) << log.toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral(" INFO (TarvikUDS.cpp:")));
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(") ") + kBanner)) << lines.first().toStdString();
    EXPECT_EQ(kBanner.size(), 86);
}

TEST(Program, DevelopmentLayoutLogsIntoSrcLogs)
{
    ProgramRun r(true);
    EXPECT_EQ(r.run(), 0);
    EXPECT_TRUE(QFile::exists(r.programDir + QStringLiteral("/src/logs/") + todayLogName()));
    EXPECT_FALSE(QFile::exists(r.home + QStringLiteral("/TarvikFaultLogs")));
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    return RUN_ALL_TESTS();
}
