#include "core/ProgramPaths.h"

#include "Log.h"
#include "OsPaths.h"

#include <QDir>

const QString& PARENT_PATH()
{
    static const QString path = [] {
        const QString dir = OsPaths::executableDir();
        if (dir.isEmpty())
            Log::error(QStringLiteral("Error at getting PARENT_PATH"));
        return dir;
    }();
    return path;
}

QString documentsPathFor(const QString& profileFolder)
{
    if (profileFolder.isEmpty())
        return OsPaths::driveRoot();
    return profileFolder + QStringLiteral("/Documents");
}

const QString& DOCUMENTS_PATH()
{
    static const QString path = documentsPathFor(OsPaths::userProfileFolder());
    return path;
}

QString TOML_DIR()
{
    return QDir(PARENT_PATH()).filePath(QStringLiteral("data"));
}

QString IMG_DIR()
{
    return QDir(PARENT_PATH()).filePath(QStringLiteral("img"));
}

QString ICON_DIR()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("icons"));
}

QString EFAN_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("EFan.svg"));
}
QString BTMS_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("BTMS.svg"));
}
QString J1939_GENERATOR_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("J1939_Generator.svg"));
}
QString CALIBRATABLE_PARAMS_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("Calibratable_Parameter.svg"));
}
QString HISTOGRAM_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("Histogram.svg"));
}
QString DTC_MONITOR_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("DTC_Monitor.svg"));
}
QString ADAPTER_CONNECTION_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("RP1210_Adapter_Connection.svg"));
}
QString CAN_DUMP_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CAN_Dump.svg"));
}
QString CONTROLLER_FLASHING_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("Controller_Flashing.svg"));
}
QString CF_FILE_UPLOAD_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_File_Upload.svg"));
}
QString CF_FILE_UPLOAD_PASS_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_File_Upload_Pass.svg"));
}
QString CF_FILE_UPLOAD_FAIL_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_File_Upload_Fail.svg"));
}
QString CF_FILE_UPLOAD_IN_PROG_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_File_Upload_Progress.svg"));
}
QString CF_FLASHING_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_Flashing.svg"));
}
QString CF_FLASHING_PASS_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_Flashing_Pass.svg"));
}
QString CF_FLASHING_FAIL_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_Flashing_Fail.svg"));
}
QString CF_FLASHING_IN_PROG_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_Flashing_Progress.svg"));
}
QString CF_ECU_RESET_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_ECU_Reset.svg"));
}
QString CF_ECU_RESET_PASS_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_ECU_Reset_Pass.svg"));
}
QString CF_ECU_RESET_FAIL_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_ECU_Reset_Fail.svg"));
}
QString CF_ECU_RESET_IN_PROG_ICON()
{
    return QDir(ICON_DIR()).filePath(QStringLiteral("CF_ECU_Reset_Progress.svg"));
}
QString BTMS_IMG_ICON()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("BTMS.svg"));
}
QString SHOW_PASSWORD_ICON()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("eye.svg"));
}
QString HIDE_PASSWORD_ICON()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("eye-slash.svg"));
}
QString SPLASH_LOGO()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("Tarvik_logo_2023.jpg"));
}
QString TARVIK_LOGO()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("logo.svg"));
}
QString STEPPER_ICON()
{
    return QDir(IMG_DIR()).filePath(QStringLiteral("stepper.svg"));
}
