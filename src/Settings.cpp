#include "Settings.h"

#include "ProgramPaths.h"
#include "UDSConfigSettings.h"

#include <exception>

namespace Settings {

bool load(QString* error)
{
    try {
        PARENT_PATH();
        DOCUMENTS_PATH();
        const UDSConfigSettings& settings = uds_config();
        if (settings.constructionFailed()) {
            if (error)
                *error = settings.constructionError();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace Settings
