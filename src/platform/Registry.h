#pragma once

// Reading the Windows registry. Elsewhere there is no registry: every read
// fails with a reason.

#include <QString>

#include <optional>

namespace Registry {

// The default value (a text) of the key `subkey` under HKEY_LOCAL_MACHINE.
// Empty with the reason in `error` when the key or value cannot be read.
std::optional<QString> localMachineDefaultValue(const QString& subkey, QString* error);

} // namespace Registry
