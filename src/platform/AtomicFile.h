#pragma once

// Writes a whole file atomically: the old file stays as it was unless every
// byte of the new one reached the disk. Every write and the flush are checked
// before the commit, since QSaveFile::commit() in Qt 5.15 can report success
// after a buffered write failed (a full disk, a file-size limit) and would
// then replace a good file with a short one.

#include <QByteArray>
#include <QString>

namespace AtomicFile {

// Returns false with the reason in `error` (when given); the old file, if
// any, is then untouched and no temporary file is left behind.
bool write(const QString& path, const QByteArray& bytes, QString* error = nullptr);

} // namespace AtomicFile
