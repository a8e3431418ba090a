#include "Registry.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <string>
#endif

namespace Registry {

std::optional<QString> localMachineDefaultValue(const QString& subkey, QString* error)
{
#ifdef _WIN32
    // A REG_EXPAND_SZ value is expanded and read as REG_SZ.
    const std::wstring key = subkey.toStdWString();
    DWORD bytes = 0;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ,
                              nullptr, nullptr, &bytes);
    if (rc == ERROR_SUCCESS && bytes > 0) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ,
                          nullptr, value.data(), &bytes);
        if (rc == ERROR_SUCCESS) {
            value.resize(wcsnlen(value.c_str(), value.size()));
            return QString::fromStdWString(value);
        }
    }
    if (error)
        *error = QStringLiteral("[WinError %1] registry key HKEY_LOCAL_MACHINE\\%2 not readable")
                     .arg(int(rc))
                     .arg(subkey);
    return std::nullopt;
#else
    if (error)
        *error = QStringLiteral("no registry on this system (key HKEY_LOCAL_MACHINE\\%1)").arg(subkey);
    return std::nullopt;
#endif
}

} // namespace Registry
