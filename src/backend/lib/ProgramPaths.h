#pragma once

// Program constants and folders.

#include <QString>

// Program version, kept in the settings file and shown in window titles.
inline const QString version = QStringLiteral("2.8.1");
// Program name; window titles are the name, a blank and the version.
inline const QString appname = QStringLiteral("Tarvik Kestrion\u00AE Diagnostic Toolkit");

// The program folder: the folder of the running executable. It holds the
// settings file and decides the log folder. Empty (with an ERROR line) when
// the executable's location cannot be found.
const QString& PARENT_PATH();

// The user's Documents folder: the profile folder followed by "/Documents",
// or the drive root when the profile folder is unknown.
const QString& DOCUMENTS_PATH();
QString documentsPathFor(const QString& profileFolder);
