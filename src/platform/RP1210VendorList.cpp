#include "RP1210VendorList.h"

#include "VendorIniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#ifdef _WIN32
#include <windows.h>
#endif

namespace RP1210 {

namespace {

constexpr const char* kListFile = "RP121032.INI";

QList<int> parseIntList(const QString& text)
{
    QList<int> out;
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        if (ok)
            out << n;
    }
    return out;
}

QStringList parseTextList(const QString& text)
{
    QStringList out;
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Sections named "<prefix><n>" in file order when `numbers` is empty,
// else those numbers in the order given.
QStringList numberedSections(const VendorIniFile& ini, const QString& prefix, const QList<int>& numbers)
{
    QStringList names;
    if (!numbers.isEmpty()) {
        for (int n : numbers) {
            const QString name = prefix + QString::number(n);
            if (ini.hasSection(name))
                names << name;
        }
        return names;
    }
    for (const QString& s : ini.sections()) {
        if (s.startsWith(prefix, Qt::CaseInsensitive)) {
            bool ok = false;
            s.mid(prefix.size()).toInt(&ok);
            if (ok)
                names << s;
        }
    }
    return names;
}

void readVendorFile(Vendor& v, const QString& iniFolder)
{
    v.iniPath = findFileCaseInsensitive(iniFolder, v.apiName + QStringLiteral(".INI"));
    if (v.iniPath.isEmpty()) {
        v.problem = QStringLiteral("no file %1.INI in %2").arg(v.apiName, QDir::toNativeSeparators(iniFolder));
        return;
    }
    QString error;
    const auto ini = VendorIniFile::read(v.iniPath, &error);
    if (!ini) {
        v.problem = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(v.iniPath), error);
        return;
    }
    const QString vi = QStringLiteral("VendorInformation");
    if (!ini->hasSection(vi)) {
        v.problem = QStringLiteral("%1 holds no [VendorInformation]").arg(QDir::toNativeSeparators(v.iniPath));
        return;
    }
    v.name = ini->value(vi, QStringLiteral("Name"), QString());
    v.version = ini->value(vi, QStringLiteral("Version"), QString());
    bool ok = false;
    const int weight = ini->value(vi, QStringLiteral("TimestampWeight"), QString()).toInt(&ok);
    v.timestampWeight = ok && weight > 0 ? weight : 1;

    const QList<int> deviceNumbers = parseIntList(ini->value(vi, QStringLiteral("Devices"), QString()));
    for (const QString& section : numberedSections(*ini, QStringLiteral("DeviceInformation"), deviceNumbers)) {
        Device d;
        d.id = ini->value(section, QStringLiteral("DeviceID"), QStringLiteral("-1")).toInt(&ok);
        if (!ok)
            d.id = -1;
        d.name = ini->value(section, QStringLiteral("DeviceName"), QString());
        d.description = ini->value(section, QStringLiteral("DeviceDescription"), QString());
        d.params = ini->value(section, QStringLiteral("DeviceParams"), QString());
        const int channels = ini->value(section, QStringLiteral("MultiJ1939Channels"), QString()).toInt(&ok);
        d.j1939Channels = ok && channels > 0 ? channels : 1;
        v.devices << d;
    }

    const QList<int> protocolNumbers = parseIntList(ini->value(vi, QStringLiteral("Protocols"), QString()));
    for (const QString& section : numberedSections(*ini, QStringLiteral("ProtocolInformation"), protocolNumbers)) {
        Protocol p;
        p.string = ini->value(section, QStringLiteral("ProtocolString"), QString());
        p.description = ini->value(section, QStringLiteral("ProtocolDescription"), QString());
        p.speeds = parseTextList(ini->value(section, QStringLiteral("ProtocolSpeed"), QString()));
        p.params = ini->value(section, QStringLiteral("ProtocolParams"), QString());
        p.deviceIds = parseIntList(ini->value(section, QStringLiteral("Devices"), QString()));
        if (p.string.compare(QStringLiteral("J1939"), Qt::CaseInsensitive) == 0 && v.j1939Speeds.isEmpty()) {
            v.j1939Speeds = p.speeds;
            v.j1939DeviceIds = p.deviceIds;
        }
        v.protocols << p;
    }
    v.valid = true;
}

} // namespace

QString iniFolder()
{
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return QStringLiteral("C:/Windows");
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(n)));
#else
    const QString dir = qEnvironmentVariable("TARVIK_RP1210_DIR");
    return dir.isEmpty() ? QStringLiteral("/etc/rp1210") : dir;
#endif
}

QString libraryFolder()
{
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return QStringLiteral("C:/Windows/System32");
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(n)));
#else
    return iniFolder();
#endif
}

bool isPlainLibraryName(const QString& apiName)
{
    if (apiName.isEmpty() || apiName.size() > 128 || apiName == QStringLiteral(".")
        || apiName.contains(QStringLiteral("..")))
        return false;
    for (const QChar c : apiName) {
        if (c == '/' || c == '\\' || c == ':' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString libraryFileName(const QString& apiName)
{
#ifdef _WIN32
    return apiName + QStringLiteral(".dll");
#else
    return QStringLiteral("lib") + apiName + QStringLiteral(".so");
#endif
}

QString findFileCaseInsensitive(const QString& folder, const QString& fileName)
{
    const QDir dir(folder);
    if (dir.exists(fileName))
        return dir.filePath(fileName);
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (entry.compare(fileName, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    }
    return QString();
}

VendorList readVendorList(const QString& iniFolder, const QString& libraryFolder)
{
    VendorList list;
    list.listPath = findFileCaseInsensitive(iniFolder, QString::fromLatin1(kListFile));
    if (list.listPath.isEmpty()) {
        list.error = QStringLiteral("no %1 in %2").arg(QString::fromLatin1(kListFile), QDir::toNativeSeparators(iniFolder));
        return list;
    }
    QString error;
    const auto ini = VendorIniFile::read(list.listPath, &error);
    if (!ini) {
        list.error = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(list.listPath), error);
        return list;
    }
    list.listFound = true;

    QSet<QString> seen;
    const QString names = ini->value(QStringLiteral("RP1210Support"), QStringLiteral("APIImplementations"), QString());
    for (const QString& apiName : parseTextList(names)) {
        if (seen.contains(apiName.toUpper()))
            continue;
        seen.insert(apiName.toUpper());
        Vendor v;
        v.apiName = apiName;
        if (!isPlainLibraryName(apiName)) {
            v.problem = QStringLiteral("API name \"%1\" is not a plain file name").arg(apiName);
            list.vendors << v;
            continue;
        }
        v.libraryPath = QDir(libraryFolder).filePath(libraryFileName(apiName));
        readVendorFile(v, iniFolder);
        list.vendors << v;
    }
    return list;
}

} // namespace RP1210
