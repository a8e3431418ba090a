#include "core/Logging.h"

#include "Log.h"
#include "OsPaths.h"
#include "core/ProgramPaths.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

QString logFolder(const QString& parentPath)
{
    if (!parentPath.isEmpty()) {
        const QString dev = QDir(parentPath).filePath(QStringLiteral("src/logs"));
        if (QFileInfo(dev).isDir())
            return dev;
    }
    return OsPaths::faultLogsFolder();
}

QString logFileName()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_software_logs.log");
}

bool create_logging_file()
{
    return create_logging_file(PARENT_PATH());
}

bool create_logging_file(const QString& parentPath)
{
    const QString path = QDir(logFolder(parentPath)).filePath(logFileName());
    QString err;
    if (!Log::openFile(path, Log::kMaxBytes, Log::kBackups, &err)) {
        const QString line = QStringLiteral("When creating logger: %1").arg(err);
        Log::error(line);
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    Log::installQtMessageHandler();
    return true;
}

void handle_uncaught_exception(const QString& what, const char* file, int line)
{
    QString message = QStringLiteral("Unhandled exception");
    if (!what.isEmpty())
        message += QLatin1Char('\n') + what;
    Log::write(Log::Level::Critical, message, file, line, true);
}
