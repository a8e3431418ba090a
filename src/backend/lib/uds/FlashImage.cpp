#include "uds/FlashImage.h"

#include "uds/UdsFrames.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <zlib.h>

#include <iterator>
#include <map>

namespace FlashImage {

namespace {

constexpr int TYPE_DATA = 0x00;
constexpr int TYPE_END = 0x01;
constexpr int TYPE_EXTENDED_SEGMENT = 0x02;
constexpr int TYPE_START_SEGMENT = 0x03;
constexpr int TYPE_EXTENDED_LINEAR = 0x04;
constexpr int TYPE_START_LINEAR = 0x05;
constexpr int MAX_BLOCKS = 255;

QString hex(quint64 v, int width = 0)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

ReadResult failure(int line, const QString& reason)
{
    ReadResult r;
    r.line = line;
    r.reason = reason;
    return r;
}

struct Segment {
    quint32 upper = 0;
    quint32 firstOffset = 0;
    quint32 nextOffset = 0; // offset after the segment's last byte (may be 0x10000)
    QByteArray data;
};

} // namespace

quint64 Image::totalBytes() const
{
    quint64 n = 0;
    for (const Block& b : blocks)
        n += quint64(b.data.size());
    return n;
}

QString ReadResult::error() const
{
    if (checksumMismatch || line <= 0)
        return reason;
    return QStringLiteral("line ") + QString::number(line) + QStringLiteral(": ") + reason;
}

ReadResult readHex(const QByteArray& content)
{
    QList<QByteArray> lines = content.split('\n');
    // A file that ends with a line end has no line after it.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return failure(0, QStringLiteral("the file is empty"));

    std::vector<Segment> segments;
    bool segmentOpen = false;
    quint32 upper = 0;
    int endLine = 0;
    // Every byte range given so far, as start -> end ([start, end) of
    // absolute addresses), disjoint; a record that continues a range extends
    // it. Ordered, so that a record is checked against its neighbours only,
    // not against every range of a file of many segments.
    std::map<quint64, quint64> ranges;

    for (int i = 0; i < lines.size(); ++i) {
        const int n = i + 1;
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            return failure(n, QStringLiteral("blank line"));
        if (endLine)
            return failure(
                n, QStringLiteral("record after the end-of-file record on line ") + QString::number(endLine));
        if (line[0] != ':')
            return failure(n, QStringLiteral("a record starts with ':'"));
        if (line.size() < 11)
            return failure(
                n, QStringLiteral("record too short (") + QString::number(line.size()) + " characters)");
        for (int c = 1; c < line.size(); ++c) {
            const char ch = line[c];
            const bool isHex
                = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
            if (!isHex)
                return failure(
                    n, QStringLiteral("character ") + QString::number(c + 1) + " is not a hex digit");
        }
        if ((line.size() - 1) % 2 != 0)
            return failure(n, QStringLiteral("odd number of hex digits"));
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        const int count = quint8(bytes[0]);
        const int dataBytes = bytes.size() - 5;
        if (dataBytes != count) {
            return failure(n,
                QStringLiteral("byte count says ") + QString::number(count) + " data bytes, the record holds "
                    + QString::number(dataBytes));
        }
        quint32 sum = 0;
        for (int b = 0; b < bytes.size() - 1; ++b)
            sum += quint8(bytes[b]);
        const quint8 expected = quint8((256 - (sum % 256)) % 256);
        const quint8 stored = quint8(bytes[bytes.size() - 1]);
        if (expected != stored) {
            ReadResult r = failure(n,
                QStringLiteral("Error: Line checksum failure on line ") + QString::number(n)
                    + QStringLiteral(". Expected: 0x") + QString::number(expected, 16)
                    + QStringLiteral(", got: 0x") + QString::number(stored, 16));
            r.checksumMismatch = true;
            return r;
        }
        const quint32 offset = (quint32(quint8(bytes[1])) << 8) | quint8(bytes[2]);
        const int type = quint8(bytes[3]);
        const QByteArray data = bytes.mid(4, count);

        switch (type) {
        case TYPE_DATA: {
            if (count == 0)
                return failure(n, QStringLiteral("data record without data"));
            if (offset + quint32(count) > 0x10000)
                return failure(n, QStringLiteral("record runs past the end of its 64 KiB segment"));
            const quint64 start = (quint64(upper) << 16) + offset;
            const quint64 end = start + quint64(count);
            // Of the ranges that start before this record ends, the last one
            // also ends last: if any overlaps the record, it does.
            const auto after = ranges.lower_bound(end);
            const auto before = after == ranges.begin() ? ranges.end() : std::prev(after);
            if (before != ranges.end() && before->second > start)
                return failure(n, QStringLiteral("overlap: ") + hex(start, 8) + " was given before");
            if (segmentOpen && segments.back().nextOffset != offset) {
                const quint64 expectedAt = (quint64(upper) << 16) + segments.back().nextOffset;
                return failure(n,
                    QStringLiteral("gap: the record at ") + hex(start, 8)
                        + " does not continue the data before it, which ends at " + hex(expectedAt, 8));
            }
            if (!segmentOpen) {
                segments.push_back(Segment { upper, offset, offset, {} });
                segmentOpen = true;
            }
            Segment& s = segments.back();
            s.data += data;
            s.nextOffset = offset + quint32(count);
            if (before != ranges.end() && before->second == start)
                before->second = end;
            else
                ranges.emplace(start, end);
            break;
        }
        case TYPE_END:
            if (count != 0 || offset != 0)
                return failure(n, QStringLiteral("end-of-file record with data or an address"));
            endLine = n;
            break;
        case TYPE_EXTENDED_LINEAR:
            if (count != 2)
                return failure(n,
                    QStringLiteral("extended linear address record of ") + QString::number(count) + " bytes");
            upper = (quint32(quint8(data[0])) << 8) | quint8(data[1]);
            segmentOpen = false;
            break;
        case TYPE_START_SEGMENT:
        case TYPE_START_LINEAR:
            if (count != 4)
                return failure(
                    n, QStringLiteral("start address record of ") + QString::number(count) + " bytes");
            break;
        case TYPE_EXTENDED_SEGMENT:
            return failure(n, QStringLiteral("extended segment address records (type 02) are not supported"));
        default:
            return failure(n, QStringLiteral("unknown record type ") + hex(quint64(type), 2));
        }
    }
    if (!endLine)
        return failure(0, QStringLiteral("no end-of-file record"));
    if (segments.empty())
        return failure(0, QStringLiteral("no data records"));

    Image image;
    for (const Segment& s : segments) {
        const quint32 address = (s.upper << 16) | s.firstOffset;
        if (!image.blocks.empty()) {
            Block& last = image.blocks.back();
            if (quint64(last.address) + quint64(last.data.size()) == quint64(address) && s.firstOffset == 0) {
                last.data += s.data;
                continue;
            }
        }
        Block b;
        b.address = address;
        b.key = QString::number(address, 16).toUpper().rightJustified(8, QLatin1Char('0'));
        b.data = s.data;
        image.blocks.push_back(std::move(b));
    }
    if (int(image.blocks.size()) > MAX_BLOCKS) {
        return failure(0,
            QString::number(image.blocks.size()) + QStringLiteral(" download blocks, more than ")
                + QString::number(MAX_BLOCKS));
    }
    ReadResult r;
    r.image = std::move(image);
    return r;
}

ReadResult readHexFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return failure(0, QStringLiteral("cannot open ") + path + QStringLiteral(": ") + f.errorString());
    const QByteArray content = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return failure(0, QStringLiteral("cannot read ") + path + QStringLiteral(": ") + f.errorString());
    return readHex(content);
}

quint32 crc32(const QByteArray& bytes, quint32 crc)
{
    uLong c = crc;
    const auto* p = reinterpret_cast<const Bytef*>(bytes.constData());
    qint64 left = bytes.size();
    while (left > 0) {
        const uInt n = uInt(std::min<qint64>(left, 1 << 30));
        c = ::crc32(c, p, n);
        p += n;
        left -= n;
    }
    return quint32(c);
}

std::optional<QString> get_crc32_hash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    quint32 c = 0;
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1 << 16);
        if (chunk.isEmpty() && f.error() != QFileDevice::NoError)
            return std::nullopt;
        c = crc32(chunk, c);
    }
    return QString::number(c, 16).toUpper();
}

QString ctimeText(const QDateTime& local)
{
    const QLocale c = QLocale::c();
    const QDate d = local.date();
    const QTime t = local.time();
    return c.toString(local, QStringLiteral("ddd MMM "))
        + QString::number(d.day()).rightJustified(2, QLatin1Char(' ')) + QLatin1Char(' ')
        + c.toString(t, QStringLiteral("HH:mm:ss")) + QLatin1Char(' ')
        + QString::number(d.year()).rightJustified(4, QLatin1Char('0'));
}

QString get_last_modified_time(const QString& path)
{
    return ctimeText(QFileInfo(path).lastModified().toLocalTime());
}

std::optional<std::vector<Request>> generate_uds_messages(
    const QByteArray& block, qint64 maxBlockLength, QString* error)
{
    if (maxBlockLength < 3) {
        if (error) {
            *error = QStringLiteral("the controller's maximum block length ")
                + hex(quint64(std::max<qint64>(0, maxBlockLength)))
                + QStringLiteral(" leaves no room for data");
        }
        return std::nullopt;
    }
    const int perRequest = int(std::min<qint64>(maxBlockLength, MAX_REQUEST_LENGTH)) - 2;
    std::vector<Request> out;
    out.reserve(std::size_t(block.size() / perRequest + 1));
    quint8 counter = 1;
    for (int at = 0; at < block.size(); at += perRequest) {
        Request r;
        r.counter = counter;
        const QByteArray data = block.mid(at, perRequest);
        r.dataBytes = data.size();
        QByteArray payload;
        payload.reserve(data.size() + 2);
        payload.append(char(UdsService::TransferData));
        payload.append(char(counter));
        payload.append(data);
        r.frames = IsoTp::segment(payload);
        out.push_back(std::move(r));
        counter = quint8(counter + 1); // 255 wraps to 0
    }
    return out;
}

} // namespace FlashImage
