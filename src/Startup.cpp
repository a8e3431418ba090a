#include "Startup.h"

#include "Backend.h"

#include <exception>

namespace Startup {

bool loadWindowModules(QString* error)
{
    try {
        backend();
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
