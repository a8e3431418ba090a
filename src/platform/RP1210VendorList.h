#pragma once

// The installed RP1210C adapter drivers, as their INI files describe them.
//
// RP121032.INI lists the drivers: "[RP1210Support] APIImplementations=" is a
// comma-separated list of API names. Each API name NAME has its own INI file
// NAME.INI beside RP121032.INI: "[VendorInformation]" (Name, Devices,
// Protocols, TimestampWeight, Version, ...), "[DeviceInformationN]" for
// each device (DeviceID, DeviceName, DeviceDescription, DeviceParams,
// MultiJ1939Channels) and "[ProtocolInformationN]" for each protocol
// (ProtocolString, ProtocolDescription, ProtocolSpeed, ProtocolParams,
// Devices). File names are matched without regard to case.
//
// Folders. On Windows the INI files are in the Windows folder and the
// driver library NAME.DLL in the system folder, as the standard places
// them. Elsewhere both are in one folder: $TARVIK_RP1210_DIR when set, else
// /etc/rp1210; there the library of NAME is the file "libNAME.so" (NAME
// spelled exactly as listed).
//
// A driver library is only ever loaded by plain file name from that folder:
// an API name holding a path separator, a drive colon, ".." or a control
// character is refused and its vendor marked not valid.

#include <QList>
#include <QString>
#include <QStringList>

namespace RP1210 {

struct Device {
    int id = -1;         // DeviceID, the number passed to ClientConnect
    QString name;        // DeviceName
    QString description; // DeviceDescription
    QString params;      // DeviceParams
    int j1939Channels = 1; // MultiJ1939Channels; 1 when not given
};

struct Protocol {
    QString string;      // ProtocolString, such as "J1939"
    QString description; // ProtocolDescription
    QStringList speeds;  // ProtocolSpeed, split at commas
    QString params;      // ProtocolParams
    QList<int> deviceIds; // Devices, the DeviceID values that carry it
};

struct Vendor {
    QString apiName;     // as RP121032.INI lists it
    bool valid = false;  // the INI file was read and holds vendor information
    QString problem;     // why it is not valid
    QString iniPath;     // the vendor INI file found
    QString libraryPath; // the driver library the name maps to; empty when refused
    QString name;        // [VendorInformation] Name
    QString version;     // [VendorInformation] Version
    int timestampWeight = 1; // microseconds per time-stamp unit
    QList<Device> devices;
    QList<Protocol> protocols;
    QStringList j1939Speeds;  // speeds of the J1939 protocol entry
    QList<int> j1939DeviceIds; // devices of the J1939 protocol entry
};

struct VendorList {
    bool listFound = false; // RP121032.INI was found and read
    QString listPath;
    QString error;          // why the list could not be read
    QList<Vendor> vendors;
};

// The folder of the INI files and the folder of the driver libraries.
QString iniFolder();
QString libraryFolder();

// A name that can stand for a file in one folder and nothing else.
bool isPlainLibraryName(const QString& apiName);
// "NAME.dll" on Windows, "libNAME.so" elsewhere.
QString libraryFileName(const QString& apiName);

// A file of `folder` whose name equals `fileName` without regard to case;
// empty when there is none.
QString findFileCaseInsensitive(const QString& folder, const QString& fileName);

// Reads RP121032.INI and every vendor INI it names.
VendorList readVendorList(const QString& iniFolder = RP1210::iniFolder(),
                          const QString& libraryFolder = RP1210::libraryFolder());

} // namespace RP1210
