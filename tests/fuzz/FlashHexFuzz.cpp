// The Intel HEX reader of the flash image: a file it accepts has at most
// 255 blocks that do not overlap and hold every data byte of the file
// exactly once; written out again as HEX it reads back to the same blocks;
// and each block, cut into TransferData requests for the controller's
// maximum block length, is delivered whole and in order by the frames.
// A refused file names a reason and a line of the file.
//
// The first input byte chooses how the rest is read: bit 0 set, the
// checksum of every record is made right first (so that the reader's later
// checks are reached); the second byte gives the maximum block length.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "uds/FlashImage.h"
#include "uds/UdsFrames.h"

#include <QList>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each line that has the form of a record gets the checksum of its bytes.
QByteArray withRightChecksums(const QByteArray& content)
{
    QList<QByteArray> lines = content.split('\n');
    for (QByteArray& line : lines) {
        const QByteArray t = line.trimmed();
        if (t.size() < 11 || t[0] != ':' || (t.size() - 1) % 2 != 0)
            continue;
        if (!std::all_of(t.begin() + 1, t.end(), isHexDigit))
            continue;
        const QByteArray bytes = QByteArray::fromHex(t.mid(1));
        quint32 sum = 0;
        for (int b = 0; b < bytes.size() - 1; ++b)
            sum += quint8(bytes[b]);
        const QByteArray cs
            = QByteArray::number(quint8(0x100 - (sum & 0xFF)) & 0xFF, 16).rightJustified(2, '0').toUpper();
        line = t.left(t.size() - 2) + cs;
    }
    return lines.join('\n');
}

// The byte of every data record by absolute address, as the file gives it
// (for a file the reader accepted: every record is well formed), sorted by
// address; where records overlap, the later one's byte. One vector rather
// than a tree node per byte: a file may hold thousands of them.
using AddressedBytes = std::vector<std::pair<quint64, char>>;
AddressedBytes dataBytesOf(const QByteArray& content)
{
    AddressedBytes out;
    out.reserve(size_t(content.size() / 2));
    quint64 upper = 0;
    for (const QByteArray& l : content.split('\n')) {
        const QByteArray t = l.trimmed();
        if (t.isEmpty())
            continue;
        const QByteArray b = QByteArray::fromHex(t.mid(1));
        const int type = quint8(b[3]);
        const quint64 offset = quint64(quint8(b[1])) << 8 | quint8(b[2]);
        if (type == 0x04)
            upper = quint64(quint8(b[4])) << 8 | quint8(b[5]);
        if (type == 0x00)
            for (int i = 0; i < quint8(b[0]); ++i)
                out.emplace_back((upper << 16) + offset + quint64(i), b[4 + i]);
    }
    // Stable, so that of equal addresses the last in the file comes last.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    AddressedBytes unique;
    unique.reserve(out.size());
    for (const auto& e : out) {
        if (!unique.empty() && unique.back().first == e.first)
            unique.back().second = e.second;
        else
            unique.push_back(e);
    }
    return unique;
}

const std::pair<quint64, char>* byteAt(const AddressedBytes& bytes, quint64 address)
{
    const auto it = std::lower_bound(bytes.begin(), bytes.end(), address,
        [](const std::pair<quint64, char>& e, quint64 a) { return e.first < a; });
    return it != bytes.end() && it->first == address ? &*it : nullptr;
}

QByteArray record(int type, quint32 offset, const QByteArray& data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(offset >> 8));
    bytes.append(char(offset));
    bytes.append(char(type));
    bytes.append(data);
    quint32 sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    bytes.append(char(0x100 - (sum & 0xFF)));
    return ':' + bytes.toHex().toUpper() + "\r\n";
}

// The image as a HEX file: an address record at the start of each block and
// wherever it crosses into the next 64 KiB, data records of up to 16 bytes.
QByteArray writeHex(const FlashImage::Image& image)
{
    QByteArray out;
    for (const FlashImage::Block& b : image.blocks) {
        quint64 at = b.address;
        int done = 0;
        bool first = true;
        while (done < b.data.size()) {
            if (first || (at & 0xFFFF) == 0) {
                const quint32 upper = quint32(at >> 16);
                QByteArray address;
                address.append(char(upper >> 8));
                address.append(char(upper));
                out += record(0x04, 0, address);
                first = false;
            }
            const int room = int(0x10000 - (at & 0xFFFF));
            const int n = std::min({ 16, room, int(b.data.size()) - done });
            out += record(0x00, quint32(at & 0xFFFF), b.data.mid(done, n));
            done += n;
            at += quint64(n);
        }
    }
    out += record(0x01, 0, {});
    return out;
}

// The requests' data as the controller gets it: each request's frames
// through the ISO 15765-2 reassembly (or its single frame).
void checkRequests(const QByteArray& block, int maxBlockLength)
{
    QString why;
    const auto requests = FlashImage::generate_uds_messages(block, maxBlockLength, &why);
    if (maxBlockLength < 3) {
        FUZZ_CHECK(!requests && !why.isEmpty());
        return;
    }
    FUZZ_CHECK(requests.has_value());
    QByteArray delivered;
    quint8 counter = 1;
    for (const FlashImage::Request& r : *requests) {
        FUZZ_CHECK(r.counter == counter);
        counter = quint8(counter + 1);
        FUZZ_CHECK(
            r.dataBytes >= 1 && r.dataBytes + 2 <= std::min(maxBlockLength, FlashImage::MAX_REQUEST_LENGTH));
        FUZZ_CHECK(!r.frames.empty());
        QByteArray payload;
        if (r.frames.size() == 1) {
            const auto p = IsoTp::singleFramePayload(r.frames.front());
            FUZZ_CHECK(p.has_value());
            payload = *p;
        } else {
            IsoTp::Reassembler reassembler;
            for (size_t i = 0; i < r.frames.size(); ++i) {
                FUZZ_CHECK(r.frames[i].size() == UDS_FRAME_LENGTH);
                const auto result = reassembler.onFrame(r.frames[i]);
                FUZZ_CHECK((i + 1 == r.frames.size()) == (result == IsoTp::Reassembler::Result::Complete));
            }
            payload = reassembler.payload();
        }
        FUZZ_CHECK(payload.size() == r.dataBytes + 2);
        FUZZ_CHECK(quint8(payload[0]) == UdsService::TransferData && quint8(payload[1]) == r.counter);
        delivered += payload.mid(2);
    }
    FUZZ_CHECK(delivered == block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool fixChecksums = data[0] & 1;
    const int maxBlockLength = data[1] * 17; // 0 to 4335: below 3, ordinary and above 0xFFF
    QByteArray content(reinterpret_cast<const char*>(data + 2), int(size - 2));
    if (fixChecksums)
        content = withRightChecksums(content);

    const FlashImage::ReadResult read = FlashImage::readHex(content);
    if (!read.ok()) {
        FUZZ_CHECK(!read.reason.isEmpty() && !read.error().isEmpty());
        FUZZ_CHECK(read.line >= 0 && read.line <= content.count('\n') + 1);
        return 0;
    }
    const FlashImage::Image& image = *read.image;
    FUZZ_CHECK(!image.blocks.empty() && image.blocks.size() <= 255);

    // Every byte of the file exactly once, at its address.
    const AddressedBytes bytes = dataBytesOf(content);
    FUZZ_CHECK(image.totalBytes() == bytes.size());
    quint64 previousEnd = 0;
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        const FlashImage::Block& b = image.blocks[i];
        FUZZ_CHECK(!b.data.isEmpty());
        FUZZ_CHECK(b.key == QString::number(b.address, 16).toUpper().rightJustified(8, QLatin1Char('0')));
        for (int k = 0; k < b.data.size(); ++k) {
            const auto* e = byteAt(bytes, quint64(b.address) + quint64(k));
            FUZZ_CHECK(e != nullptr && e->second == b.data[k]);
        }
        // Blocks in file order need not rise, but one that continues the
        // block before it byte for byte from a segment start is part of it.
        if (i > 0)
            FUZZ_CHECK(!(previousEnd == b.address && (b.address & 0xFFFF) == 0));
        previousEnd = quint64(b.address) + quint64(b.data.size());
    }

    // Written out and read again: the same blocks.
    const FlashImage::ReadResult again = FlashImage::readHex(writeHex(image));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.image->blocks.size() == image.blocks.size());
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        FUZZ_CHECK(again.image->blocks[i].key == image.blocks[i].key);
        FUZZ_CHECK(again.image->blocks[i].address == image.blocks[i].address);
        FUZZ_CHECK(again.image->blocks[i].data == image.blocks[i].data);
    }

    for (const FlashImage::Block& b : image.blocks)
        checkRequests(b.data, maxBlockLength);
    return 0;
}
