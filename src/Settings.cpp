#include "Settings.h"

#include "adapters/AdapterFactory.h"
#include "connection/StatusBarMessages.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "core/UDSConfigSettings.h"

#include <exception>

namespace Settings {

bool load(QString* error)
{
    try {
        PARENT_PATH();
        AdapterFactory::kvaserDriverInstalled();
        GlobalSignals();
        StatusBarMessages();
        StatusBarMessages_nonRP1210();
        DOCUMENTS_PATH();
        const UDSConfigSettings& settings = uds_config();
        if (settings.constructionFailed()) {
            if (error)
                *error = settings.constructionError();
            return false;
        }
        GlobalVariables();
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace Settings
