// The process layer and the single-instance socket: which processes count
// as another instance, the own process as the system sees it, ending and
// starting processes, and the quit request over the local socket.

#include "ProcessControl.h"
#include "SingleInstance.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using ProcessControl::ProcessInfo;

ProcessInfo process(
    qint64 pid, const QString& exe, const QString& user = "1000", const QString& session = "3")
{
    ProcessInfo p;
    p.pid = pid;
    p.parentPid = 1;
    p.executable = exe;
    p.user = user;
    p.session = session;
    return p;
}

TEST(ProcessControl, OnlyTheSameExecutableOfTheSameUserAndSessionIsAnotherInstance)
{
    const QString exe = QStringLiteral("/opt/tarvik/TarvikUDS");
    const ProcessInfo self = process(10, exe);
    const std::vector<ProcessInfo> all {
        self, process(11, exe), // another instance
        process(12, exe, "1001"), // another user's
        process(13, exe, "1000", "4"), // another session's
        process(14, "/home/u/build/bin/TarvikUDS"), // a copy elsewhere
        process(15, "/opt/tarvik/TarvikUDS.old"), // another program
        process(16, "/opt/tarvik/../tarvik/TarvikUDS"), // the same file
    };
    std::vector<qint64> pids;
    for (const ProcessInfo& p : ProcessControl::samePrograms(all, self))
        pids.push_back(p.pid);
    EXPECT_EQ(pids, (std::vector<qint64> { 11, 16 }));

    // Without knowing itself, nothing counts.
    EXPECT_TRUE(ProcessControl::samePrograms(all, ProcessInfo()).empty());
}

TEST(ProcessControl, TheOwnProcessIsFoundAsTheSystemListsIt)
{
    const ProcessInfo self = ProcessControl::self();
    EXPECT_EQ(self.pid, QCoreApplication::applicationPid());
    EXPECT_TRUE(ProcessControl::sameExecutable(self.executable, QCoreApplication::applicationFilePath()));
    EXPECT_FALSE(self.user.isEmpty());
    bool listed = false;
    for (const ProcessInfo& p : ProcessControl::list())
        listed = listed || (p.pid == self.pid && p.executable == self.executable && p.user == self.user);
    EXPECT_TRUE(listed);
    EXPECT_TRUE(ProcessControl::isAlive(self.pid));
}

TEST(ProcessControl, AnEndedProcessIsNotAliveAndCannotBeTerminated)
{
    QProcess child;
#ifdef _WIN32
    // Windows has no sleep program: ping waits a second between echoes.
    child.start(QStringLiteral("ping.exe"),
        { QStringLiteral("-n"), QStringLiteral("30"), QStringLiteral("127.0.0.1") });
#else
    child.start(QStringLiteral("/bin/sleep"), { QStringLiteral("30") });
#endif
    ASSERT_TRUE(child.waitForStarted());
    const qint64 pid = child.processId();
    EXPECT_TRUE(ProcessControl::isAlive(pid));
    QString error;
    EXPECT_TRUE(ProcessControl::terminate(pid, &error)) << error.toStdString();
    ASSERT_TRUE(child.waitForFinished(5000));
#ifdef _WIN32
    // Ended from outside, with a code of failure (ping would end with 0).
    EXPECT_NE(child.exitCode(), 0);
#else
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
#endif
    EXPECT_FALSE(ProcessControl::isAlive(pid));
    EXPECT_FALSE(ProcessControl::terminate(0, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ProcessControl, StartingDetachedChecksTheFileAndTheFolder)
{
    QTemporaryDir dir;
    QString error;
    qint64 pid = 0;
    EXPECT_FALSE(ProcessControl::startDetached(dir.filePath("missing"), {}, dir.path(), &pid, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("is not an executable file"))) << error.toStdString();
#ifdef _WIN32
    // The command interpreter, which writes its working folder with "cd".
    const QString shell = QProcessEnvironment::systemEnvironment().value(QStringLiteral("ComSpec"));
    const QStringList writeFolder = { "/c", "cd > here" };
#else
    const QString shell = QStringLiteral("/bin/sh");
    const QStringList writeFolder = { "-c", "pwd > here" };
#endif
    EXPECT_FALSE(ProcessControl::startDetached(shell, {}, dir.filePath("gone"), &pid, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("does not exist"))) << error.toStdString();

    // A started process runs in the folder it was given and outlives no one here.
    const QString marker = dir.filePath(QStringLiteral("here"));
    ASSERT_TRUE(ProcessControl::startDetached(shell, writeFolder, dir.path(), &pid, &error))
        << error.toStdString();
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(marker).size() > 0; }, 10000));
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromLocal8Bit(testsupport::readFile(marker)).trimmed()),
        QDir(dir.path()).canonicalPath());
}

TEST(SingleInstance, TheSocketNameDependsOnUserSessionAndExecutable)
{
    const ProcessInfo a = process(1, "/opt/a/TarvikUDS");
    const QString name = SingleInstance::serverNameFor(a);
    EXPECT_TRUE(name.startsWith(QStringLiteral("TarvikUDS-")));
    EXPECT_EQ(SingleInstance::serverNameFor(process(2, "/opt/a/TarvikUDS")), name);
    EXPECT_NE(SingleInstance::serverNameFor(process(1, "/opt/b/TarvikUDS")), name);
    EXPECT_NE(SingleInstance::serverNameFor(process(1, "/opt/a/TarvikUDS", "1001")), name);
    EXPECT_NE(SingleInstance::serverNameFor(process(1, "/opt/a/TarvikUDS", "1000", "9")), name);
}

TEST(SingleInstance, AQuitRequestIsHeardOnceAndAnythingElseIsDropped)
{
    // A name of this test's own: copies of this test program may run side by side.
    SingleInstance instance(
        nullptr, QStringLiteral("tarvik-test-%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(instance.listen());
    QSignalSpy quit(&instance, &SingleInstance::quitRequested);

    QLocalSocket noise;
    noise.connectToServer(instance.serverName());
    ASSERT_TRUE(noise.waitForConnected(2000));
    noise.write("hello\n");
    noise.flush();
    QLocalSocket asker;
    asker.connectToServer(instance.serverName());
    ASSERT_TRUE(asker.waitForConnected(2000));
    asker.write(SingleInstance::QUIT_REQUEST);
    asker.write(SingleInstance::QUIT_REQUEST);
    // A rest that is no request makes the instance close the connection,
    // which it does only once it has handled the lines before it.
    asker.write("no request");
    asker.flush();
    ASSERT_TRUE(testsupport::waitUntil([&] { return asker.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(quit.count(), 1);

    instance.stopListening();
    EXPECT_FALSE(instance.isListening());
    QLocalSocket late;
    late.connectToServer(instance.serverName());
    EXPECT_FALSE(late.waitForConnected(500));
}

} // namespace
