#include "Startup.h"

#include "CANClient.h"
#include "ConnectionHandler.h"
#include "DM1MessageParser.h"
#include "DTCFunctions.h"
#include "DTCMonitor.h"

#include <exception>

namespace Startup {

bool loadWindowModules(QString* error)
{
    try {
        DM1MessageParser::metadata();
        TarvikClient();
        // The diagnostic monitor's text tables and its DM22 reply router,
        // then its window builders.
        loadDTCMonitorModule();
        DTCMonitor::installWindowFactories();
        // The other tools' own signal objects are built here once those
        // tools are part of the program.
        GeneratorClient();
        ConnectionManager();
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromLocal8Bit(e.what());
        return false;
    } catch (...) {
        if (error)
            *error = QStringLiteral("unknown failure");
        return false;
    }
}

} // namespace Startup
