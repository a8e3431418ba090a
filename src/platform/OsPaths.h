#pragma once

// Where the operating system keeps things: the running executable, the
// user's profile and the fixed fault-log folder. Windows-specific rules sit
// behind _WIN32; elsewhere the same names map to the user's home.

#include <QString>

namespace OsPaths {

// Absolute path of the running executable; empty if it cannot be found.
QString executablePath();

// Folder of the running executable; empty if it cannot be found.
QString executableDir();

// The user's profile folder: USERPROFILE, else HOMEDRIVE + HOMEPATH on
// Windows; HOME elsewhere. Empty when none is set.
QString userProfileFolder();

// The root of the system drive: "C:\" on Windows, "/" elsewhere.
QString driveRoot();

// The fixed folder for fault logs, traces and RS-232 logs:
// "C:/TarvikFaultLogs" on Windows, "TarvikFaultLogs" in the home folder
// elsewhere. Never created here.
QString faultLogsFolder();

} // namespace OsPaths
