// The Kvaser driver check over temporary folders: the CANlib folder from
// KVDLLPATH, the registry or the fixed fall-back, and the driver folders.

#include "KvaserDriverCheck.h"
#include "Log.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

enum Place { CanlibFolder = 1, Drivers = 2, Drivers32 = 4 };

struct Fixture {
    QTemporaryDir dir;
    QString root() const { return dir.filePath("root"); }
    QString canlib() const { return dir.filePath("canlib"); }
    void put(const QString& folder) const
    {
        ASSERT_TRUE(testsupport::writeFile(QDir(folder).filePath(KvaserDriverCheck::libraryName()), "lib"));
    }
    void putDrivers(int places) const
    {
        if (places & Drivers)
            put(QDir(root()).filePath("Program Files/Kvaser/Drivers"));
        if (places & Drivers32)
            put(QDir(root()).filePath("Program Files/Kvaser/Drivers/32"));
    }
};

KvaserDriverCheck::Inputs noRegistry(const QString& root, const QString& kvdllpath)
{
    KvaserDriverCheck::Inputs in;
    in.windowsLayout = true; // the Windows rules, on any system
    in.kvdllpath = kvdllpath;
    in.systemRoot = root;
    in.registryDefault = [](const QString&, QString* error) -> std::optional<QString> {
        *error = QStringLiteral("key not found");
        return std::nullopt;
    };
    return in;
}

} // namespace

TEST(KvaserDriverCheck, FromKvdllpath)
{
    struct Case {
        int places;
        bool installed;
    };
    const Case cases[] = {
        { CanlibFolder | Drivers | Drivers32, true },
        { CanlibFolder, false },
        { CanlibFolder | Drivers, false },
        { CanlibFolder | Drivers32, false },
        { Drivers | Drivers32, false },
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.places & CanlibFolder)
            f.put(f.canlib());
        f.putDrivers(c.places);
        QString folder;
        EXPECT_EQ(KvaserDriverCheck::driverInstalled(noRegistry(f.root(), f.canlib()), &folder), c.installed)
            << "places " << c.places;
        EXPECT_EQ(folder, f.canlib());
    }
}

TEST(KvaserDriverCheck, FromRegistryPerProcessWidth)
{
    struct Case {
        bool is64;
        QString key;
        QString sub;
    };
    const Case cases[] = {
        { true, "SOFTWARE\\Wow6432Node\\KVASER AB\\CanlibSDK", "bin_x64" },
        { false, "SOFTWARE\\KVASER AB\\CanlibSDK", "Bin" },
    };
    for (const Case& c : cases) {
        Fixture f;
        const QString base = f.dir.filePath("sdk");
        f.put(QDir(base).filePath(c.sub));
        f.putDrivers(Drivers | Drivers32);
        KvaserDriverCheck::Inputs in = noRegistry(f.root(), QString());
        in.is64BitProcess = c.is64;
        QString askedKey;
        in.registryDefault = [&](const QString& key, QString*) -> std::optional<QString> {
            askedKey = key;
            return base;
        };
        QString folder;
        EXPECT_TRUE(KvaserDriverCheck::driverInstalled(in, &folder)) << c.sub.toStdString();
        EXPECT_EQ(askedKey, c.key);
        EXPECT_EQ(folder, QDir(QDir(base).filePath(c.sub)).canonicalPath());
    }
}

TEST(KvaserDriverCheck, RegistryFailureLogsAndUsesFixedFolder)
{
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath("test.log");
    ASSERT_TRUE(Log::openFile(logPath));
    for (bool libraryThere : { true, false }) {
        Fixture f;
        if (libraryThere)
            f.put(QDir(f.root()).filePath("Program Files (x86)/Kvaser/Canlib/Bin"));
        f.putDrivers(Drivers | Drivers32);
        EXPECT_EQ(KvaserDriverCheck::driverInstalled(noRegistry(f.root(), QString())), libraryThere);
    }
    Log::closeFile();
    const QString log = QString::fromUtf8(testsupport::readFile(logPath));
    EXPECT_EQ(log.count(QStringLiteral("ERROR (KvaserDriverCheck.cpp:")), 2);
    EXPECT_EQ(log.count(QStringLiteral("when getting CANlib path: key not found")), 2);
}

TEST(KvaserDriverCheck, RealEnvironmentCanBeMadeTrueWithTemporaryFolders)
{
#ifdef _WIN32
    GTEST_SKIP() << "the driver folders are at the drive root";
#else
    // Off Windows the library in KVDLLPATH is the whole check, as the
    // README says; no Windows-style folder is needed.
    Fixture f;
    const QByteArray oldPath = qgetenv("KVDLLPATH");
    qputenv("KVDLLPATH", f.canlib().toLocal8Bit());
    const bool withoutLibrary = KvaserDriverCheck::driverInstalled(KvaserDriverCheck::Inputs::system());
    f.put(f.canlib());
    QString folder;
    const bool withLibrary = KvaserDriverCheck::driverInstalled(KvaserDriverCheck::Inputs::system(), &folder);
    if (oldPath.isNull())
        qunsetenv("KVDLLPATH");
    else
        qputenv("KVDLLPATH", oldPath);
    EXPECT_FALSE(withoutLibrary);
    EXPECT_TRUE(withLibrary);
    EXPECT_EQ(folder, f.canlib());
#endif
}

// Off Windows: no registry is asked and nothing is an ERROR; the check says
// at INFO which library it looked for and where.
TEST(KvaserDriverCheck, LinuxRulesLogWhatWasLookedForAtInfo)
{
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath("test.log");
    ASSERT_TRUE(Log::openFile(logPath));
    Fixture f;
    KvaserDriverCheck::Inputs in;
    in.windowsLayout = false;
    in.systemLibraryFolder = f.dir.filePath("usr-lib");
    bool askedRegistry = false;
    in.registryDefault = [&](const QString&, QString*) -> std::optional<QString> {
        askedRegistry = true;
        return std::nullopt;
    };
    QString folder;
    EXPECT_FALSE(KvaserDriverCheck::driverInstalled(in, &folder));
    EXPECT_EQ(folder, in.systemLibraryFolder);
    f.put(in.systemLibraryFolder);
    EXPECT_TRUE(KvaserDriverCheck::driverInstalled(in));
    in.kvdllpath = f.canlib();
    EXPECT_FALSE(KvaserDriverCheck::driverInstalled(in, &folder)) << "KVDLLPATH is the user's choice";
    EXPECT_EQ(folder, f.canlib());
    Log::closeFile();
    EXPECT_FALSE(askedRegistry);
    const QString log = QString::fromUtf8(testsupport::readFile(logPath));
    EXPECT_FALSE(log.contains(QStringLiteral(" ERROR "))) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(" INFO (KvaserDriverCheck.cpp:")), 3);
    const QString notFound = KvaserDriverCheck::libraryName() + QStringLiteral(" not found in ");
    EXPECT_TRUE(log.contains(notFound + QDir::toNativeSeparators(in.systemLibraryFolder)
        + QStringLiteral(" (the system library folder; KVDLLPATH is not set)")))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains(notFound + QDir::toNativeSeparators(f.canlib()) + QStringLiteral(" (from KVDLLPATH)")));
}
