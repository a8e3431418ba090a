#pragma once

// The settings module: builds the program-wide shared objects in their fixed
// order before any window exists.

#include <QString>

namespace Settings {

// Builds, in order: the program paths, the signal hub, the status-text
// builders, the settings store and the shared state. Returns false with the
// reason in `error` when one of them cannot be built.
bool load(QString* error);

} // namespace Settings
