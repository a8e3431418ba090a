#include "KvaserDriverCheck.h"

#include "Log.h"
#include "Registry.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <exception>

namespace KvaserDriverCheck {

namespace {

bool fileIn(const QString& folder, const QString& name)
{
    return QFileInfo(QDir(folder).filePath(name)).isFile();
}

} // namespace

Inputs Inputs::system()
{
    Inputs in;
    in.kvdllpath = qEnvironmentVariable("KVDLLPATH");
    in.registryDefault = &Registry::localMachineDefaultValue;
    in.systemRoot = KvaserDriverCheck::systemRoot();
    return in;
}

QString libraryName()
{
#ifdef _WIN32
    return QStringLiteral("canlib32.dll");
#else
    return QStringLiteral("libcanlib.so");
#endif
}

QString systemRoot()
{
#ifdef _WIN32
    return QStringLiteral("C:/");
#else
    return QDir::homePath();
#endif
}

QString canlibFolder(const Inputs& in)
{
    if (!in.kvdllpath.isEmpty())
        return in.kvdllpath;
    if (!in.windowsLayout)
        return in.systemLibraryFolder;

    const QString key = in.is64BitProcess ? QStringLiteral("SOFTWARE\\Wow6432Node\\KVASER AB\\CanlibSDK")
                                          : QStringLiteral("SOFTWARE\\KVASER AB\\CanlibSDK");
    QString error;
    const std::optional<QString> base = in.registryDefault ? in.registryDefault(key, &error) : std::nullopt;
    if (base) {
        const QString folder
            = QDir(*base).filePath(in.is64BitProcess ? QStringLiteral("bin_x64") : QStringLiteral("Bin"));
        const QString resolved = QFileInfo(folder).canonicalFilePath();
        return resolved.isEmpty() ? folder : resolved;
    }
    if (error.isEmpty())
        error = QStringLiteral("no registry reader");
    Log::error(QStringLiteral("when getting CANlib path: %1").arg(error));
    return QDir(in.systemRoot).filePath(QStringLiteral("Program Files (x86)/Kvaser/Canlib/Bin"));
}

bool driverInstalled(const Inputs& in, QString* folder)
{
    try {
        const QString name = libraryName();
        const QDir root(in.systemRoot);
        const QString canlib = canlibFolder(in);
        if (folder)
            *folder = canlib;
        if (!in.windowsLayout) {
            const bool found = fileIn(canlib, name);
            Log::info(QStringLiteral("Kvaser CANlib: %1 %2 in %3 (%4)")
                          .arg(name, found ? QStringLiteral("found") : QStringLiteral("not found"),
                              QDir::toNativeSeparators(canlib),
                              in.kvdllpath.isEmpty()
                                  ? QStringLiteral("the system library folder; KVDLLPATH is not set")
                                  : QStringLiteral("from KVDLLPATH")));
            return found;
        }
        return fileIn(canlib, name)
            && fileIn(root.filePath(QStringLiteral("Program Files/Kvaser/Drivers")), name)
            && fileIn(root.filePath(QStringLiteral("Program Files/Kvaser/Drivers/32")), name);
    } catch (const std::exception& e) {
        Log::error(
            QStringLiteral("When checking Kvaser driver and CANlib: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

} // namespace KvaserDriverCheck

namespace {

// Worked out once; the folder never changes after, the flag only to false.
struct KvaserState {
    KvaserState()
    {
        installed = KvaserDriverCheck::driverInstalled(KvaserDriverCheck::Inputs::system(), &folder);
    }
    QString folder;
    std::atomic<bool> installed { false };
};

KvaserState& kvaserState()
{
    static KvaserState state;
    return state;
}

} // namespace

bool is_KVASER_DRIVER_INSTALLED()
{
    return kvaserState().installed.load();
}

QString KVASER_CANLIB_FOLDER()
{
    return kvaserState().folder;
}

void markKvaserDriverNotLoadable(const QString& reason)
{
    Log::error(
        QStringLiteral("Kvaser CANlib cannot be loaded, running without the Kvaser driver: %1").arg(reason));
    kvaserState().installed.store(false);
}
