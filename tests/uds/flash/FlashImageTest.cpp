// The flash image reader over files made by an independent tool (srec_cat
// of the srecord package, the layouts and commands in the fixture), over
// broken files, its CRC-32 against Python's zlib, and the cut of blocks
// into TransferData frames.

#include "uds/FlashImage.h"
#include "HexFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <random>

using namespace FlashImage;
using namespace hexfixtures;

namespace {

// The reader is checked against an independent writer: random bytes go out through srec_cat by way
// of makeHex, come back through readHexFile, and each block must equal the slice of the input that
// its layout names. The seed rises with every layout, so the layouts don't share one byte
// sequence.
TEST(FlashImage, FilesMadeBySrecCatGiveTheirBlocks)
{
    // Where the host tool and this program don't see the same files, the test is skipped rather
    // than failed.
    if (!testsupport::HOST_TOOLS_REACH_OUR_FILES)
        GTEST_SKIP() << "srec_cat cannot write where this program reads";
    QTemporaryDir dir;
    const auto all = layouts();
    // Guards the loop below: a short or empty list of layouts would otherwise pass while checking
    // little or nothing.
    ASSERT_GE(all.size(), 6u);
    unsigned seed = 1;
    for (const Layout& l : all) {
        SCOPED_TRACE(l.name.toStdString());
        const QByteArray bin = pseudoRandom(l.size, seed++);
        const QString hex = makeHex(dir, l, bin);
        const ReadResult r = readHexFile(hex);
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        // Has to stop the test on a mismatch, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(r.image->blocks.size(), l.blocks.size());
        for (std::size_t i = 0; i < l.blocks.size(); ++i) {
            const Block& b = r.image->blocks[i];
            EXPECT_EQ(b.address, l.blocks[i].address) << i;
            // A key is the address as eight upper-case hex digits, padded with zeros on the left:
            // 0x800FFF0 becomes "0800FFF0".
            EXPECT_EQ(b.key, QString::number(l.blocks[i].address, 16).toUpper().rightJustified(8, '0'));
            EXPECT_TRUE(b.data == bin.mid(l.blocks[i].from, l.blocks[i].length)) << i;
        }
    }
}

TEST(FlashImage, Crc32MatchesPythonZlib)
{
    if (!testsupport::HOST_TOOLS_REACH_OUR_FILES)
        GTEST_SKIP() << "python3 cannot read this program's files";
    QTemporaryDir dir;
    // The CRC covers the bytes of the hex file as they lie on disk, record text and line ends
    // included, not the data decoded from it; Python opens the same path in binary mode.
    const Layout l = layouts().at(1);
    const QString hex = makeHex(dir, l, pseudoRandom(l.size, 99));
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, zlib; print('%X' % zlib.crc32(open(sys.argv[1], 'rb').read()))"),
            hex });
    ASSERT_TRUE(py.waitForFinished(30000));
    const QString expected = QString::fromLatin1(py.readAllStandardOutput()).trimmed();
    // If Python fails it prints nothing on standard output, and a failed get_crc32_hash also turns
    // into an empty string below. Without this check two failures would compare as equal.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(get_crc32_hash(hex).value_or(QString()), expected);
    // The check value of the ISO-HDLC CRC-32, and no leading zeros.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    const QString small = dir.filePath("z");
    // zlib.crc32(b'\x00\x00\x00\x00\x00\x00\x03\x1d') is 0x0DC6E7C5 -> "DC6E7C5"
    ASSERT_TRUE(writeFile(small, QByteArray("\x00\x00\x00\x00\x00\x00\x03\x1d", 8)));
    // The same QProcess runs a second time. That needs the wait above, as QProcess doesn't start
    // again while its process is still running.
    py.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, zlib; print('%X' % zlib.crc32(open(sys.argv[1], 'rb').read()))"),
            small });
    ASSERT_TRUE(py.waitForFinished(30000));
    EXPECT_EQ(
        get_crc32_hash(small).value_or(QString()), QString::fromLatin1(py.readAllStandardOutput()).trimmed());
    // A file that cannot be read gives no value, not the CRC of empty input.
    EXPECT_FALSE(get_crc32_hash(dir.filePath("missing")).has_value());
}

// A record from its fields, with its checksum (or a given wrong one).
QByteArray record(int type, int offset, const QByteArray& data, int checksum = -1)
{
    QByteArray b;
    // The count is a single byte, so data must not exceed 255 bytes.
    b.append(char(data.size()));
    b.append(char(offset >> 8));
    b.append(char(offset & 0xFF));
    b.append(char(type));
    b.append(data);
    int sum = 0;
    for (char c : b)
        sum += quint8(c);
    // The checksum brings the sum of all bytes to 0 modulo 256. For the 0800 address record the
    // bytes 02 00 00 04 08 00 sum to 14, and 256 - 14 is 0xF2. The outer modulo turns 256 into 0
    // when the sum is already a multiple of 256. Any negative argument means "compute it", so 0
    // can still be given as a wrong checksum.
    const int cs = checksum >= 0 ? checksum : (256 - sum % 256) % 256;
    b.append(char(cs));
    return ":" + b.toHex().toUpper();
}

// Sets the upper 16 address bits to 0x0800, so a data record after it at offset 0x10 lies at
// 0x08000010.
const QByteArray ELA_0800 = record(4, 0, QByteArray::fromHex("0800"));
const QByteArray END = ":00000001FF";
QByteArray d16(int offset)
{
    // The fill byte is the low byte of the offset, so d16(0x10) holds sixteen bytes of 0x10.
    return record(0, offset, QByteArray(16, char(offset & 0xFF)));
}

QByteArray file(std::initializer_list<QByteArray> lines)
{
    QByteArray out;
    // Every line gets a CRLF, the last one too, so an empty entry becomes a blank line. The
    // segment test below ends its lines with a bare LF, and the reader has to take both.
    for (const QByteArray& l : lines)
        out += l + "\r\n";
    return out;
}

TEST(FlashImage, BrokenFilesNameTheLineAndTheReason)
{
    struct Case {
        const char* name;
        QByteArray content;
        // Counted from 1 with address records included; 0 where the fault belongs to the whole
        // file, as with a missing end record.
        int line;
        const char* reason; // the start of the reason
    };
    QByteArray shortRecord = d16(0x10);
    // Four hex digits are two bytes: 19 remain, while a count of 16 calls for 21 (four header
    // bytes, the data and the checksum).
    shortRecord.chop(4);
    QByteArray countTooBig = record(0, 0x10, QByteArray(16, 'x'));
    countTooBig[1] = '2'; // 0x20 announced, 16 given (the checksum no longer matters)
    const std::vector<Case> cases = {
        { "bad checksum",
            file({ ELA_0800, d16(0), d16(0x10), record(0, 0x20, QByteArray(16, 1), 0x12), END }), 4,
            "Error: Line checksum failure on line 4. Expected: 0x" },
        { "bad checksum of an address record",
            file({ record(4, 0, QByteArray::fromHex("0800"), 0xF3), d16(0), END }), 1,
            "Error: Line checksum failure on line 1. Expected: 0xf2, got: 0xf3" },
        { "short record", file({ ELA_0800, d16(0), shortRecord, END }), 3, "byte count says 16 data bytes" },
        { "too short to be a record", file({ ELA_0800, ":0000", END }), 2, "record too short" },
        { "byte count larger than the data", file({ ELA_0800, countTooBig, END }), 2, "byte count says 32" },
        { "unknown type", file({ ELA_0800, d16(0), record(6, 0, QByteArray::fromHex("0000")), END }), 3,
            "unknown record type 0x06" },
        { "extended segment address", file({ record(2, 0, QByteArray::fromHex("1000")), d16(0), END }), 1,
            "extended segment address records" },
        { "missing end", file({ ELA_0800, d16(0), d16(0x10) }), 0, "no end-of-file record" },
        { "data after the end", file({ ELA_0800, d16(0), END, d16(0x10) }), 4,
            "record after the end-of-file record" },
        { "second end", file({ ELA_0800, d16(0), END, END }), 4, "record after the end-of-file record" },
        { "overlap", file({ ELA_0800, d16(0), d16(0x10), ELA_0800, d16(0x08), END }), 5,
            "overlap: 0x08000008" },
        { "gap", file({ ELA_0800, d16(0), d16(0x10), d16(0x30), END }), 4, "gap: the record at 0x08000030" },
        { "blank line", file({ ELA_0800, d16(0), "", d16(0x10), END }), 3, "blank line" },
        { "blank line after the end", file({ ELA_0800, d16(0), END, "" }), 4, "blank line" },
        { "not hex", file({ ELA_0800, ":10000000GG", END }), 2, "character 10 is not a hex digit" },
        { "no colon", file({ ELA_0800, d16(0).mid(1) + "0", END }), 2, "a record starts with ':'" },
        { "past its segment", file({ ELA_0800, d16(0xFFF8), END }), 2, "record runs past the end" },
        { "no data", file({ ELA_0800, END }), 0, "no data records" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = readHex(c.content);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.line, c.line);
        EXPECT_TRUE(r.reason.startsWith(QString::fromUtf8(c.reason))) << r.reason.toStdString();
        // The "line N: " prefix is expected only where there is a line to name and the reason
        // doesn't name it already, as the checksum reason does.
        if (c.line > 0 && !r.checksumMismatch) {
            EXPECT_TRUE(r.error().startsWith(QStringLiteral("line %1: ").arg(c.line)))
                << r.error().toStdString();
        }
    }
    const ReadResult missing = readHexFile(QStringLiteral("/nonexistent/x.hex"));
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().startsWith("cannot open /nonexistent/x.hex"))
        << missing.error().toStdString();
}

TEST(FlashImage, SegmentsJoinOnlyWhereTheyContinueEachOther)
{
    // 0x0800 to the end of its 64 KiB, then 0x0801 from 0: one block.
    QByteArray joined = ELA_0800 + "\n" + record(0, 0xFFF0, QByteArray(16, 'a')) + "\n"
        + record(4, 0, QByteArray::fromHex("0801")) + "\n" + record(0, 0, QByteArray(16, 'b')) + "\n" + END
        + "\n";
    // 0x0800FFF0 plus 16 bytes ends just before 0x08010000, where the second segment begins.
    ReadResult r = readHex(joined);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(r.image->blocks.size(), 1u);
    EXPECT_EQ(r.image->blocks[0].key, "0800FFF0");
    EXPECT_EQ(r.image->blocks[0].data, QByteArray(16, 'a') + QByteArray(16, 'b'));

    // The upper address rose by 2: two blocks.
    QByteArray two = ELA_0800 + "\n" + d16(0) + "\n" + record(4, 0, QByteArray::fromHex("0802")) + "\n"
        + d16(0) + "\n" + END + "\n";
    // A jump in address under a new address record starts another block, whereas the "gap" case
    // above, a jump within one segment, is an error.
    r = readHex(two);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(r.image->blocks.size(), 2u);
    EXPECT_EQ(r.image->blocks[1].address, 0x08020000u);

    // The same upper address again, continuing: a new segment that joins.
    QByteArray again = ELA_0800 + "\n" + d16(0) + "\n" + ELA_0800 + "\n" + d16(0x10) + "\n" + END + "\n";
    r = readHex(again);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // Adjacent addresses are not enough to join. The first block ends at 0x0800000F and the next
    // record lies at 0x08000010, yet the repeated address record opens a new segment, and that one
    // doesn't begin at offset 0.
    EXPECT_EQ(r.image->blocks.size(), 2u) << "a segment from offset 0x0010 does not start a 64 KiB segment";

    // No extended address: upper 0; a one-byte record of 0x00 (checksum 0xFF).
    r = readHex(":0100000000FF\n" + END);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r.image->blocks[0].key, "00000000");
    EXPECT_EQ(r.image->blocks[0].data, QByteArray(1, '\0'));
}

TEST(FlashImage, RequestsCarryTheCounterAndFitTheMaximum)
{
    // M = 0x100: 0xFF bytes give a full request and one of a single byte.
    const QByteArray data = pseudoRandom(0xFF, 5);
    // The maximum counts the service byte 0x36 and the counter too, so 0x100 leaves 254 data bytes
    // per request, and the 255th goes into a second one.
    auto req = generate_uds_messages(data, 0x100);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->size(), 2u);
    const QByteArray ff = (*req)[0].frames[0];
    // The first frame holds the nibble 1, the 12-bit length 0x100, service 0x36 and counter 1,
    // which leaves four bytes for data.
    EXPECT_EQ(ff.left(4), QByteArray::fromHex("11003601"));
    EXPECT_EQ(ff.mid(4, 4), data.left(4));
    EXPECT_EQ((*req)[0].dataBytes, 254);
    EXPECT_EQ((*req)[0].frames.size(), 1u + 36u); // 4 + 36 * 7 >= 254
    // The last request of three bytes is a single frame (ISO 15765-2).
    ASSERT_EQ((*req)[1].frames.size(), 1u);
    EXPECT_EQ((*req)[1].frames[0], QByteArray::fromHex("033602") + data.right(1) + QByteArray(4, 0x55));

    // Consecutive frames count 21..2F, 20, 21; the 16th begins 0x20.
    req = generate_uds_messages(pseudoRandom(0xFFF - 2, 6), 0xFFF);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->size(), 1u);
    const auto& frames = (*req)[0].frames;
    ASSERT_EQ(frames.size(), 586u);
    EXPECT_EQ(frames[0].left(2), QByteArray::fromHex("1FFF"));
    EXPECT_EQ(quint8(frames[16][0]), 0x20);
    EXPECT_EQ(quint8(frames[17][0]), 0x21);
    EXPECT_EQ(frames.back().mid(2), QByteArray(6, 0x55)); // one data byte, then padding
    for (const QByteArray& f : frames)
        EXPECT_EQ(f.size(), 8);

    // The 256th request carries counter 0, the 257th 1.
    req = generate_uds_messages(QByteArray(257 * 4, 'x'), 6);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->size(), 257u);
    EXPECT_EQ((*req)[254].counter, 255);
    EXPECT_EQ((*req)[255].counter, 0);
    EXPECT_EQ((*req)[256].counter, 1);
    EXPECT_EQ((*req)[255].frames[0], QByteArray::fromHex("063600") + "xxxx" + QByteArray(1, 0x55));

    // A maximum beyond a first frame's reach is used at 0xFFF; one below 3 is refused.
    req = generate_uds_messages(QByteArray(5000, 'y'), 0x10000);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)[0].dataBytes, 0xFFF - 2);
    QString why;
    // Two bytes hold just the service and the counter. The refusal is an empty result, with the
    // reason written through the optional last argument.
    EXPECT_FALSE(generate_uds_messages(QByteArray(10, 'z'), 2, &why));
    EXPECT_EQ(why, "the controller's maximum block length 0x2 leaves no room for data");
}

TEST(FlashImage, ModificationTimeInCtimeForm)
{
    // A one-digit day is padded with a space, not a zero, which keeps the text at a fixed width.
    EXPECT_EQ(ctimeText(QDateTime(QDate(2023, 12, 4), QTime(9, 5, 7))), "Mon Dec  4 09:05:07 2023");
    EXPECT_EQ(ctimeText(QDateTime(QDate(2026, 11, 14), QTime(23, 59, 0))), "Sat Nov 14 23:59:00 2026");
    QTemporaryDir dir;
    const QString p = dir.filePath("t.hex");
    ASSERT_TRUE(writeFile(p, END));
    // The file's time is that of the test run, so only the length is checked: 24 characters,
    // without the line feed that C's ctime appends.
    EXPECT_EQ(get_last_modified_time(p).size(), 24);
}

} // namespace
