#pragma once

// The folder a file dialog starts in. A dialog given a folder that does not
// exist opens in its parent with the missing folder's name as the file name
// ("Documents" in the name field); these functions give it the nearest
// folder that exists instead, so the name field starts empty.

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace FileDialogFolder {

namespace detail {

// The path one level up; the path itself at a root ("/", "C:/").
inline QString parentOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return path;
    const QString up = path.left(slash);
    if (up.isEmpty())
        return QStringLiteral("/");
    if (up.endsWith(QLatin1Char(':')))
        return up + QLatin1Char('/');
    return up;
}

inline std::optional<QString> climb(const QString& start, const std::function<bool(const QString&)>& isFolder)
{
    if (start.trimmed().isEmpty())
        return std::nullopt;
    QString path = QDir::cleanPath(QDir::fromNativeSeparators(start));
    if (!QDir::isAbsolutePath(path))
        return std::nullopt;
    for (;;) {
        if (isFolder(path))
            return path;
        const QString up = parentOf(path);
        if (up == path)
            return std::nullopt;
        path = up;
    }
}

} // namespace detail

// `wanted` when it is a folder, else its nearest ancestor that is one; when
// none is (or `wanted` is empty or relative), the first of `fallbacks` that
// is a folder, or its nearest ancestor that is; empty when nothing is.
// `isFolder` answers for one absolute path.
inline QString nearestExisting(
    const QString& wanted, const QStringList& fallbacks, const std::function<bool(const QString&)>& isFolder)
{
    if (const auto found = detail::climb(wanted, isFolder))
        return *found;
    for (const QString& f : fallbacks)
        if (const auto found = detail::climb(f, isFolder))
            return *found;
    return QString();
}

// nearestExisting on this machine's file system, with the user's Documents
// folder and then the home folder as fallbacks.
inline QString forDialog(const QString& wanted)
{
    return nearestExisting(wanted,
        { QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath() },
        [](const QString& path) { return QFileInfo(path).isDir(); });
}

} // namespace FileDialogFolder
