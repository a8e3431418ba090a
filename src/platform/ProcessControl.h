#pragma once

// Process services of the operating system: who this process is, the other
// running processes, ending a process, starting one detached, the DPI
// declaration and the process's own end. Windows code sits behind _WIN32;
// elsewhere /proc serves.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

// Exit codes of the program.
namespace ExitCode {
constexpr int Exit = 0; // File > Exit, and the old process after a good restart
constexpr int LandingPageClosed = 1; // the landing page closed with no tracked window open
constexpr int StartupFailed = 2; // a shared object or the first windows could not be built
constexpr int RestartFailed = 3; // the restart could not start the new instance
} // namespace ExitCode

namespace ProcessControl {

// One running process as far as it can be inspected.
struct ProcessInfo {
    qint64 pid = 0;
    qint64 parentPid = 0;
    // Absolute path of its executable (Linux: " (deleted)" stripped).
    QString executable;
    // Its user: the numeric user id on Linux, the user's SID on Windows.
    QString user;
    // Its login session: the audit session on Linux, the Windows session id.
    QString session;
};

qint64 currentPid();

// This process, inspected like any other.
ProcessInfo self();

// The process `pid`, when it runs and can be inspected.
bool inspect(qint64 pid, ProcessInfo* out);

// Every running process that can be inspected; the ones that cannot, or
// that end while the list is read, are left out.
std::vector<ProcessInfo> list();

// The processes of `all` that run the same executable as `self`, for the
// same user in the same session, other than `self`.
std::vector<ProcessInfo> samePrograms(const std::vector<ProcessInfo>& all, const ProcessInfo& self);

// Two executable paths name the same file (case-insensitive on Windows).
bool sameExecutable(const QString& a, const QString& b);

// The process runs (a process that has ended but not been reaped counts
// as ended).
bool isAlive(qint64 pid);

// Ends the process at once. False with the reason in `error` when it
// cannot be ended (or has ended already).
bool terminate(qint64 pid, QString* error = nullptr);

// Starts `executable` with `arguments` in `workingDir`, detached from this
// process (it outlives it). Returns false with the reason in `error`.
bool startDetached(const QString& executable, const QStringList& arguments, const QString& workingDir,
                   qint64* pid = nullptr, QString* error = nullptr);

// Declares the process system-DPI-aware on Windows 8.1 and later, before
// any window exists; does nothing where the call is missing or fails, and
// elsewhere than Windows.
void setSystemDpiAware();

// From now on the standard error stream writes to the standard output.
void redirectStderrToStdout();

// Logs the exit code, closes the log file and ends the process at once with
// `code`, without running destructors. Only called once every thread of the
// program has been stopped and joined.
[[noreturn]] void exitNow(int code);

} // namespace ProcessControl
