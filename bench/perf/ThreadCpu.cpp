/*
 * Interposes pthread_create so that a label taken from the creator's stack travels with each
 * thread it starts, then pairs those labels with CPU times read from /proc. The creating thread
 * builds the label, and the new thread files it under its own tid before running its real
 * function. Sampling later looks the tid up, turns library offsets into source lines and falls
 * back to the kernel's thread name. The label map is shared by all threads behind one mutex. Usage
 * over an interval is the difference of two samples.
 */
#include "ThreadCpu.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A function-local static is built on first use, so a thread started during static initialization
// already finds a working mutex.
std::mutex& labelMutex()
{
    static std::mutex m;
    return m;
}

// Keyed by kernel tid; hold labelMutex() for every access. Entries stay after a thread ends, and a
// reused tid overwrites the old label.
std::map<int, std::string>& labels()
{
    static std::map<int, std::string> m;
    return m;
}

// Compares prefixes of the file name, so "/lib/libQt5Core.so.5" matches "libQt5Core". A null path
// counts as runtime, which makes the stack walk skip that frame.
bool isRuntimeLibrary(const char* path)
{
    if (!path)
        return true;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    for (const char* lib :
        { "libc.so", "libc-", "libstdc++", "libpthread", "libQt5Core", "libgcc_s", "ld-linux" }) {
        if (std::strncmp(base, lib, std::strlen(lib)) == 0)
            return true;
    }
    return false;
}

std::string demangled(const char* symbol)
{
    if (!symbol)
        return {};
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence std::free as the deleter. A name it cannot
    // demangle, such as a plain C symbol, is used as it stands.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
    std::string out = (status == 0 && name) ? std::string(name.get()) : std::string(symbol);
    // The function's name without its parameters.
    const auto paren = out.find('(');
    // A parenthesis at position 0 belongs to "(anonymous namespace)::" and must not cut the name
    // down to nothing.
    if (paren != std::string::npos && paren > 0)
        out.resize(paren);
    return out;
}

// An empty name is a frame without a symbol. The labelFromStack test is a prefix match because
// names in the anonymous namespace keep their parameter list.
bool isOwnOrStd(const std::string& name)
{
    return name.empty() || name == "pthread_create" || name.rfind("std::", 0) == 0
        || name.rfind("perf::", 0) == 0 || name.rfind("(anonymous namespace)::labelFromStack", 0) == 0;
}

// Where the thread being created comes from (see ThreadCpu.h).
std::string labelFromStack()
{
    void* frames[24];
    const int n = backtrace(frames, 24);
    Dl_info self {};
    // The load address of the object holding this function identifies program frames in the walk
    // below.
    dladdr(reinterpret_cast<void*>(&labelFromStack), &self);
    std::string label;
    // Frame 0 is this function itself.
    for (int i = 1; i < n; ++i) {
        // A return address points after the call and may already belong to the next function; one
        // byte less lies inside the call instruction.
        void* pc = static_cast<char*>(frames[i]) - 1;
        Dl_info info {};
        if (!dladdr(pc, &info) || isRuntimeLibrary(info.dli_fname))
            continue;
        const bool inProgram = info.dli_fbase == self.dli_fbase;
        const std::string name = demangled(info.dli_sname);
        if (inProgram) {
            if (isOwnOrStd(name))
                continue;
            // With this variable set, the chosen function and up to seven of its callers go to
            // stderr.
            if (std::getenv("PERFBENCH_THREAD_STACKS")) {
                std::string chain = name;
                for (int j = i + 1; j < n && j < i + 8; ++j) {
                    Dl_info more {};
                    if (dladdr(static_cast<char*>(frames[j]) - 1, &more) && more.dli_sname)
                        chain += " <- " + demangled(more.dli_sname);
                }
                std::fprintf(stderr, "thread started by %s\n", chain.c_str());
            }
            return label.empty() ? name : label + " <- " + name;
        }
        // Only the innermost library frame is kept, and the walk goes on to find the program
        // function behind it. A pc 0x1a2b above the load address gives "<path>+0x1a2b".
        if (label.empty()) {
            char offset[32];
            std::snprintf(offset, sizeof(offset), "+0x%lx",
                static_cast<unsigned long>(static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase)));
            label = std::string(info.dli_fname) + offset;
        }
    }
    return label;
}

// Heap-allocated by pthread_create and owned by the new thread once creation succeeds.
struct Start {
    void* (*function)(void*);
    void* argument;
    std::string label;
};

void* startThread(void* p)
{
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    {
        std::lock_guard<std::mutex> lock(labelMutex());
        // The label is stored here because the kernel tid is known only inside the new thread.
        labels()[int(syscall(SYS_gettid))] = start->label;
    }
    void* (*function)(void*) = start->function;
    void* argument = start->argument;
    // Freed before the call, since the thread function may leave through pthread_exit and never
    // return here.
    start.reset();
    return function(argument);
}

// "<library path>+0x<offset>..." with the library's source line and
// function in place of the offset, read from its debug information by
// addr2line when it is installed; else with the library's file name.
QString resolveLabel(const QString& label)
{
    static const QRegularExpression re(QStringLiteral("^(/\\S+)\\+0x([0-9a-f]+)(.*)$"));
    const QRegularExpressionMatch m = re.match(label);
    if (!m.hasMatch())
        return label;
    // Keeps addr2line to one run per library and offset, failed lookups included.
    static std::map<QString, QString> cache;
    const QString key = m.captured(1) + QLatin1Char('+') + m.captured(2);
    auto it = cache.find(key);
    if (it == cache.end()) {
        QString where = QFileInfo(m.captured(1)).fileName() + QStringLiteral("+0x") + m.captured(2);
        QProcess p;
        p.start(QStringLiteral("addr2line"),
            { QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-i"), QStringLiteral("-e"),
                m.captured(1), QStringLiteral("0x") + m.captured(2) });
        if (p.waitForFinished(5000) && p.exitCode() == 0) {
            // Pairs of lines, innermost first: function, then file:line.
            const QStringList lines
                = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'));
            QString function;
            for (int i = 0; i + 1 < lines.size(); i += 2) {
                // Skips inlined code from system headers, so the first frame outside /usr/ names
                // the line. If there is none, the file name and offset remain.
                if (lines.at(i + 1).startsWith(QLatin1String("/usr/")))
                    continue;
                function = lines.at(i);
                where = QFileInfo(lines.at(i + 1).section(QLatin1Char(' '), 0, 0)).fileName();
                break;
            }
            if (!function.isEmpty())
                where += QStringLiteral(" (") + QFileInfo(m.captured(1)).fileName() + QLatin1Char(')');
        }
        it = cache.emplace(key, where).first;
    }
    return it->second + m.captured(3);
}

QByteArray readProc(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// utime + stime of a /proc stat line, in seconds.
double statSeconds(const QByteArray& stat)
{
    // The thread name may itself contain spaces or parentheses, so fields are counted from the
    // last one.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state is field 3, utime 14 and stime 15.
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // Index 0 is field 3, so fields 14 and 15 sit at 11 and 12. With 100 ticks per second, 250 +
    // 50 ticks give 3.0 seconds.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
}

} // namespace

// Every thread of this process is started here: the label is taken, then
// the C library's pthread_create starts the thread through startThread.
extern "C" int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition after this one in the search order; a plain lookup could
    // return this wrapper and recurse.
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!real)
        return EAGAIN;
    auto* start = new Start { function, argument, labelFromStack() };
    const int rc = real(thread, attributes, &startThread, start);
    // On failure startThread never runs, so ownership stays here.
    if (rc != 0)
        delete start;
    return rc;
}

namespace perf {

QString threadLabel(int tid)
{
    std::lock_guard<std::mutex> lock(labelMutex());
    const auto it = labels().find(tid);
    return it == labels().end() ? QString() : QString::fromStdString(it->second);
}

std::vector<ThreadSample> sampleThreads()
{
    std::vector<ThreadSample> out;
    const QString root = QStringLiteral("/proc/self/task");
    const QStringList tids = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tids) {
        ThreadSample s;
        s.tid = t.toInt();
        s.comm = QString::fromLocal8Bit(readProc(root + QLatin1Char('/') + t + QStringLiteral("/comm")))
                     .trimmed();
        const QByteArray sched = readProc(root + QLatin1Char('/') + t + QStringLiteral("/schedstat"));
        bool ok = false;
        const double ns = sched.split(' ').value(0).toDouble(&ok);
        // A missing or empty schedstat fails the number conversion and leads to the coarser stat
        // ticks.
        s.cpuSeconds
            = ok ? ns / 1e9 : statSeconds(readProc(root + QLatin1Char('/') + t + QStringLiteral("/stat")));
        // The main thread's tid equals the process id. Another thread can be listed before
        // startThread has stored its label, and then shows its kernel name.
        s.label = s.tid == int(getpid()) ? QStringLiteral("main (GUI thread)") : threadLabel(s.tid);
        if (s.label.isEmpty())
            s.label = s.comm;
        s.label = resolveLabel(s.label);
        out.push_back(s);
    }
    return out;
}

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double otherProcessCpuSeconds(long pid)
{
    return statSeconds(readProc(QStringLiteral("/proc/%1/stat").arg(pid)));
}

// A thread at 1.5 s before and 2.25 s after yields 0.75; one absent from the first sample counts
// in full, and one that has exited gets no row. Busiest threads come first.
std::vector<ThreadUse> threadUse(
    const std::vector<ThreadSample>& before, const std::vector<ThreadSample>& after)
{
    std::map<int, double> start;
    for (const ThreadSample& s : before)
        start[s.tid] = s.cpuSeconds;
    std::vector<ThreadUse> out;
    for (const ThreadSample& s : after) {
        const auto it = start.find(s.tid);
        out.push_back({ s.tid, s.label, s.cpuSeconds - (it == start.end() ? 0.0 : it->second) });
    }
    std::sort(out.begin(), out.end(),
        [](const ThreadUse& a, const ThreadUse& b) { return a.cpuSeconds > b.cpuSeconds; });
    return out;
}

} // namespace perf
