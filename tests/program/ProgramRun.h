#pragma once

// Runs copies of the built program as real processes: each in a program
// folder of its own (the executable with data/, img/ and icon.ico beside
// it) inside one temporary folder, with HOME pointing into that folder, so
// nothing outside it is touched. Waits poll for a condition with a time-out.

#include "TestSupport.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace programtest {

inline QString todayLogName()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_software_logs.log");
}

inline bool copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            QDir().mkpath(target);
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

// Polls `done` every 20 ms for up to `timeoutMs`, without an event loop.
inline bool pollUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

class ProgramSandbox {
public:
    ProgramSandbox()
        : home(tmp.filePath(QStringLiteral("home")))
    {
        QDir().mkpath(home);
    }

    // A program folder named `name`; with `devLayout` it has src/logs.
    QString addProgramFolder(const QString& name = QStringLiteral("program"), bool devLayout = false)
    {
        const QString dir = tmp.filePath(name);
        QDir().mkpath(dir);
        if (devLayout)
            QDir().mkpath(dir + QStringLiteral("/src/logs"));
        const QString bin = QStringLiteral(TARVIK_PROGRAM_DIR);
        QFile::copy(bin + QStringLiteral("/TarvikUDS"), dir + QStringLiteral("/TarvikUDS"));
        copyTree(bin + QStringLiteral("/data"), dir + QStringLiteral("/data"));
        copyTree(bin + QStringLiteral("/img"), dir + QStringLiteral("/img"));
        if (QFile::exists(bin + QStringLiteral("/icon.ico")))
            QFile::copy(bin + QStringLiteral("/icon.ico"), dir + QStringLiteral("/icon.ico"));
        return dir;
    }

    // Starts the program of `dir` with the extra environment `env`.
    std::unique_ptr<QProcess> start(const QString& dir, const QStringList& env = {})
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home);
        e.remove(QStringLiteral("TARVIK_SETTINGS_DIR")); // the program's own folder holds its settings
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // In a sanitizer build, what Qt and fontconfig keep until the
        // program ends is no leak of the program's (read by LeakSanitizer
        // only).
        e.insert(QStringLiteral("LSAN_OPTIONS"),
            e.value(QStringLiteral("LSAN_OPTIONS"))
                + QStringLiteral(":suppressions=" TARVIK_PROGRAM_LSAN_SUPPRESSIONS));
        for (const QString& kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        p->setProcessEnvironment(e);
        p->setWorkingDirectory(dir);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(dir + QStringLiteral("/TarvikUDS"), {});
        p->waitForStarted(10000);
        return p;
    }

    // Runs the program of `dir` to its end: its exit code, -1000 when it did
    // not end within a minute, -1001 when it crashed.
    int run(const QString& dir, const QStringList& env = {})
    {
        auto p = start(dir, env);
        return finish(*p, 60000);
    }

    static int finish(QProcess& p, int timeoutMs)
    {
        if (!p.waitForFinished(timeoutMs))
            return -1000;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001;
    }

    // The shared log of the programs that log into the fault-log folder.
    QString logPath() const { return home + QStringLiteral("/TarvikFaultLogs/") + todayLogName(); }
    QString logText() const { return QString::fromUtf8(testsupport::readFile(logPath())); }
    QStringList logLines() const { return logText().split(QLatin1Char('\n')); }

    bool waitForLog(const QString& piece, int timeoutMs = 20000) const
    {
        return pollUntil([&] { return logText().contains(piece); }, timeoutMs);
    }

    // The first line holding `piece`, -1 when none does.
    int logLineOf(const QString& piece) const
    {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(piece))
                return i;
        }
        return -1;
    }

    // The process ids of "Start-up complete" lines, in log order.
    QList<qint64> startedPids() const
    {
        static const QRegularExpression re(QStringLiteral("Start-up complete: process (\\d+) "));
        QList<qint64> out;
        auto it = re.globalMatch(logText());
        while (it.hasNext())
            out << it.next().captured(1).toLongLong();
        return out;
    }

    QStringList traceFiles() const
    {
        return QDir(home + QStringLiteral("/TarvikFaultLogs"))
            .entryList({ QStringLiteral("CAN_trace_*.asc") }, QDir::Files);
    }

    QTemporaryDir tmp;
    const QString home;
};

inline QString exitLine(qint64 pid, int code)
{
    return QStringLiteral("Process %1 exits with code %2").arg(pid).arg(code);
}

} // namespace programtest
