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

// A live value older than this (seconds) counts as timed out.
inline constexpr double GAUGE_TIMEOUT = 10.0;

// Folders under PARENT_PATH: the TOML data tables, the images, the icons.
QString TOML_DIR();
QString IMG_DIR();
QString ICON_DIR();

// Image and icon files, each as its full path.
QString EFAN_ICON();
QString BTMS_ICON();
QString J1939_GENERATOR_ICON();
QString CALIBRATABLE_PARAMS_ICON();
QString HISTOGRAM_ICON();
QString DTC_MONITOR_ICON();
QString ADAPTER_CONNECTION_ICON();
QString CAN_DUMP_ICON();
QString CONTROLLER_FLASHING_ICON();
QString CF_FILE_UPLOAD_ICON();
QString CF_FILE_UPLOAD_PASS_ICON();
QString CF_FILE_UPLOAD_FAIL_ICON();
QString CF_FILE_UPLOAD_IN_PROG_ICON();
QString CF_FLASHING_ICON();
QString CF_FLASHING_PASS_ICON();
QString CF_FLASHING_FAIL_ICON();
QString CF_FLASHING_IN_PROG_ICON();
QString CF_ECU_RESET_ICON();
QString CF_ECU_RESET_PASS_ICON();
QString CF_ECU_RESET_FAIL_ICON();
QString CF_ECU_RESET_IN_PROG_ICON();
QString BTMS_IMG_ICON();
QString SHOW_PASSWORD_ICON();
QString HIDE_PASSWORD_ICON();
QString SPLASH_LOGO();
QString TARVIK_LOGO();
QString STEPPER_ICON();
