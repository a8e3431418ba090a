#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <type_traits>

namespace testsupport {

// Runs the Qt event loop until `done` returns true or `timeoutMs` passes.
// Returns whether `done` became true. The default bound is generous for a
// sanitizer build on two busy cores: a wait that is met returns at once.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000);

// Reads a whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Writes bytes to a file, creating its folder; returns false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);

// Debian's Python, which has the python3-* packages the independent checks use.
inline const QString DEBIAN_PYTHON = QStringLiteral("/usr/bin/python3");
// Whether that Python has python-can with its socketcand interface.
bool pythonCanPresent();
// Whether the build machine's tools (that Python, srec_cat, can-utils) can
// check this program's files: not from the Windows build under Wine, whose
// paths they cannot open.
#ifdef _WIN32
inline constexpr bool HOST_TOOLS_REACH_OUR_FILES = false;
#else
inline constexpr bool HOST_TOOLS_REACH_OUR_FILES = true;
#endif

// Records the emissions of one signal on the GUI thread: an emission on
// another thread arrives queued, as the program's own receivers see it
// (QSignalSpy records on the emitting thread, which races with the test).
class GuiSpy : public QObject {
public:
    template <typename Obj, typename... Args> GuiSpy(Obj* object, void (Obj::*signal)(Args...))
    {
        QObject::connect(object, signal, this, [this](Args... args) {
            calls.append(QVariantList { QVariant::fromValue(std::decay_t<Args>(args))... });
        });
    }
    int count() const { return calls.size(); }
    const QVariantList& at(int i) const { return calls.at(i); }
    QList<QVariantList>::const_iterator begin() const { return calls.begin(); }
    QList<QVariantList>::const_iterator end() const { return calls.end(); }

    QList<QVariantList> calls;
};

#ifndef _WIN32
// A small "full file system" for the lifetime of the object: no file of the
// process may grow beyond `bytes` (RLIMIT_FSIZE); a write past it fails with
// EFBIG instead of raising SIGXFSZ. Log files are written too, so keep the
// scope to the write under test. (POSIX only.)
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    qint64 m_oldSoft;
    void (*m_oldHandler)(int);
};
#endif

} // namespace testsupport
