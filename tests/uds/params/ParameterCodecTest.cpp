// The calibratable parameters offline: the value codec of each kind (bytes
// to shown value and back, with factor and offset, at the ends of each
// size, text with and without padding, values refused with the line's
// text), the request frames, the master list, and the file records.

#include "Log.h"
#include "TestSupport.h"
#include "uds/DIDParameterData.h"
#include "uds/ParameterFile.h"
#include "uds/ParameterSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

QByteArray hex(const char* h)
{
    return QByteArray::fromHex(h);
}

std::optional<double> none;

struct NumberCase {
    const char* bytes;
    std::optional<double> factor;
    std::optional<double> offset;
    double shown;
};

TEST(ParameterCodec, NumbersReadSignedAndScaledWheneverTheFactorIsPresentAndNotZero)
{
    const NumberCase cases[] = {
        { "028A", 0.1, -40.0, 25.0 }, // 650 x 0.1 - 40
        { "00FA", 0.1, 0.0, 25.0 }, // an offset of 0 counts
        { "01F4", 0.1, none, 50.0 }, // a missing offset counts as 0
        { "01F4", none, none, 500.0 },
        { "01F4", 0.0, -40.0, 500.0 }, // factor 0: no scaling
        { "C8", none, none, -56.0 },
        { "FF", none, none, -1.0 },
        { "7F", none, none, 127.0 },
        { "80", none, none, -128.0 },
        { "7FFF", none, none, 32767.0 },
        { "8000", none, none, -32768.0 },
        { "7FFFFF", none, none, 8388607.0 },
        { "800000", none, none, -8388608.0 },
        { "7FFFFFFF", none, none, 2147483647.0 },
        { "80000000", none, none, -2147483648.0 },
        { "00C8", 0.5, -100.0, 0.0 },
        { "0000", 0.5, -100.0, -100.0 },
    };
    for (const NumberCase& c : cases)
        EXPECT_DOUBLE_EQ(DIDValue::decodeNumber(hex(c.bytes), c.factor, c.offset), c.shown) << c.bytes;
}

struct EncodeCase {
    double shown;
    int size;
    std::optional<double> factor;
    std::optional<double> offset;
    const char* bytes; // nullptr: refused
    const char* error;
};

TEST(ParameterCodec, NumbersWriteTheirRawValueOrAreRefusedWithTheLinesText)
{
    const EncodeCase cases[] = {
        { 25.0, 2, 0.1, -40.0, "028A", "" },
        { 25.0, 2, 0.1, 0.0, "00FA", "" },
        { 0.3, 2, 0.1, -40.0, "0192", "" }, // 402.99999999999994 cut toward zero
        { -150.0, 2, 0.5, -100.0, "FF9C", "" }, // raw -100: two's complement, read back as written
        { -5.0, 1, none, none, "FB", "" },
        { 127.0, 1, none, none, "7F", "" },
        { 128.0, 1, none, none, nullptr, "Value out of range" },
        { -128.0, 1, none, none, "80", "" },
        { -129.0, 1, none, none, nullptr, "Value out of range" },
        { 32767.0, 2, none, none, "7FFF", "" },
        { 32768.0, 2, none, none, nullptr, "Value out of range" },
        { 8388607.0, 3, none, none, "7FFFFF", "" },
        { 8388608.0, 3, none, none, nullptr, "Value out of range" },
        { 2147483647.0, 4, none, none, "7FFFFFFF", "" },
        { 2147483648.0, 4, none, none, nullptr, "Value out of range" },
        { -2147483648.0, 4, none, none, "80000000", "" },
        { 100.0, 1, 1.0, -40.0, nullptr, "Value out of range" }, // raw 140 in one byte
        { 1.0, 5, none, none, nullptr, "Unsupported DID size" },
        { 1.0, 0, none, none, nullptr, "Unsupported DID size" },
        { std::nan(""), 2, none, none, nullptr, "Value is not a number" },
    };
    for (const EncodeCase& c : cases) {
        QString why;
        const auto got = DIDValue::encodeNumber(c.shown, c.size, c.factor, c.offset, &why);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.shown << " " << why.toStdString();
            EXPECT_EQ(got->toHex().toUpper(), QByteArray(c.bytes)) << c.shown;
            // What is written reads back as the value (within the raw step).
            const double step = c.factor ? *c.factor : 1.0;
            EXPECT_NEAR(DIDValue::decodeNumber(*got, c.factor, c.offset), c.shown, step) << c.shown;
        } else {
            EXPECT_FALSE(got) << c.shown;
            EXPECT_EQ(why, QString(c.error)) << c.shown;
        }
    }
}

TEST(ParameterCodec, BooleansReadZeroAsOffAndAnythingElseAsOn)
{
    EXPECT_EQ(DIDValue::decodeBoolean(hex("00")), TOGGLE_OFF);
    EXPECT_EQ(DIDValue::decodeBoolean(hex("05")), TOGGLE_ON);
    EXPECT_EQ(DIDValue::decodeBoolean(hex("0000")), TOGGLE_OFF);
    EXPECT_EQ(DIDValue::decodeBoolean(hex("0100")), TOGGLE_ON);
    const struct {
        int state;
        int size;
        const char* bytes;
    } cases[] = { { TOGGLE_ON, 1, "01" }, { TOGGLE_OFF, 1, "00" }, { TOGGLE_ON, 2, "0001" },
        { TOGGLE_ON, 4, "00000001" } };
    for (const auto& c : cases)
        EXPECT_EQ(DIDValue::encodeBoolean(c.state, c.size)->toHex().toUpper(), QByteArray(c.bytes));
    QString why;
    EXPECT_FALSE(DIDValue::encodeBoolean(TOGGLE_ON, 5, &why));
    EXPECT_EQ(why, "Unsupported DID size");
}

TEST(ParameterCodec, TextIsDecodedWholeAndWrittenPaddedToSixteenBytes)
{
    const struct {
        QByteArray bytes;
        QString text;
    } reads[] = {
        { QByteArray("HELLO") + QByteArray(11, '\0'), QStringLiteral("HELLO") },
        { QByteArray("ABCDEFGHIJKLMNOP"), QStringLiteral("ABCDEFGHIJKLMNOP") }, // no padding
        { QByteArray(16, char(0xFF)), QString() }, // restored: no text
        // A two-byte character across what were two frames stays whole.
        { QByteArray("ABCDEFGHI") + QByteArray("\xC3\xA9", 2) + QByteArray(5, '\0'),
            QStringLiteral("ABCDEFGHI\u00E9") },
        { QByteArray("A\x01"
                     "B\xFF",
              4),
            QStringLiteral("AB") }, // control and undecodable bytes dropped
    };
    for (const auto& r : reads)
        EXPECT_EQ(DIDValue::decodeText(r.bytes), r.text) << r.bytes.toHex().toStdString();

    EXPECT_EQ(*DIDValue::encodeText(QStringLiteral("ABC")), QByteArray("ABC") + QByteArray(13, '\0'));
    EXPECT_EQ(*DIDValue::encodeText(QStringLiteral("ABCDEFGHIJKLMNOP")), QByteArray("ABCDEFGHIJKLMNOP"));
    QString why;
    EXPECT_FALSE(DIDValue::encodeText(QStringLiteral("ABCDEFGHIJKLMNOPQ"), &why));
    EXPECT_EQ(why, "Text longer than 16 bytes");
    // Sixteen bytes, not characters: eight two-byte characters fit, nine do not.
    EXPECT_TRUE(DIDValue::encodeText(QString(8, QChar(0xE9))));
    EXPECT_FALSE(DIDValue::encodeText(QString(9, QChar(0xE9))));
}

TEST(ParameterCodec, RequestFrames)
{
    EXPECT_EQ(ParameterSession::readFrame(0x2200).toHex(), QByteArray("0322220055555555"));
    EXPECT_EQ(ParameterSession::textFlowControl().toHex(), QByteArray("3000140000000000"));
    const auto one = ParameterSession::writeFrames({ BOOLEAN, 0x2100, 1 }, hex("01"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].toHex(), QByteArray("042e210001555555"));
    const auto two = ParameterSession::writeFrames({ BOOLEAN, 0x2102, 2 }, hex("0001"));
    EXPECT_EQ(two[0].toHex(), QByteArray("052e210200015555"));
    const auto text = ParameterSession::writeFrames({ DM19, 0x2000, 16 }, *DIDValue::encodeText("ABC"));
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0].toHex(), QByteArray("10132e2000414243"));
    EXPECT_EQ(text[1].toHex(), QByteArray("2100000000000000"));
    EXPECT_EQ(text[2].toHex(), QByteArray("2200000000000000"));
}

TEST(ParameterCodec, TheMasterListKeepsItsOrderAndKinds)
{
    const DIDTable t = parseDIDParameterData(QStringLiteral(TARVIK_DATA_DIR "/DID_master_list.toml"));
    ASSERT_GE(t.size(), 10u);
    EXPECT_EQ(t.front().did, 0x2000);
    EXPECT_EQ(t.front().kind(), DM19);
    EXPECT_EQ(t.front().sizeBytes(), 16);
    std::set<int> sizes;
    std::set<int> kinds;
    int previous = -1;
    for (const DIDRecord& r : t) {
        EXPECT_GT(r.did, previous) << "file order";
        previous = r.did;
        kinds.insert(r.kind());
        if (r.kind() == NUMBER)
            sizes.insert(r.sizeBytes());
        EXPECT_TRUE(DIDValue::sizeProblem(r.kind(), r.kind() == DM19 ? 16 : r.sizeBytes()).isEmpty())
            << r.did;
    }
    EXPECT_EQ(kinds, (std::set<int> { NUMBER, BOOLEAN, DM19 }));
    EXPECT_EQ(sizes, (std::set<int> { 1, 2, 3, 4 }));
    const auto fanOn = std::find_if(t.begin(), t.end(), [](const DIDRecord& r) { return r.did == 0x2200; });
    ASSERT_NE(fanOn, t.end());
    EXPECT_EQ(fanOn->unit, "C");
    EXPECT_EQ(*fanOn->factor, 0.1);
    EXPECT_EQ(*fanOn->offset, -40.0);
    const auto speed = std::find_if(t.begin(), t.end(), [](const DIDRecord& r) { return r.did == 0x2203; });
    EXPECT_FALSE(speed->factor);
    EXPECT_TRUE(speed->unit == "rpm");
}

TEST(ParameterCodec, AMissingOrBrokenMasterListGivesNoLinesAndOneErrorLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(Log::openFile(dir.filePath("m.log")));
    testsupport::writeFile(dir.filePath("bad.toml"), "[\"8192\"\n\"DID Name\" = ");
    QString why;
    EXPECT_TRUE(parseDIDParameterData(dir.filePath("missing.toml"), &why).empty());
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(parseDIDParameterData(dir.filePath("bad.toml")).empty());
    Log::closeFile();
    EXPECT_EQ(testsupport::readFile(dir.filePath("m.log")).count("In parseDIDParameterData"), 2);
}

// A size must fit its kind: a record whose size is missing, misspelled or
// out of 1 to 4 bytes (16 for the text DID) is left out, logged and listed.
TEST(ParameterCodec, MasterListRecordsWithoutAFittingSizeAreLeftOutAndListed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(Log::openFile(dir.filePath("m.log")));
    const auto record = [](const char* did, const char* size, const char* type) {
        return QByteArray("[\"") + did + "\"]\n\"DID Name\" = \"P" + did + "\"\n\"Identifier(Decimal)\" = \""
            + did + "\"\n" + size + "\"Type\" = \"" + type + "\"\n\"Unit\" = \"NaN\"\n\"Factor\" = \"NaN\"\n"
            + "\"Offset\" = \"NaN\"\n\"Value\" = 0\n\n";
    };
    testsupport::writeFile(dir.filePath("list.toml"),
        record("8448", "\"Size(Decimal)\" = 8\n", "BOOLEAN") // kept
            + record("8449", "", "BOOLEAN") // missing
            + record("8450", "\"Size(Decimal)\" = \"eight\"\n", "BOOLEAN") // misspelled
            + record("8451", "\"Size(Decimal)\" = 0\n", "INTEGER")
            + record("8452", "\"Size(Decimal)\" = 40\n", "INTEGER") // five bytes
            + record("8453", "\"Size(Decimal)\" = 12\n", "INTEGER") // no whole byte
            + record("8192", "\"Size(Decimal)\" = 64\n", "TEXT")); // text DID of 8 bytes
    QStringList refused;
    const DIDTable t = parseDIDParameterData(dir.filePath("list.toml"), nullptr, &refused);
    Log::closeFile();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].did, 8448);
    ASSERT_EQ(refused.size(), 6) << refused.join('\n').toStdString();
    EXPECT_EQ(refused[0], "DID 8449 (P8449): size \"\" bits is not one a number or boolean DID can have");
    EXPECT_EQ(
        refused[1], "DID 8450 (P8450): size \"eight\" bits is not one a number or boolean DID can have");
    EXPECT_EQ(refused[5], "DID 8192 (P8192): size \"64\" bits is not one a text DID can have");
    const QString log = testsupport::readFile(dir.filePath("m.log"));
    for (const QString& why : refused)
        EXPECT_TRUE(log.contains(why)) << why.toStdString();
}

// Files: records checked against the master list.
class ParameterFileTest : public ::testing::Test {
protected:
    DIDTable master = parseDIDParameterData(QStringLiteral(TARVIK_DATA_DIR "/DID_master_list.toml"));

    ParameterFile::Content read(const QByteArray& text)
    {
        const IniParseResult r = IniDocument::parse(text);
        EXPECT_TRUE(r.ok()) << r.error.toStdString();
        if (!r.ok())
            return {};
        return ParameterFile::read(*r.document, master);
    }
};

TEST_F(ParameterFileTest, SavedRecordsReadBackAndTextStaysText)
{
    std::vector<ParameterLineData> lines(3);
    lines[0] = { "Calibration Identification", QStringLiteral("12345"), "", 0x2000, 16, none, none, DM19 };
    lines[1] = { "Fan Override Enable", 2.0, "", 0x2100, 1, none, none, BOOLEAN };
    lines[2] = { "Coolant Fan-On Temperature", -12.5, "\u00B0C", 0x2200, 2, 0.1, -40.0, NUMBER };
    const IniDocument doc = ParameterFile::toConfigParser(lines);
    EXPECT_EQ(doc.sectionNames(), (QStringList { "0", "1", "2" }));
    EXPECT_EQ(doc.keys("2"),
        (QStringList { "label", "value", "unit", "did_id", "did_size", "factor", "offset", "did_type" }));
    EXPECT_EQ(*doc.value("0", "unit"), "None");
    EXPECT_EQ(*doc.value("0", "factor"), "None");
    EXPECT_EQ(*doc.value("1", "value"), "2");
    EXPECT_EQ(*doc.value("2", "value"), "-12.5");
    EXPECT_EQ(*doc.value("2", "factor"), "0.1");
    EXPECT_EQ(*doc.value("2", "offset"), "-40.0");

    const ParameterFile::Content back = read(doc.serialize());
    ASSERT_TRUE(back.ok()) << back.error.toStdString();
    ASSERT_EQ(back.lines.size(), 3u);
    EXPECT_EQ(back.lines[0].value.type(), QVariant::String);
    EXPECT_EQ(back.lines[0].value.toString(), "12345");
    EXPECT_EQ(back.lines[1].value.toDouble(), 2.0);
    EXPECT_EQ(back.lines[2].value.toDouble(), -12.5);
    EXPECT_EQ(back.lines[2].unit, "C"); // the master list's
    EXPECT_EQ(back.lines[2].did_size, 2);
}

TEST_F(ParameterFileTest, FilesThatWouldWriteWhatTheControllerDoesNotHoldAreRefused)
{
    const auto section = [](const char* did, const char* size, const char* type, const char* value) {
        return QByteArray("[0]\nlabel = X\nvalue = ") + value + "\nunit = None\ndid_id = " + did
            + "\ndid_size = " + size + "\nfactor = None\noffset = None\ndid_type = " + type + "\n";
    };
    const struct {
        QByteArray file;
        const char* reason;
    } cases[] = {
        { section("61849", "2", "1", "5"), "Section [0]: DID 61849 (0xF199) is not in the master list" },
        { section("8704", "4", "1", "25"),
            "Section [0]: did_size \"4\" is not the size of DID 8704 (2 bytes)" },
        { section("8704", "2", "2", "25"), "Section [0]: did_type \"2\" is not the type of DID 8704 (1)" },
        { section("8704", "2", "1", "hot"), "Section [0]: value \"hot\" is not a number" },
        { section("8706", "1", "1", "100"), "Section [0]: value \"100\": Value out of range" },
        { section("8448", "1", "2", "7"), "Section [0]: value \"7\" is not 0 or 2" },
        { section("8192", "16", "3", "ABCDEFGHIJKLMNOPQ"),
            "Section [0]: value \"ABCDEFGHIJKLMNOPQ\": Text longer than 16 bytes" },
        { section("8704", "2", "1", "25") + "colour = red\n", "Section [0]: unknown key \"colour\"" },
    };
    for (const auto& c : cases) {
        const ParameterFile::Content got = read(c.file);
        EXPECT_FALSE(got.ok()) << c.reason;
        EXPECT_EQ(got.error, QString(c.reason));
        EXPECT_TRUE(got.lines.empty());
    }
    // A file line of size 0 is refused even where a master-list record
    // claims that size.
    DIDTable sizeless = master;
    for (DIDRecord& r : sizeless)
        if (r.did == 8448)
            r.sizeBits = 0;
    const IniParseResult zero = IniDocument::parse(section("8448", "0", "2", "2"));
    ASSERT_TRUE(zero.ok());
    const ParameterFile::Content zeroRead = ParameterFile::read(*zero.document, sizeless);
    EXPECT_FALSE(zeroRead.ok());
    EXPECT_EQ(zeroRead.error, "Section [0]: did_size \"0\" is not the size of DID 8448 (0 bytes)");
    // A bad section costs only its own line: the others open, the bad ones are listed.
    const ParameterFile::Content mixed
        = read(section("8704", "2", "1", "25") + section("61849", "2", "1", "5").replace("[0]", "[1]")
            + section("8448", "0", "2", "2").replace("[0]", "[2]")
            + section("8448", "1", "2", "2").replace("[0]", "[3]"));
    ASSERT_TRUE(mixed.ok()) << mixed.error.toStdString();
    ASSERT_EQ(mixed.lines.size(), 2u);
    EXPECT_EQ(mixed.lines[0].did_id, 8704);
    EXPECT_EQ(mixed.lines[1].did_id, 8448);
    EXPECT_EQ(mixed.skipped,
        (QStringList { "Section [1]: DID 61849 (0xF199) is not in the master list",
            "Section [2]: did_size \"0\" is not the size of DID 8448 (1 bytes)" }));
    // A section without a label is skipped, not refused.
    const ParameterFile::Content skipped = read("[9]\nvalue = 1\n\n" + section("8704", "2", "1", "25"));
    ASSERT_TRUE(skipped.ok()) << skipped.error.toStdString();
    EXPECT_EQ(skipped.lines.size(), 1u);
    EXPECT_EQ(skipped.sections, 2);
}

} // namespace
