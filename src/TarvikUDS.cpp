// Program entry: log file first, then the shared objects, then the Qt
// application and its event loop.

#include "Application.h"
#include "Log.h"
#include "Logging.h"
#include "Settings.h"

int main(int argc, char** argv)
{
    create_logging_file();
    Log::info(QString(34, QLatin1Char('-')) + QStringLiteral(" Software started ") + QString(34, QLatin1Char('-')));

    QString error;
    if (!Settings::load(&error)) {
        Log::error(error);
        return 0;
    }

    Application app(argc, argv);
    Log::info(QStringLiteral("Start-up complete"));
    return 0;
}
