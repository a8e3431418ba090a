#include "ProcessControl.h"

#include "Log.h"
#include "SystemErrorText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
// windows.h first: the others build on it.
#include <windows.h>

#include <io.h>
#include <sddl.h>
#include <tlhelp32.h>
#else
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ProcessControl {

#ifdef _WIN32

namespace {

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle)
        : h(handle)
    {
    }
    ~Handle()
    {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
};

QString userOf(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    Handle t(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return {};
    const QString text = QString::fromWCharArray(sid);
    LocalFree(sid);
    return text;
}

bool inspectWin(DWORD pid, DWORD parent, ProcessInfo* out)
{
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return false;
    wchar_t path[32768];
    DWORD size = DWORD(sizeof path / sizeof path[0]);
    if (!QueryFullProcessImageNameW(process.h, 0, path, &size))
        return false;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session))
        return false;
    out->pid = pid;
    out->parentPid = parent;
    out->executable = QDir::fromNativeSeparators(QString::fromWCharArray(path, int(size)));
    out->user = userOf(process.h);
    out->session = QString::number(session);
    return !out->user.isEmpty();
}

} // namespace

qint64 currentPid()
{
    return qint64(GetCurrentProcessId());
}

bool inspect(qint64 pid, ProcessInfo* out)
{
    if (!isAlive(pid))
        return false;
    return inspectWin(DWORD(pid), 0, out);
}

ProcessInfo self()
{
    ProcessInfo info;
    inspectWin(GetCurrentProcessId(), 0, &info);
    info.pid = currentPid();
    return info;
}

std::vector<ProcessInfo> list()
{
    std::vector<ProcessInfo> out;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return out;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry)) {
        ProcessInfo info;
        if (inspectWin(entry.th32ProcessID, entry.th32ParentProcessID, &info))
            out.push_back(info);
    }
    return out;
}

bool sameExecutable(const QString& a, const QString& b)
{
    return !a.isEmpty() && QDir::cleanPath(a).compare(QDir::cleanPath(b), Qt::CaseInsensitive) == 0;
}

bool isAlive(qint64 pid)
{
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid)));
    return process && WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT;
}

bool terminate(qint64 pid, QString* error)
{
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)));
    if (!process || !TerminateProcess(process.h, 1)) {
        if (error)
            *error = SystemErrorText::lastWindowsError();
        return false;
    }
    return true;
}

void setSystemDpiAware()
{
    // SetProcessDpiAwareness exists from Windows 8.1 on (shcore.dll); 1 is
    // PROCESS_SYSTEM_DPI_AWARE.
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shcore)
        return;
    using SetAwareness = HRESULT(WINAPI*)(int);
    auto fn = reinterpret_cast<SetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    if (fn)
        fn(1);
}

void redirectStderrToStdout()
{
    std::fflush(stderr);
    _dup2(_fileno(stdout), _fileno(stderr));
}

#else

namespace {

QString readText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readAll());
}

QString readExe(qint64 pid)
{
    char buffer[PATH_MAX + 1];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), buffer, PATH_MAX);
    if (n <= 0)
        return {};
    QString path = QString::fromLocal8Bit(buffer, int(n));
    // A file replaced while the process runs reads "<path> (deleted)".
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

// The fields of /proc/<pid>/stat after the command name: state first.
QStringList statFields(qint64 pid)
{
    const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    if (close < 0)
        return {};
    return stat.mid(close + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

bool inspect(qint64 pid, ProcessInfo* out)
{
    struct stat st;
    const QByteArray dir = QByteArray("/proc/") + QByteArray::number(pid);
    if (::stat(dir.constData(), &st) != 0)
        return false;
    const QString exe = readExe(pid);
    const QStringList fields = statFields(pid);
    if (exe.isEmpty() || fields.size() < 2 || fields.at(0) == QLatin1String("Z"))
        return false;
    out->pid = pid;
    out->parentPid = fields.at(1).toLongLong();
    out->executable = exe;
    out->user = QString::number(st.st_uid);
    out->session = readText(QStringLiteral("/proc/%1/sessionid").arg(pid)).trimmed();
    return true;
}

qint64 currentPid()
{
    return qint64(::getpid());
}

ProcessInfo self()
{
    ProcessInfo info;
    inspect(currentPid(), &info);
    info.pid = currentPid();
    return info;
}

std::vector<ProcessInfo> list()
{
    std::vector<ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        ProcessInfo info;
        if (inspect(pid, &info))
            out.push_back(info);
    }
    ::closedir(proc);
    return out;
}

bool sameExecutable(const QString& a, const QString& b)
{
    return !a.isEmpty() && QDir::cleanPath(a) == QDir::cleanPath(b);
}

bool isAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    const QStringList fields = statFields(pid);
    return !fields.isEmpty() && fields.at(0) != QLatin1String("Z");
}

bool terminate(qint64 pid, QString* error)
{
    if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0) {
        if (error)
            *error
                = pid <= 0 ? QStringLiteral("no such process") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void setSystemDpiAware() { }

void redirectStderrToStdout()
{
    std::fflush(stderr);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
}

#endif

std::vector<ProcessInfo> samePrograms(const std::vector<ProcessInfo>& all, const ProcessInfo& self)
{
    std::vector<ProcessInfo> out;
    if (self.executable.isEmpty() || self.user.isEmpty())
        return out;
    for (const ProcessInfo& p : all) {
        if (p.pid != self.pid && sameExecutable(p.executable, self.executable) && p.user == self.user
            && p.session == self.session)
            out.push_back(p);
    }
    return out;
}

bool startDetached(const QString& executable, const QStringList& arguments, const QString& workingDir,
    qint64* pid, QString* error)
{
    if (!QFileInfo(executable).isExecutable()) {
        if (error)
            *error = QStringLiteral("%1 is not an executable file").arg(QDir::toNativeSeparators(executable));
        return false;
    }
    if (!QFileInfo(workingDir).isDir()) {
        if (error)
            *error = QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(workingDir));
        return false;
    }
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDir);
    qint64 started = 0;
    if (!process.startDetached(&started)) {
        if (error)
            *error = process.errorString();
        return false;
    }
    if (pid)
        *pid = started;
    return true;
}

void exitNow(int code)
{
    Log::info(QStringLiteral("Process %1 exits with code %2").arg(currentPid()).arg(code));
    Log::closeFile();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace ProcessControl
