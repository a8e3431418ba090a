#pragma once

// Helpers of the adapter-window tests: the bench's fake drivers installed
// where the adapter layers look for them (or left out), RP1210 INI folders
// written on the spot, a private settings file and log file, and a recorder
// of the hub signals that ask the connection loop to connect.

#include "FakeDriverSupport.h"
#include "IniFile.h"
#include "Log.h"
#include "TestSupport.h"
#include "core/GlobalSignals.h"
#include "core/UDSConfigSettings.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace adaptertest {

// Which fake drivers a test program installs. Set before anything asks
// whether the Kvaser driver is there (the answer is kept for the process).
struct DriverChoice {
    bool rp1210 = true;
    bool kvaser = true;
    bool vector = true;
};

class InstalledDrivers {
public:
    explicit InstalledDrivers(const DriverChoice& choice)
    {
        rp1210Dir = root.filePath(QStringLiteral("rp1210"));
        QDir().mkpath(rp1210Dir);
        if (choice.rp1210) {
            for (const char* name : { "RP121032.INI", "TARVIKFAKE.INI" })
                QFile::copy(
                    QStringLiteral(TARVIK_FAKE_RP1210_DIR "/") + name, QDir(rp1210Dir).filePath(name));
            rp1210Library = QDir(rp1210Dir).filePath(QStringLiteral("libTARVIKFAKE.so"));
            QFile::copy(QStringLiteral(TARVIK_FAKE_RP1210_LIB), rp1210Library);
        }
        const QString home = root.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        if (choice.kvaser) {
            // The Kvaser driver counts as installed with the library in both driver folders.
            for (const char* sub : { "Program Files/Kvaser/Drivers", "Program Files/Kvaser/Drivers/32" }) {
                QDir().mkpath(QDir(home).filePath(sub));
                testsupport::writeFile(QDir(home).filePath(sub) + QStringLiteral("/libcanlib.so"), "driver");
            }
            qputenv("KVDLLPATH", QByteArray(TARVIK_FAKE_CANLIB_DIR));
            canlibLibrary = QStringLiteral(TARVIK_FAKE_CANLIB_DIR "/libcanlib.so");
        } else {
            qputenv("KVDLLPATH", root.filePath(QStringLiteral("no-canlib")).toLocal8Bit());
        }
        if (choice.vector) {
            qputenv("TARVIK_VXL_LIBRARY", QByteArray(TARVIK_FAKE_VXLAPI_LIB));
            vxlLibrary = QStringLiteral(TARVIK_FAKE_VXLAPI_LIB);
        } else {
            qunsetenv("TARVIK_VXL_LIBRARY");
        }
        qputenv("TARVIK_RP1210_DIR", rp1210Dir.toLocal8Bit());
        qputenv("HOME", home.toLocal8Bit());
        bus = std::make_unique<fakedrivers::PrivateBus>();
    }

    QTemporaryDir root;
    QString rp1210Dir;
    QString rp1210Library;
    QString canlibLibrary;
    QString vxlLibrary;
    std::unique_ptr<fakedrivers::PrivateBus> bus;
};

// An RP1210 INI folder of the test's own: RP121032.INI listing `apiNames`
// in order, and a vendor INI for each name that `inis` holds (written as
// given, bytes and all). With `library`, that file is the driver of every
// vendor.
class Rp1210Folder {
public:
    Rp1210Folder(const QStringList& apiNames, const QMap<QString, QByteArray>& inis,
        const QString& library = QString())
    {
        testsupport::writeFile(dir.filePath(QStringLiteral("RP121032.INI")),
            "[RP1210Support]\r\nAPIImplementations=" + apiNames.join(',').toLatin1() + "\r\n");
        for (auto it = inis.begin(); it != inis.end(); ++it) {
            testsupport::writeFile(dir.filePath(it.key() + QStringLiteral(".INI")), it.value());
            if (!library.isEmpty())
                QFile::copy(library, dir.filePath(QStringLiteral("lib") + it.key() + QStringLiteral(".so")));
        }
    }
    QString path() const { return dir.path(); }

    QTemporaryDir dir;
};

// A vendor INI: its name, its devices as (DeviceID, description,
// MultiJ1939Channels or empty for none) and its J1939 ProtocolSpeed (none:
// no ProtocolSpeed line; `j1939` false: no J1939 protocol at all).
struct DeviceSpec {
    QString id;
    QString description;
    QString channels;
};

inline QByteArray vendorIni(const QString& name, const QList<DeviceSpec>& devices,
    const std::optional<QString>& speeds, bool j1939 = true)
{
    QStringList deviceNumbers;
    for (int i = 0; i < devices.size(); ++i)
        deviceNumbers << QString::number(i + 1);
    QString text = QStringLiteral("[VendorInformation]\r\nName=%1\r\nDevices=%2\r\nProtocols=1\r\n\r\n")
                       .arg(name, deviceNumbers.join(','));
    for (int i = 0; i < devices.size(); ++i) {
        text += QStringLiteral(
            "[DeviceInformation%1]\r\nDeviceID=%2\r\nDeviceDescription=%3\r\nDeviceName=Dev %1\r\n")
                    .arg(i + 1)
                    .arg(devices[i].id, devices[i].description);
        if (!devices[i].channels.isEmpty())
            text += QStringLiteral("MultiJ1939Channels=%1\r\n").arg(devices[i].channels);
        text += QStringLiteral("\r\n");
    }
    text += QStringLiteral("[ProtocolInformation1]\r\nProtocolString=%1\r\nProtocolDescription=proto\r\n")
                .arg(j1939 ? QStringLiteral("J1939") : QStringLiteral("J1708"));
    if (speeds)
        text += QStringLiteral("ProtocolSpeed=%1\r\n").arg(*speeds);
    text += QStringLiteral("Devices=%1\r\n").arg(deviceNumbers.join(','));
    return text.toUtf8();
}

// A settings store and a log file of the test's own.
class PrivateSettings {
public:
    PrivateSettings()
    {
        QString error;
        Log::openFile(dir.filePath(QStringLiteral("test.log")), Log::kMaxBytes, Log::kBackups, &error);
        settings = std::make_unique<UDSConfigSettings>(dir.filePath(QStringLiteral("uds_config.ini")));
    }
    ~PrivateSettings() { Log::closeFile(); }

    std::optional<QString> fileValue(const QString& section, const QString& key) const
    {
        const IniReadResult r = IniDocument::readFile(settings->filePath());
        if (r.status != IniReadResult::Status::Ok)
            return std::nullopt;
        return r.document->value(section, key);
    }

    QByteArray fileBytes() const { return testsupport::readFile(settings->filePath()); }

    QStringList logLines(const QString& level) const
    {
        QStringList out;
        const QString text
            = QString::fromUtf8(testsupport::readFile(dir.filePath(QStringLiteral("test.log"))));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1Char(' ') + level + QLatin1Char(' ')))
                out << line;
        }
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<UDSConfigSettings> settings;
};

// Records StartConnect (group RP1210) and UserConnect, and runs `onUserConnect`
// while UserConnect is emitted.
class ConnectRequests : public QObject {
public:
    ConnectRequests()
    {
        connect(&GlobalSignals().RP1210, &RP1210SignalsContainer::StartConnect, this,
            [this] { names << QStringLiteral("StartConnect"); });
        connect(&GlobalSignals(), &GlobalSignalsContainer::UserConnect, this, [this] {
            names << QStringLiteral("UserConnect");
            if (onUserConnect)
                onUserConnect();
        });
    }
    QStringList names;
    std::function<void()> onUserConnect;
};

inline QStringList itemsOf(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

} // namespace adaptertest
