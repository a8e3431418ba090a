#include "AtomicFile.h"

#include <QSaveFile>

#include <cerrno>

namespace AtomicFile {

bool write(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    auto fail = [&] {
        // The system's reason (a full disk, a file-size limit) where Qt has none.
        const int why = errno;
        if (error) {
            *error = file.errorString();
            if ((error->isEmpty() || *error == QLatin1String("Unknown error")) && why != 0)
                *error = qt_error_string(why);
        }
        file.cancelWriting();
        return false;
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return fail();
    // Written in pieces, so that a failure shows at the piece that hit it.
    constexpr qint64 kPiece = 1 << 16;
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + done, qMin(kPiece, qint64(bytes.size()) - done));
        if (n <= 0)
            return fail();
        done += n;
    }
    if (!file.flush() || file.error() != QFileDevice::NoError)
        return fail();
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace AtomicFile
