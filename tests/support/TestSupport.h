#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until `done` returns true or `timeoutMs` passes.
// Returns whether `done` became true.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Reads a whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Writes bytes to a file, creating its folder; returns false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);

} // namespace testsupport
