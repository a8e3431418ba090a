#pragma once

// Whether the Kvaser CANlib library and the Kvaser driver are installed.
//
// The CANlib folder is the environment variable KVDLLPATH when it is set and
// not empty; otherwise the registry names it (Windows only: the default value
// of HKEY_LOCAL_MACHINE "SOFTWARE\KVASER AB\CanlibSDK", under Wow6432Node for
// a 64-bit process, plus "Bin" or "bin_x64"); when that cannot be read the
// fixed folder "Program Files (x86)/Kvaser/Canlib/Bin" under the system root.
// The driver is installed when the library is in that folder and in both
// driver folders, "Program Files/Kvaser/Drivers" and
// "Program Files/Kvaser/Drivers/32" under the system root.
//
// The system root is the drive root "C:/" on Windows; elsewhere the user's
// home folder (the rule for paths at a drive root). The library is
// "canlib32.dll" on Windows and "libcanlib.so" elsewhere; the adapter layer
// loads it from `canlibFolder`.
//
// A library that is found but cannot be loaded also counts as not installed:
// the adapter layer reports it through `markKvaserDriverNotLoadable`.

#include <QString>

#include <functional>
#include <optional>

namespace KvaserDriverCheck {

// What the check looks at; `system()` gives the real one, tests their own.
struct Inputs {
    QString kvdllpath; // value of KVDLLPATH, empty when not set
    // Default value of a key under HKEY_LOCAL_MACHINE, or empty with a reason.
    std::function<std::optional<QString>(const QString& subkey, QString* error)> registryDefault;
    QString systemRoot; // root of the fixed folders
    bool is64BitProcess = sizeof(void*) == 8;
    // Windows: the CANlib folder from KVDLLPATH, else the registry; the
    // driver in its two folders under the system root. Elsewhere there is
    // no registry and no driver folder: CANlib from KVDLLPATH, else the
    // system's library folder, and the library itself is the driver check.
#ifdef _WIN32
    bool windowsLayout = true;
#else
    bool windowsLayout = false;
#endif
    QString systemLibraryFolder = QStringLiteral("/usr/lib");

    static Inputs system();
};

// "canlib32.dll" on Windows, "libcanlib.so" elsewhere.
QString libraryName();
// The system root of the fixed folders: "C:/" on Windows, the home folder elsewhere.
QString systemRoot();

// The CANlib folder. Logs ERROR "when getting CANlib path: {e}" when the
// registry read fails and the fixed folder is used.
QString canlibFolder(const Inputs& in);

// The check itself; `folder` receives the CANlib folder it looked in. Any
// other failure logs ERROR "When checking Kvaser driver and CANlib: {e}" and
// gives false.
bool driverInstalled(const Inputs& in, QString* folder = nullptr);

} // namespace KvaserDriverCheck

// The flag, worked out once from the real environment on first use (the
// start-up calls it before the shared objects are built).
bool is_KVASER_DRIVER_INSTALLED();
// The CANlib folder the check used (for the adapter layer to load from).
QString KVASER_CANLIB_FOLDER();
// The adapter layer could not load the library: logs the reason, and the
// flag is false from now on.
void markKvaserDriverNotLoadable(const QString& reason);
