// The folder a file dialog starts in: the saved folder when it exists, else
// its nearest existing ancestor, else the fallbacks; never a path whose
// missing last part would become the file name.

#include "shell/FileDialogFolder.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

struct FolderCase {
    const char* wanted;
    const char* expected;
};

TEST(FileDialogFolder, NearestExistingFolderOrTheFallbacks)
{
    const QSet<QString> folders { "/", "/home", "/home/u", "/home/u/Documents", "/data", "C:/", "C:/Users" };
    const auto isFolder = [&](const QString& p) { return folders.contains(p); };
    const QStringList fallbacks { "/home/u/Missing", "/home/u/Documents" };
    const FolderCase cases[] = {
        { "/home/u/Documents", "/home/u/Documents" }, // exists
        { "/home/u/Documents/", "/home/u/Documents" },
        { "/home/u/gone/Documents", "/home/u" }, // the nearest that exists
        { "/data/a/b/c", "/data" },
        { "/nowhere", "/" },
#ifdef _WIN32
        { "C:/Users/x/Documents", "C:/Users" },
        { "C:\\Users\\x", "C:/Users" },
        { "C:/nowhere", "C:/" },
#else
        { "C:/Users/x/Documents", "/home/u" }, // no path here: the fallbacks
#endif
        { "", "/home/u" }, // the first fallback climbs to its nearest folder
        { "relative/dir", "/home/u" },
    };
    for (const FolderCase& c : cases)
        EXPECT_EQ(FileDialogFolder::nearestExisting(QString::fromUtf8(c.wanted), fallbacks, isFolder),
            QString::fromUtf8(c.expected))
            << c.wanted;
    // Nothing exists at all: no folder, and the dialog picks its own.
    EXPECT_EQ(FileDialogFolder::nearestExisting("/a/b", {}, [](const QString&) { return false; }), QString());
}

} // namespace
