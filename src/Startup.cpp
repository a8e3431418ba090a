#include "Startup.h"

#include "CalibratableParamsWindow.h"
#include "DTCMonitor.h"
#include "TarvikControllerFlashing.h"
#include "TarvikDIDHistogram.h"
#include "TarvikJ1939Generator.h"
#include "TarvikUserAuthentication.h"
#include "core/Backend.h"
#include "dtc/DTCFunctions.h"
#include "shell/ToolWindows.h"
#include "tools/LoginWindowFactory.h"
#include "uds/FlashingSequence.h"
#include "uds/SecurityAccessLogin.h"

#include <exception>

namespace Startup {

bool loadWindowModules(QString* error)
{
    try {
        backend();
        // The diagnostic monitor's text tables and its DM22 reply router.
        loadDTCMonitorModule();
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
    registerToolWindow(ToolWindow::J1939Generator, [] { return new TarvikJ1939Generator; });
    registerToolWindow(ToolWindow::Histogram, [] { return new TarvikDIDHistogram; });
    registerToolWindow(ToolWindow::CalibratableParameters, [] { return new CalibratableParamsWindow; });
    registerToolWindow(ToolWindow::ControllerFlashing, [] { return new TarvikControllerFlashing; });
    // The landing tile, the View menu and the dashboards' button.
    DTCMonitor::installWindowFactories();
}

} // namespace Startup
