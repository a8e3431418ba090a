#pragma once

// The flash image: an Intel HEX file read and checked record by record,
// its CRC-32 and modification time for display, its download blocks, and
// each block cut into TransferData requests (service 0x36) framed for
// ISO 15765-2.
//
// The reader refuses a file (naming the line and the reason) unless every
// record has the form ":LLAAAATT<data>CC" in hex digits, a byte count equal
// to its data, a right checksum and a known type; there is exactly one
// end-of-file record and nothing after it; data records follow each other
// without a gap within a segment (the records after one address record);
// no byte is given twice; and no record runs past its 64 KiB segment.
// Extended linear address records (04) set the upper 16 address bits; start
// address records (03, 05) are accepted and ignored; extended segment
// address records (02) are refused, as the controllers are not addressed
// that way.
//
// Segments are keyed as eight hex digits: the upper address, then the
// offset of the segment's first record. A segment opens a new download
// block unless it continues the block before it byte for byte (the next
// upper address, from offset 0x0000, after a block that ended at 0xFFFF).
// Blocks are numbered 1 to 255 by the erase and check routines, so a file
// of more blocks is refused too.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace FlashImage {

// One download block: its start address and its bytes, in file order.
struct Block {
    QString key; // eight upper-case hex digits: upper address and first offset
    quint32 address = 0;
    QByteArray data;
};

struct Image {
    std::vector<Block> blocks;
    quint64 totalBytes() const;
};

// The outcome of reading a file: the image, or the first failure.
struct ReadResult {
    std::optional<Image> image;
    int line = 0; // the failing line (1-based); 0 for a failure of the whole file
    QString reason;
    // The failure is a checksum mismatch; `reason` is then the full text
    // "Error: Line checksum failure on line N. Expected: 0x.., got: 0x..".
    bool checksumMismatch = false;
    bool ok() const { return image.has_value(); }
    // "line N: reason" (or the reason alone), for "Error when parsing hex file: ".
    QString error() const;
};

// Reads and checks the bytes of a HEX file.
ReadResult readHex(const QByteArray& content);
// Reads and checks a file; an unreadable file is a failure too.
ReadResult readHexFile(const QString& path);

// CRC-32 as zlib computes it (ISO-HDLC).
quint32 crc32(const QByteArray& bytes, quint32 crc = 0);
// The CRC-32 of every byte of the file, upper-case hex without leading
// zeros; nothing when the file cannot be read.
std::optional<QString> get_crc32_hash(const QString& path);
// A time in the 24-character form of C's ctime, "Mon Dec  4 09:05:07 2023"
// (English names whatever the locale).
QString ctimeText(const QDateTime& local);
// The file's modification time, local, in that form.
QString get_last_modified_time(const QString& path);

// The cut of a block into TransferData requests, each the frames that
// carry it: a single frame for a request of up to seven bytes, else a
// first frame and consecutive frames (padded 0x55). A request is
// 0x36, the block sequence counter (1, 2, ..., 255, 0, 1, ...) and at most
// maxBlockLength - 2 data bytes.
struct Request {
    quint8 counter = 0;
    int dataBytes = 0;
    std::vector<QByteArray> frames;
};

// The largest request a first frame can announce.
constexpr int MAX_REQUEST_LENGTH = 0xFFF;

// The requests of one block with the controller's maxNumberOfBlockLength.
// A maximum above MAX_REQUEST_LENGTH is used as MAX_REQUEST_LENGTH (shorter
// requests are always allowed); nothing, with the reason, for a maximum
// below 3, which leaves no room for data.
std::optional<std::vector<Request>> generate_uds_messages(
    const QByteArray& block, qint64 maxBlockLength = MAX_REQUEST_LENGTH, QString* error = nullptr);

} // namespace FlashImage
