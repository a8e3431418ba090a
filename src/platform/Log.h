#pragma once

// The process-wide log: one size-rotated file, one lock per line.
//
// Every line reads "{asctime} {levelname} ({filename}:{lineno}) {message}".
// The free functions below record the caller's file and line through
// default arguments, so a wrapper that forwards them (DebugPrinting) logs
// its own caller's location, never its own.

#include <QString>
#include <QtGlobal>

#include <functional>

namespace Log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

constexpr qint64 kMaxBytes = 10485760;
constexpr int kBackups = 3;

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* levelName(Level level);

// Opens `path` for appending (creating it) as the destination of every line,
// rotated by size. Any file opened before is closed. Returns false with the
// reason in `error` when the file cannot be opened; the log then has no file.
bool openFile(
    const QString& path, qint64 maxBytes = kMaxBytes, int backups = kBackups, QString* error = nullptr);

// Closes the file; later lines go nowhere (warnings and worse to stderr).
void closeFile();

// The path of the open log file, empty when none is open.
QString filePath();

// With `discard`, every later line is dropped before it is formatted, for
// programs that log a refusal per input millions of times and read none of
// it (the fuzz targets); listeners hear nothing either.
void discardLines(bool discard);

// One line: time, level, base name of `file`, `line`, message. A message
// with line breaks continues on the next lines of the file.
QString formatLine(Level level, const QString& message, const char* file, int line);

// Writes one line. With `echo`, the message alone is also printed on the
// standard output (the uncaught-failure logger does this).
void write(Level level, const QString& message, const char* file, int line, bool echo = false);

inline void debug(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    write(Level::Debug, m, file, line);
}
inline void info(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    write(Level::Info, m, file, line);
}
inline void warning(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    write(Level::Warning, m, file, line);
}
inline void error(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    write(Level::Error, m, file, line);
}
inline void critical(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    write(Level::Critical, m, file, line);
}

// Listeners see every line written after they were added, from any thread:
// its level, its time stamp ("yyyy-MM-dd HH:mm:ss,zzz") and its message.
// They run on the writing thread and must only hand the line on. add
// returns an id for remove, which waits for a call of that listener that
// is running on another thread.
using Listener = std::function<void(Level level, const QString& timeStamp, const QString& message)>;
int addListener(Listener listener);
void removeListener(int id);

// Sends what Qt itself logs (qDebug, qWarning, ...) to the same file.
void installQtMessageHandler();

} // namespace Log
