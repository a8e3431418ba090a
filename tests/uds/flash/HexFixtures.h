#pragma once

// Intel HEX files made by srec_cat (srecord) from pseudo-random binaries,
// by the layouts of tests/fixtures/flash/srec_cat_layouts.txt.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hexfixtures {

inline QByteArray pseudoRandom(int size, unsigned seed)
{
    std::mt19937 gen(seed);
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(gen() & 0xFF);
    return out;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

struct Layout {
    QString name;
    int size = 0;
    QString args;
    struct Expected {
        quint32 address;
        int from;
        int length;
    };
    std::vector<Expected> blocks;
};

inline std::vector<Layout> layouts()
{
    QFile f(QStringLiteral(TARVIK_TEST_FIXTURES "/flash/srec_cat_layouts.txt"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<Layout> out;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QStringList fields = line.split('|');
        EXPECT_EQ(fields.size(), 4) << line.toStdString();
        if (fields.size() != 4)
            continue;
        Layout l { fields[0], fields[1].toInt(), fields[2], {} };
        for (const QString& b : fields[3].split(',')) {
            const QStringList p = b.split(':');
            l.blocks.push_back({ p[0].toUInt(nullptr, 16), p[1].toInt(), p[2].toInt() });
        }
        out.push_back(l);
    }
    return out;
}

inline Layout layout(const QString& name)
{
    for (const Layout& l : layouts())
        if (l.name == name)
            return l;
    ADD_FAILURE() << "no layout " << name.toStdString();
    return {};
}

// Runs srec_cat with the layout's arguments over `bin`; the hex file's path.
inline QString makeHex(const QTemporaryDir& dir, const Layout& l, const QByteArray& bin)
{
    const QString binPath = dir.filePath(l.name + QStringLiteral(".bin"));
    const QString hexPath = dir.filePath(l.name + QStringLiteral(".hex"));
    EXPECT_TRUE(writeFile(binPath, bin));
    QStringList args;
    for (QString a : l.args.split(' ', Qt::SkipEmptyParts)) {
        a.replace(QStringLiteral("{bin}"), binPath);
        a.replace(QStringLiteral("{hex}"), hexPath);
        args << a;
    }
    QProcess p;
    p.start(QStringLiteral("srec_cat"), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return hexPath;
}

} // namespace hexfixtures
