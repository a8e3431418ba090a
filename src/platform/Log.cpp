#include "Log.h"

#include "ListenerSet.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "SystemErrorText.h"
#endif

namespace Log {
namespace {

#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// The file and its rotation state; guarded by `mutex`, taken once per line.
struct Sink {
    std::mutex mutex;
    QFile file;
    QString path;
    qint64 maxBytes = kMaxBytes;
    int backups = kBackups;
};

Sink& sink()
{
    static Sink s;
    return s;
}

const char* baseName(const char* path)
{
    if (!path)
        return "";
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

// Opens the log for appending. Several processes may append to one log at
// once (an instance ending while the next one starts): every line must land
// at the end of the file as it is then, never at a position this process
// remembered. On Linux QFile's append mode is O_APPEND. On Windows QFile
// writes at its own file position, so the handle is opened here with the
// append right alone (each write then goes to the current end, as one
// operation), shared for reading, writing and deleting (the other process
// may rotate the file), and handed to QFile. Unbuffered: one write per line.
bool openAppend(QFile& file, const QString& path, QString* why = nullptr)
{
#ifdef _WIN32
    const HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
        FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
        nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (why)
            *why = SystemErrorText::lastWindowsError();
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        if (why)
            *why = QStringLiteral("no file descriptor for the log file");
        return false;
    }
    file.setFileName(path);
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
            QFileDevice::AutoCloseHandle)) {
        if (why)
            *why = file.errorString();
        _close(fd);
        return false;
    }
    return true;
#else
    file.setFileName(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return true;
    if (why)
        *why = file.errorString();
    return false;
#endif
}

QString backupName(const QString& path, int n)
{
    return path + QLatin1Char('.') + QString::number(n);
}

// Shifts .1 -> .2 -> ... -> .N (dropping the oldest), renames the file to .1
// and opens a new empty file. Returns false if no file could be reopened.
bool rotateLocked(Sink& s)
{
    s.file.close();
    if (s.backups > 0) {
        QFile::remove(backupName(s.path, s.backups));
        for (int i = s.backups - 1; i >= 1; --i) {
            const QString from = backupName(s.path, i);
            if (QFile::exists(from))
                QFile::rename(from, backupName(s.path, i + 1));
        }
        QFile::rename(s.path, backupName(s.path, 1));
    } else {
        QFile::remove(s.path);
    }
    return openAppend(s.file, s.path);
}

void writeLocked(Sink& s, const QByteArray& bytes)
{
    if (!s.file.isOpen())
        return;
    const qint64 size = s.file.size();
    if (s.maxBytes > 0 && size > 0 && size + bytes.size() >= s.maxBytes) {
        if (!rotateLocked(s))
            return;
    }
    s.file.write(bytes);
    s.file.flush();
}

} // namespace

const char* levelName(Level level)
{
    switch (level) {
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    case Level::Critical:
        return "CRITICAL";
    }
    return "INFO";
}

bool openFile(const QString& path, qint64 maxBytes, int backups, QString* error)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file.close();
    s.path.clear();
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create folder %1").arg(info.absolutePath());
        return false;
    }
    QString why;
    if (!openAppend(s.file, path, &why)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, why);
        return false;
    }
    s.path = path;
    s.maxBytes = maxBytes;
    s.backups = backups;
    return true;
}

void closeFile()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file.close();
    s.path.clear();
}

QString filePath()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

namespace {

// "yyyy-MM-dd HH:mm:ss,zzz" in local time. Lines are written from several
// threads: localtime_r, unlike localtime and Qt's conversion around it,
// shares no result buffer between them.
QString localTimeStamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local {};
#ifdef _WIN32
    if (localtime_s(&local, &seconds) != 0)
        return QString();
#else
    if (!localtime_r(&seconds, &local))
        return QString();
#endif
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms < 0 ? 0 : ms);
    return QString::fromLatin1(text);
}

} // namespace

QString formatLine(Level level, const QString& message, const char* file, int line)
{
    const QString time = localTimeStamp();
    QString text = message;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\n'), QLatin1String(kLineEnd));
    return QStringLiteral("%1 %2 (%3:%4) %5")
        .arg(time, QLatin1String(levelName(level)), QString::fromUtf8(baseName(file)), QString::number(line),
            text);
}

namespace {
ListenerSet<Level, const QString&, const QString&>& listeners()
{
    static ListenerSet<Level, const QString&, const QString&> l;
    return l;
}
} // namespace

int addListener(Listener listener)
{
    return listeners().add(std::move(listener));
}

void removeListener(int id)
{
    listeners().remove(id);
}

namespace {
std::atomic<bool> discarding { false };
} // namespace

void discardLines(bool discard)
{
    discarding.store(discard, std::memory_order_relaxed);
}

void write(Level level, const QString& message, const char* file, int line, bool echo)
{
    if (discarding.load(std::memory_order_relaxed))
        return;
    // A listener that logs does not hear its own line again.
    thread_local bool inListener = false;
    if (!inListener) {
        QString time; // read once, for the first listener
        listeners().forEach([&](const Listener& listener) {
            if (time.isNull())
                time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
            inListener = true;
            listener(level, time, message);
            inListener = false;
        });
    }
    const QByteArray bytes = formatLine(level, message, file, line).toUtf8() + kLineEnd;
    Sink& s = sink();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.file.isOpen())
            writeLocked(s, bytes);
        else if (level >= Level::Warning && !echo)
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    }
    if (echo) {
        const QByteArray out = message.toUtf8() + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
    }
}

namespace {

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Level level = Level::Debug;
    switch (type) {
    case QtDebugMsg:
        level = Level::Debug;
        break;
    case QtInfoMsg:
        level = Level::Info;
        break;
    case QtWarningMsg:
        level = Level::Warning;
        break;
    case QtCriticalMsg:
        level = Level::Error;
        break;
    case QtFatalMsg:
        level = Level::Critical;
        break;
    }
    write(level, message, context.file ? context.file : "qt", context.file ? context.line : 0);
}

} // namespace

void installQtMessageHandler()
{
    qInstallMessageHandler(qtMessageHandler);
}

} // namespace Log
