#include "Settings.h"

#include "AdapterFactory.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "ProgramPaths.h"
#include "StatusBarMessages.h"
#include "UDSConfigSettings.h"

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
