#include "ProgramPaths.h"

#include "Log.h"
#include "OsPaths.h"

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
