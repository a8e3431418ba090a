// Atomic writers on a "full file system" (a file-size limit): the write
// fails and says so, the old file stays whole, no temporary file is left.
// Small files catch the buffered write that QSaveFile::commit() would let
// through; large ones the write that fails half-way.

#include "AtomicFile.h"
#include "AscTraceWriter.h"
#include "IniFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr qint64 kLimit = 2048;

struct Writer {
    const char* name;
    std::function<bool(const QString& path, int bytes, QString* error)> write;
};

QByteArray filler(int n)
{
    return QByteArray(n, 'x');
}

const Writer writers[] = {
    { "atomic file",
        [](const QString& path, int n, QString* error) {
            return AtomicFile::write(path, filler(n), error);
        } },
    { "INI document",
        [](const QString& path, int n, QString* error) {
            IniDocument doc;
            doc.setValue(QStringLiteral("View"), QStringLiteral("pn"), QString::fromLatin1(filler(n)));
            return doc.writeFile(path, error);
        } },
    { "ASC trace",
        [](const QString& path, int n, QString* error) {
            QVector<AscTraceWriter::Frame> frames;
            for (int i = 0; i < n / 40; ++i) {
                AscTraceWriter::Frame f;
                f.timestamp = 1700000000.0 + i * 0.001;
                f.id = 0x18FEEE00;
                f.extended = true;
                f.rx = true;
                f.data = QByteArray(8, char(i));
                frames.append(f);
            }
            return AscTraceWriter::write(path, 1700000000.0, frames, error);
        } },
};

#ifndef _WIN32 // the full file system is RLIMIT_FSIZE
TEST(AtomicWriters, FullFileSystemKeepsTheOldFileWhole)
{
    for (const Writer& w : writers) {
        for (int size : { 3 * int(kLimit), 200000 }) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("file.out"));
            const QByteArray old = "the good old file\r\n";
            ASSERT_TRUE(testsupport::writeFile(path, old));
            QString error;
            bool ok;
            {
                testsupport::FileSizeLimit full(kLimit);
                ok = w.write(path, size, &error);
            }
            EXPECT_FALSE(ok) << w.name << " " << size;
            EXPECT_FALSE(error.isEmpty()) << w.name << " " << size;
            EXPECT_EQ(testsupport::readFile(path), old) << w.name << " " << size;
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("file.out") })
                << w.name << " " << size;

            // With room again the same write succeeds.
            EXPECT_TRUE(w.write(path, size, &error)) << w.name << " " << error.toStdString();
            EXPECT_GE(QFileInfo(path).size(), size / 2) << w.name;
        }
    }
}
#endif

} // namespace
