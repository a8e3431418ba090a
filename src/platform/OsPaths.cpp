#include "OsPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace OsPaths {

QString executablePath()
{
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(sizeof buffer / sizeof buffer[0]));
    if (n == 0 || n >= sizeof buffer / sizeof buffer[0])
        return {};
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(n)));
#else
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return {};
    buffer[n] = '\0';
    return QString::fromLocal8Bit(buffer);
#endif
}

QString executableDir()
{
    const QString exe = executablePath();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

QString userProfileFolder()
{
#ifdef _WIN32
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return profile;
    const QString drive = qEnvironmentVariable("HOMEDRIVE");
    const QString path = qEnvironmentVariable("HOMEPATH");
    if (drive.isEmpty() && path.isEmpty())
        return {};
    return drive + path;
#else
    return qEnvironmentVariable("HOME");
#endif
}

QString driveRoot()
{
#ifdef _WIN32
    return QStringLiteral("C:\\");
#else
    return QStringLiteral("/");
#endif
}

QString faultLogsFolder()
{
#ifdef _WIN32
    return QStringLiteral("C:/TarvikFaultLogs");
#else
    return QDir::homePath() + QStringLiteral("/TarvikFaultLogs");
#endif
}

} // namespace OsPaths
