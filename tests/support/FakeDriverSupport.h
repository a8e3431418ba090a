#pragma once

// Helpers for tests that run the bench's fake adapter drivers: a private
// bus per test, and the fakes' control functions (see
// bench/fakedrivers/FakeControl.h).

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace fakedrivers {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// A bus of this test alone: its own folder and name, which the fake drivers
// (reading TARVIK_VBUS_DIR and TARVIK_VBUS_NAME) and vbus::Member::join use.
class PrivateBus {
public:
    PrivateBus()
        : m_name(QStringLiteral("t%1-%2").arg(::getpid()).arg(s_count++).toLatin1()),
          m_dir(m_folder.path().toLocal8Bit()), m_envDir("TARVIK_VBUS_DIR", m_dir), m_envName("TARVIK_VBUS_NAME", m_name)
    {
    }
    std::string name() const { return m_name.toStdString(); }
    std::string root() const { return m_dir.toStdString(); }

private:
    static inline std::atomic<int> s_count{0};
    QTemporaryDir m_folder;
    QByteArray m_name;
    QByteArray m_dir;
    ScopedEnv m_envDir;
    ScopedEnv m_envName;
};

// The fake's control and query functions of a library the layer under test
// has loaded (or loads now, from the same path: the same copy).
inline void* fakeHandle(const QString& libraryPath)
{
    return dlopen(libraryPath.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
}

inline int fakeControl(const QString& libraryPath, const char* command)
{
    void* h = fakeHandle(libraryPath);
    if (!h)
        return -100;
    using Fn = int (*)(const char*);
    auto fn = reinterpret_cast<Fn>(dlsym(h, "TarvikFake_Control"));
    return fn ? fn(command) : -101;
}

inline QString fakeQuery(const QString& libraryPath, const char* key)
{
    void* h = fakeHandle(libraryPath);
    if (!h)
        return QString();
    using Fn = int (*)(const char*, char*, int);
    auto fn = reinterpret_cast<Fn>(dlsym(h, "TarvikFake_Query"));
    if (!fn)
        return QString();
    const int n = fn(key, nullptr, 0);
    if (n < 0)
        return QString();
    QByteArray out(n + 1, '\0');
    fn(key, out.data(), out.size());
    out.chop(1);
    return QString::fromLatin1(out);
}

} // namespace fakedrivers
