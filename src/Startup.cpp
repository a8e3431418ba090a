#include "Startup.h"

#include "Backend.h"
#include "TarvikJ1939Generator.h"
#include "ToolWindows.h"

#include <exception>

namespace Startup {

bool loadWindowModules(QString* error)
{
    try {
        backend();
        installToolWindows();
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
}

} // namespace Startup
