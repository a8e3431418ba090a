// DTC decoding over real DM1 and DM2 data, the text tables, the row IDs,
// the bytes of every request and of the DM22 clear, and the bench
// controllers' side of the same exchanges.

#include "DiagnosticFaults.h"
#include "TestSupport.h"
#include "core/GlobalVariables.h"
#include "dtc/DTCFunctions.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

const QString DATA = QStringLiteral(TARVIK_MONITOR_DATA_DIR);

class DTCDecoding : public ::testing::Test {
protected:
    void SetUp() override { loadDTCMonitorTables(DATA); }
};

TEST_F(DTCDecoding, FieldsDecodeToTheirTexts)
{
    struct Case {
        const char* field;
        const char* spn;
        quint8 fmi;
        const char* fmiText;
        bool cm;
        const char* oc;
    } cases[] = {
        { "F4F3FF85", "0x7F3F4", 31, "Condition exists", true, "5" },
        { "64000103", "0x64", 1, "Value valid but below its normal range (most severe)", false, "3" },
        { "00000000", "0x0", 0, "Value valid but above its normal range (most severe)", false, "0" },
        { "6400017F", "0x64", 1, "Value valid but below its normal range (most severe)", false, "127" },
        { "640001FF", "0x64", 1, "Value valid but below its normal range (most severe)", true, "127" },
        { "A8000C01", "0xA8", 12, "Intelligent device or component faulty", false, "1" },
    };
    for (const Case& c : cases) {
        const auto d = parseDTCMessage(QString(), hex(c.field));
        ASSERT_TRUE(d) << c.field;
        EXPECT_EQ(d->spnText, QString::fromLatin1(c.spn)) << c.field;
        EXPECT_EQ(d->fmi, c.fmi) << c.field;
        EXPECT_EQ(d->fmiText, QString::fromUtf8(c.fmiText)) << c.field;
        EXPECT_EQ(d->cm, c.cm) << c.field;
        EXPECT_EQ(d->ocText, QString::fromLatin1(c.oc)) << c.field;
    }
    EXPECT_FALSE(parseDTCMessage(QString(), hex("640001")));
}

TEST_F(DTCDecoding, MessagesSplitIntoWholeFields)
{
    struct Case {
        const char* name;
        const char* data;
        QStringList spns;
    } cases[] = {
        // One DTC in a single frame: the two 0xFF padding bytes add nothing.
        { "one DTC", "0400F4F3FF85FFFF", { "0x7F3F4" } },
        // No fault: one all-zero field.
        { "no fault", "000000000000FFFF", { "0x0" } },
        { "14 bytes", "04FF6400010368000203A8000C01", { "0x64", "0x68", "0xA8" } },
        { "5 bytes", "0400640001", {} },
        { "short remainder", "040064000103FFFFFF", { "0x64" } },
        // Several DTCs reassembled from a BAM transfer.
        { "many by BAM",
            "4403"
            "64000103"
            "6E000304"
            "A8000C01"
            "F4F3FF85"
            "00F20705"
            "01F20706",
            { "0x64", "0x6E", "0xA8", "0x7F3F4", "0xF200", "0xF201" } },
    };
    for (const Case& c : cases) {
        QStringList spns;
        for (const DecodedDTC& d : splitDTCs(QString(), hex(c.data)))
            spns << d.spnText;
        EXPECT_EQ(spns, c.spns) << c.name;
    }
}

TEST_F(DTCDecoding, DescriptionsFollowTheNodesSystem)
{
    GlobalVariables().setSystem(0x4E, QStringLiteral("E-Fan"));
    GlobalVariables().setSystem(0xBC, QStringLiteral("BTMS"));
    GlobalVariables().setSystem(0x77, QString());
    const QByteArray stalled = hex("F4F3FF85");
    const QString efan = parseDTCMessage(systemOf(0x4E), stalled)->description;
    EXPECT_EQ(efan,
        QStringLiteral("Name         : Fan Stalled\nDescription: A fan does not turn although it is "
                       "commanded and supplied. Check the fan for ice, debris or a seized bearing."));
    // An address the connection loop never recorded gets the E-Fan texts.
    EXPECT_EQ(parseDTCMessage(systemOf(0x12), stalled)->description, efan);
    // The empty system: no description.
    EXPECT_EQ(parseDTCMessage(systemOf(0x77), stalled)->description, QString());

    const QString btms = describeDTC(systemOf(0xBC), 520192, 3);
    EXPECT_TRUE(btms.startsWith(QStringLiteral("Name         : Coolant Inlet Temperature Sensor Short High\n"
                                               "Description: ")))
        << btms.toStdString();
    EXPECT_TRUE(btms.contains(QStringLiteral("\nStrategy     : Check the inlet sensor")))
        << btms.toStdString();
    EXPECT_EQ(describeDTC(QStringLiteral("BTMS"), 1, 1), QString());
}

TEST_F(DTCDecoding, EFanEntriesWithoutTheirKeysGiveNoText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.filePath(QStringLiteral("EFan_DM1.toml")),
        "[100.1]\n\"Fault Type\" = \"Only a type\"\n"
        "[100.2]\n\"Fault Type\" = \"Both\"\n\"Description\" = \"Text\"\n"));
    EXPECT_EQ(translateEFanSPN(100, 1, dir.path()), QString());
    EXPECT_EQ(translateEFanSPN(100, 2, dir.path()), QStringLiteral("Name         : Both\nDescription: Text"));
    EXPECT_EQ(translateEFanSPN(100, 3, dir.path()), QString());
    // An edited file counts from the next look-up on.
    ASSERT_TRUE(testsupport::writeFile(dir.filePath(QStringLiteral("EFan_DM1.toml")),
        "[100.2]\n\"Fault Type\" = \"New\"\n\"Description\" = \"Text, longer\"\n"));
    EXPECT_EQ(translateEFanSPN(100, 2, dir.path()),
        QStringLiteral("Name         : New\nDescription: Text, longer"));
    ASSERT_TRUE(testsupport::writeFile(dir.filePath(QStringLiteral("EFan_DM1.toml")), "[100.2\n"));
    EXPECT_EQ(translateEFanSPN(100, 2, dir.path()), QString());
}

TEST_F(DTCDecoding, TablesKeepFileOrderAndTheLaterOfTwoTextsWins)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("FMI_Guidance.toml"));
    ASSERT_TRUE(testsupport::writeFile(file, "\"9\" = \"Nine\"\n\"1\" = \"Same\"\n\"5\" = \"Same\"\n"));
    const OrderedTextTable fmi = parseFMIGuidance(file);
    EXPECT_EQ(fmi.keys, (QStringList { "9", "1", "5" }));
    EXPECT_EQ(parseFMIGuidanceDesc(file).values.value(QStringLiteral("Same")), QStringLiteral("5"));

    const OrderedTextTable shipped = parseFMIGuidance(DATA + QStringLiteral("/FMI_Guidance.toml"));
    QStringList expected;
    for (int i = 0; i < 32; ++i)
        expected << QString::number(i);
    EXPECT_EQ(shipped.keys, expected);
    EXPECT_EQ(parseSourceAddressName(DATA + QStringLiteral("/Source_address_name.toml")).keys.first(),
        QStringLiteral("4E"));
}

TEST_F(DTCDecoding, WithoutTablesTheHexFormsShow)
{
    QTemporaryDir empty;
    loadDTCMonitorTables(empty.path());
    EXPECT_TRUE(FMI_DESCRIPTION().isEmpty());
    EXPECT_EQ(nodeName(0x4E), QStringLiteral("Proprietary_0x4E"));
    EXPECT_EQ(nodeName(0), QStringLiteral("Proprietary_0x0"));
    EXPECT_EQ(parseDTCMessage(QString(), hex("F4F3FF85"))->fmiText, QStringLiteral("0x1F"));
    EXPECT_EQ(parseDTCMessage(QString(), hex("64000C03"))->fmiText, QStringLiteral("0xC"));
    EXPECT_EQ(parseDTCMessage(QString(), hex("00000000"))->fmiText, QStringLiteral("0x0"));
    loadDTCMonitorTables(DATA);
    EXPECT_EQ(nodeName(0x4E), QStringLiteral("E-Fan Controller"));
    EXPECT_EQ(addressText(0x4E), QStringLiteral("0x4E"));
    EXPECT_EQ(addressText(0), QStringLiteral("0x0"));
}

TEST_F(DTCDecoding, RowIdsReadBack)
{
    struct Case {
        int address, position;
        const char* id;
    } cases[]
        = { { 0x4E, 1, "4E.01" }, { 0x01, 12, "01.12" }, { 0x00, 3, "00.03" }, { 0xBC, 104, "BC.104" } };
    for (const Case& c : cases) {
        EXPECT_EQ(rowID(c.address, c.position), QString::fromLatin1(c.id));
        const auto back = parseRowID(QString::fromLatin1(c.id));
        ASSERT_TRUE(back) << c.id;
        EXPECT_EQ(back->first, c.address);
        EXPECT_EQ(back->second, c.position - 1);
    }
    EXPECT_FALSE(parseRowID(QStringLiteral("4E01")));
    EXPECT_FALSE(parseRowID(QStringLiteral("XY.01")));
}

TEST_F(DTCDecoding, EveryRequestAndClearHasItsBytes)
{
    struct Sent {
        quint32 pgn;
        int pri, sa, da;
        QByteArray data;
        int size;
    };
    std::vector<Sent> sent;
    const DMRequestSender sender([&](quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size) {
        sent.push_back({ pgn, pri, sa, da, data, size });
        return AdapterResult::success();
    });
    sender.request(dtc::DM1_PGN, 0x4E);
    sender.request(dtc::DM1_PGN, 0xFF);
    sender.request(dtc::DM2_PGN, 0x01);
    sender.request(dtc::DM3_PGN, 0xBC);
    sender.request(dtc::DM11_PGN, 0xFF);
    const auto a = generateDM22Request(0x4E, 0, 0x7F3F4, 31);
    const auto b = generateDM22Request(0x00, 2, 0x64, 12);
    ASSERT_TRUE(a && b);
    sender.dm22(*a);
    sender.dm22(*b);
    const struct {
        quint32 pgn;
        int da;
        const char* data;
    } expected[] = {
        { 0xEA00, 0x4E, "CAFE00" },
        { 0xEA00, 0xFF, "CAFE00" },
        { 0xEA00, 0x01, "CBFE00" },
        { 0xEA00, 0xBC, "CCFE00" },
        { 0xEA00, 0xFF, "D3FE00" },
        { 0xC300, 0x4E, "11FFFFFFFFF4F3FF" },
        { 0xC300, 0x00, "11FFFFFFFF64000C" },
    };
    ASSERT_EQ(sent.size(), std::size(expected));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].pgn, expected[i].pgn) << i;
        EXPECT_EQ(sent[i].pri, 6) << i;
        EXPECT_EQ(sent[i].sa, 0xF9) << i;
        EXPECT_EQ(sent[i].da, expected[i].da) << i;
        EXPECT_EQ(sent[i].data.toHex().toUpper(), QByteArray(expected[i].data)) << i;
        EXPECT_EQ(sent[i].size, sent[i].data.size()) << i;
    }
    EXPECT_EQ(b->position, 2);
    EXPECT_FALSE(generateDM22Request(0x4E, 0, 0x80000, 1));
    EXPECT_FALSE(generateDM22Request(0x4E, 0, 1, 32));
    EXPECT_FALSE(generateDM22Request(0x4E, -1, 1, 1));
}

TEST_F(DTCDecoding, Dm22RepliesReadAsTheirReasons)
{
    struct Case {
        const char* data;
        const char* text;
        bool positive;
    } cases[] = {
        { "12FFFFFFFF640001", "Cleared", true },
        { "1302FFFFFF640001", "DTC unknown or does not exist", false },
        { "1301FFFFFF640001", "Access denied", false },
        { "0303FFFFFF640001", "DTC no longer previously active", false },
        { "1304FFFFFF640001", "DTC no longer active", false },
        { "1377FFFFFF640001", "Refused, reason 0x77", false },
        { "11FFFFFFFF640001", "", false },
        { "1302", "", false },
        { "12FFFFFFFF6400", "", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dm22ReplyText(hex(c.data)), QString::fromLatin1(c.text)) << c.data;
        EXPECT_EQ(dm22ReplyIsPositive(hex(c.data)), c.positive) << c.data;
    }
    EXPECT_EQ(dm22ReplyDTC(hex("12FFFFFFFFF4F3FF")), std::make_pair(quint32(0x7F3F4), quint8(31)));
}

// The bench side: what the simulated controllers send and answer.

TEST(BenchDiagnostics, ListsMoveAndDm22Answers)
{
    using namespace bench;
    std::vector<Dtc> active { { 100, 1, 3 }, { 521204, 31, 5 } }, previous { { 168, 1, 2 } };
    updateFaultLists(active, previous, { { 521204, 31, 6 } });
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_EQ(previous[1], (Dtc { 100, 1, 3 }));
    updateFaultLists(active, previous, { { 521204, 31, 6 }, { 168, 1, 3 } });
    EXPECT_EQ(previous.size(), 1u); // 168:1 is active again

    struct Case {
        const char* name;
        Bytes request;
        std::optional<uint8_t> refusal;
        const char* reply;
    } cases[] = {
        { "active clear", encodeDm22(0x11, 0xFF, 521204, 31), std::nullopt, "12FFFFFFFFF4F3FF" },
        { "unknown", encodeDm22(0x11, 0xFF, 521204, 31), std::nullopt, "1302FFFFFFF4F3FF" },
        { "0x11 on a previously active DTC", encodeDm22(0x11, 0xFF, 100, 1), std::nullopt,
            "12FFFFFFFF640001" },
        { "previously active clear of an active DTC", encodeDm22(0x01, 0xFF, 168, 1), std::nullopt,
            "0303FFFFFFA80001" },
        { "refused", encodeDm22(0x11, 0xFF, 168, 1), kDm22ReasonAccessDenied, "1301FFFFFFA80001" },
    };
    for (const Case& c : cases) {
        const Bytes reply = answerDm22(c.request, active, previous, c.refusal);
        EXPECT_EQ(toHex(reply), c.reply) << c.name;
    }
    EXPECT_EQ(active.size(), 1u);
    EXPECT_TRUE(previous.empty());
    EXPECT_TRUE(answerDm22(encodeDm22(0x12, 0xFF, 1, 1), active, previous, std::nullopt).empty());
}

TEST(BenchDiagnostics, LampsAndMessageBytes)
{
    using namespace bench;
    const auto lamps = lampsFromText("mil:slow,awl,protect:fast");
    ASSERT_TRUE(lamps);
    // States: MIL 01, RSL 00, AWL 01, Protect 01; flash codes: 00, 00 (off), 11, 01.
    EXPECT_EQ(lamps->statusByte(), 0x45);
    EXPECT_EQ(lamps->flashByte(), 0x0D);
    const Lamps defaults;
    EXPECT_EQ(defaults.statusByte(), 0x04);
    EXPECT_EQ(defaults.flashByte(), 0x00);
    EXPECT_EQ(toHex(encodeDiagnosticMessage(0x45, 0x3D, { { 100, 1, 3 } })), "453D64000103FFFF");
    EXPECT_EQ(toHex(encodeDiagnosticMessage(0, 0xFF, {})), "00FF00000000FFFF");
    EXPECT_EQ(encodeDiagnosticMessage(0x04, 0xFF, { { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } }).size(), 14u);
    EXPECT_FALSE(lampsFromText("mil:blink"));
    EXPECT_FALSE(lampsFromText("horn"));
}

} // namespace
