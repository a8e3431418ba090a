#include "DynamicLibrary.h"

#include "SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::mutex g_cacheMutex;
// Loaded libraries by path; never removed (see the header).
QHash<QString, std::shared_ptr<DynamicLibrary>>& cache()
{
    static QHash<QString, std::shared_ptr<DynamicLibrary>> libraries;
    return libraries;
}

} // namespace

// A helper with access to the private constructor.
struct DynamicLibraryFactory {
    static std::shared_ptr<DynamicLibrary> make(const QString& path, void* handle)
    {
        return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(path, handle));
    }
};

DynamicLibrary::LoadResult DynamicLibrary::loadFile(const QString& absolutePath)
{
    LoadResult result;
    const QFileInfo info(absolutePath);
    if (!info.isAbsolute()) {
        result.outcome = Outcome::Failed;
        result.error = QStringLiteral("not an absolute path: %1").arg(absolutePath);
        return result;
    }
    const QString path = QDir::cleanPath(info.absoluteFilePath());
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (auto it = cache().constFind(path); it != cache().constEnd()) {
        result.outcome = Outcome::Loaded;
        result.library = it.value();
        return result;
    }
    if (!QFileInfo::exists(path)) {
        result.outcome = Outcome::Missing;
        result.error = QStringLiteral("no such library: %1").arg(QDir::toNativeSeparators(path));
        return result;
    }
#ifdef _WIN32
    HMODULE handle = LoadLibraryExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
        nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!handle) {
        // The error is read before anything else can replace it.
        const QString why = SystemErrorText::lastWindowsError();
        result.outcome = Outcome::Failed;
        result.error = QStringLiteral("cannot load %1: %2").arg(QDir::toNativeSeparators(path), why);
        return result;
    }
    void* raw = reinterpret_cast<void*>(handle);
#else
    void* raw = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!raw) {
        result.outcome = Outcome::Failed;
        const char* why = dlerror();
        result.error
            = QStringLiteral("cannot load %1: %2").arg(path, QString::fromLocal8Bit(why ? why : "?"));
        return result;
    }
#endif
    result.outcome = Outcome::Loaded;
    result.library = DynamicLibraryFactory::make(path, raw);
    cache().insert(path, result.library);
    return result;
}

#ifdef _WIN32
DynamicLibrary::LoadResult DynamicLibrary::loadSystemLibrary(const QString& fileName)
{
    LoadResult result;
    if (fileName.isEmpty() || fileName.contains('/') || fileName.contains('\\') || fileName.contains(':')
        || fileName.contains(QStringLiteral(".."))) {
        result.outcome = Outcome::Failed;
        result.error = QStringLiteral("not a plain file name: %1").arg(fileName);
        return result;
    }
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        const QString why = SystemErrorText::lastWindowsError();
        result.outcome = Outcome::Failed;
        result.error = QStringLiteral("cannot find the system folder: %1").arg(why);
        return result;
    }
    return loadFile(QDir(QString::fromWCharArray(folder, int(n))).filePath(fileName));
}
#endif

void* DynamicLibrary::resolve(const char* symbol) const
{
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), symbol));
#else
    return dlsym(m_handle, symbol);
#endif
}
