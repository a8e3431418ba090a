#include "Settings.h"

#include "ProgramPaths.h"

#include <exception>

namespace Settings {

bool load(QString* error)
{
    try {
        PARENT_PATH();
        DOCUMENTS_PATH();
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace Settings
