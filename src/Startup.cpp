#include "Startup.h"

#include "CANClient.h"
#include "ConnectionHandler.h"
#include "DM1MessageParser.h"
#include "FlashingSequence.h"
#include "LoginWindowFactory.h"
#include "DTCFunctions.h"
#include "DTCMonitor.h"
#include "PageSelection.h"
#include "SecurityAccessLogin.h"
#include "TarvikControllerFlashing.h"
#include "TarvikDIDHistogram.h"
#include "TarvikJ1939Generator.h"
#include "TarvikUserAuthentication.h"

#include <exception>

namespace Startup {

bool loadWindowModules(QString* error)
{
    try {
        DM1MessageParser::metadata();
        TarvikClient();
        // The diagnostic monitor's text tables and its DM22 reply router.
        // The other tools' own signal objects are built here once those
        // tools are part of the program.
        loadDTCMonitorModule();
        GeneratorClient();
        ConnectionManager();
        installToolWindows();
        // The login's outcome signals, and the login window the menus open.
        AnthSignals();
        AllSignal();
        setLoginWindowFactory([] { return new TarvikUserAuthentication(); });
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

void installToolWindows()
{
    PageSelection::setToolWindowFactory(PageSelection::Tool::J1939Generator, [] { return new TarvikJ1939Generator; });
    PageSelection::setToolWindowFactory(PageSelection::Tool::Histogram, [] { return new TarvikDIDHistogram; });
    PageSelection::setToolWindowFactory(
        PageSelection::Tool::ControllerFlashing, [] { return new TarvikControllerFlashing; });
    // The landing tile, the View menu and the dashboards' button.
    DTCMonitor::installWindowFactories();
}

} // namespace Startup
