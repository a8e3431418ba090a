#pragma once

// A vendor's driver library loaded at run time, and its exported symbols.
//
// A library is loaded once per path and stays loaded for the rest of the
// process: threads of a driver may outlive any one user of it, and an
// unloaded driver would leave them running code that is gone.
//
// "Missing" (no such file) is an outcome of its own, apart from "Failed"
// (the file is there but cannot be loaded, or lacks a symbol we need).

#include <QString>

#include <memory>

class DynamicLibrary {
public:
    enum class Outcome { Loaded, Missing, Failed };

    struct LoadResult {
        Outcome outcome = Outcome::Missing;
        std::shared_ptr<DynamicLibrary> library; // set for Loaded
        QString error;                           // set otherwise
    };

    // The library file at an absolute path. On Windows the folder of the
    // file is searched for the libraries it depends on, and no other folder
    // beyond the system folder.
    static LoadResult loadFile(const QString& absolutePath);

#ifdef _WIN32
    // A library by plain file name from the Windows system folder only.
    static LoadResult loadSystemLibrary(const QString& fileName);
#endif

    // The address of an exported symbol, or null.
    void* resolve(const char* symbol) const;

    template <typename Fn>
    Fn function(const char* symbol) const
    {
        return reinterpret_cast<Fn>(resolve(symbol));
    }

    const QString& path() const { return m_path; }

    ~DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

private:
    friend struct DynamicLibraryFactory;
    DynamicLibrary(QString path, void* handle) : m_path(std::move(path)), m_handle(handle) { }

    QString m_path;
    void* m_handle = nullptr;
};
