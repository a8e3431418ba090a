// The reports' data side: the master list's groups, the request frames, the
// assembly of replies, the decoding of records and the texts shown.

#include "uds/HistogramData.h"
#include "FakeUdsBus.h"
#include "TestSupport.h"
#include "uds/HistogramSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Histogram;
using namespace std::chrono_literals;

namespace {

QByteArray hex(const char* h)
{
    return QByteArray::fromHex(h);
}

TEST(HistogramMasterList, RecordNamesGiveRolesAndGroups)
{
    const struct {
        const char* name;
        Role role;
        const char* group;
    } cases[] = {
        { "Coolant Temperature Hist xAxis", Role::XAxis, "Coolant Temperature" },
        { "Coolant Temperature Hist Values", Role::YAxis, "Coolant Temperature" },
        { "Coolant Temperature Total", Role::Total, "Coolant Temperature" },
        { "Coolant Temperature Life", Role::Life, "Coolant Temperature" },
        { "Pump Runtime", Role::Life, "Pump Ru" },
        { "Heater Hist values", Role::Life, "Heater Hist v" },
    };
    for (const auto& c : cases) {
        const auto [role, group] = roleOf(c.name);
        EXPECT_EQ(role, c.role) << c.name;
        EXPECT_EQ(group, c.group) << c.name;
    }
    EXPECT_EQ(degreeRule("C"), "\u00B0C");
    EXPECT_EQ(degreeRule("F"), "\u00B0F");
    EXPECT_EQ(degreeRule("c"), "c");
    EXPECT_EQ(degreeRule("\u00B0C"), "\u00B0C");
}

TEST(HistogramMasterList, TheShippedListGivesItsTabsInFileOrder)
{
    QString error;
    const auto groups
        = parseDIDParameterHistogramData(TARVIK_DATA_DIR "/DID_master_list_histogram.toml", &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const auto tabs = tabsOf(groups);
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[0].group, "Coolant Temperature");
    EXPECT_EQ(tabs[0].x_label, "\u00B0C");
    EXPECT_DOUBLE_EQ(tabs[0].x_factor, 0.1);
    EXPECT_DOUBLE_EQ(tabs[0].x_offset, -40);
    EXPECT_EQ(tabs[0].total_did, 64786);
    EXPECT_EQ(tabs[0].life_did, 64787);
    EXPECT_EQ(tabs[2].group, "Coolant Pump Duty Cycle");
    EXPECT_EQ(tabs[2].life_did, std::nullopt);
    EXPECT_EQ(tabs[3].total_did, std::nullopt);
    EXPECT_EQ(readingOrder(groups).size(), 13u);
}

TEST(HistogramMasterList, AnyFaultGivesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("list.toml");
    const QByteArray good = "[a]\n\"DID Name\" = \"Fan Hist xAxis\"\n\"Identifier(Decimal)\" = \"100\"\n"
                            "\"Unit\" = \"rpm\"\n\"Factor\" = \"0.5\"\n\"Offset\" = 0\n"
                            "[b]\n\"DID Name\" = \"Fan Hist Values\"\n\"Identifier(Decimal)\" = 101\n"
                            "\"Unit\" = \"s\"\n\"Factor\" = 1\n\"Offset\" = 0\n";
    ASSERT_TRUE(testsupport::writeFile(path, good));
    auto groups = parseDIDParameterHistogramData(path);
    ASSERT_EQ(tabsOf(groups).size(), 1u);
    EXPECT_EQ(tabsOf(groups)[0].x_did, 100);
    EXPECT_DOUBLE_EQ(tabsOf(groups)[0].x_factor, 0.5);

    for (const QByteArray& bad : { "x = 1\n" + good, good + "[c]\n\"DID Name\" = \"No unit\"\n",
             good
                 + "[c]\n\"DID Name\" = \"A Total\"\n\"Unit\" = \"s\"\n\"Identifier(Decimal)\" = \"0x10\"\n"
                   "\"Factor\" = 1\n\"Offset\" = 0\n",
             QByteArray("[a\n") }) {
        ASSERT_TRUE(testsupport::writeFile(path, bad));
        QString error;
        EXPECT_TRUE(parseDIDParameterHistogramData(path, &error).empty()) << bad.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_TRUE(parseDIDParameterHistogramData(dir.filePath("missing.toml")).empty());

    // An identifier written as a floating-point number counts when it is a
    // whole number in range; any other is refused (6.4e19 once reached an
    // undefined conversion).
    const QByteArray values = "[b]\n\"DID Name\" = \"Fan Hist Values\"\n\"Identifier(Decimal)\" = 101\n"
                              "\"Unit\" = \"s\"\n\"Factor\" = 1\n\"Offset\" = 0\n";
    auto withId = [&](const char* id) {
        return "[a]\n\"DID Name\" = \"Fan Hist xAxis\"\n\"Identifier(Decimal)\" = " + QByteArray(id)
            + "\n\"Unit\" = \"rpm\"\n\"Factor\" = 1\n\"Offset\" = 0\n" + values;
    };
    ASSERT_TRUE(testsupport::writeFile(path, withId("100.0")));
    groups = parseDIDParameterHistogramData(path);
    ASSERT_EQ(tabsOf(groups).size(), 1u);
    EXPECT_EQ(tabsOf(groups)[0].x_did, 100);
    for (const char* id : { "6.4e19", "-1.0", "65536.0", "100.5", "nan", "inf", "-inf" }) {
        ASSERT_TRUE(testsupport::writeFile(path, withId(id)));
        QString error;
        EXPECT_TRUE(parseDIDParameterHistogramData(path, &error).empty()) << id;
        EXPECT_FALSE(error.isEmpty()) << id;
    }
}

TEST(HistogramFrames, ReadAndResetFrames)
{
    EXPECT_EQ(getReadMsg(0x1234), hex("0322123455555555"));
    EXPECT_EQ(readFlowControl(), hex("3000020000000000"));
    const auto reset = getUDSResetMsg(0x1234);
    ASSERT_EQ(reset.size(), 7u);
    EXPECT_EQ(reset[0], hex("102B2E1234FFFFFF"));
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(reset[size_t(i)], QByteArray(1, char(0x20 + i)) + QByteArray(7, char(0xFF)));
    EXPECT_EQ(reset[6], hex("26FFFF5555555555"));
}

// The session's reads over a fake bus on a fake clock: the exchange takes
// only the read's own reply, reassembled in sequence.
TEST(HistogramReplies, AReadTakesOnlyItsOwnReplyInSequence)
{
    using Kind = HistogramSession::ReadOutcome::Kind;
    using Frames = std::vector<std::pair<std::chrono::milliseconds, const char*>>;
    struct Case {
        const char* name;
        int did;
        Frames frames; // the controller's, after the request
        Kind kind;
        int nrc = 0;
        int received = 0;
    };
    const Frames whole = { { 25ms, "102B621234000000" }, { 26ms, "2100000000000000" },
        { 27ms, "2200000000000000" }, { 28ms, "2300000000000000" }, { 29ms, "2400000000000000" },
        { 30ms, "2500000000000000" }, { 31ms, "26000AAAAAAAAAAA" } };
    const std::vector<Case> cases = {
        { "a whole 40-byte record whose last number is 10", 0x1234, whole, Kind::Complete },
        { "a 4-byte total in a single frame: 24 hours", 0x1235, { { 5ms, "0762123500015180" } },
            Kind::Complete },
        { "another identifier, another service, a flow control and a short frame are not taken", 0x1234,
            { { 5ms, "102B621299000000" }, { 6ms, "0762123500015180" }, { 7ms, "3000000000000000" },
                { 8ms, "03" }, { 9ms, "036E1234AAAAAAAA" } },
            Kind::NoReply },
        { "refused", 0x1234, { { 5ms, "037F2231AAAAAAAA" } }, Kind::Refused, 0x31 },
        { "a response pending is no refusal", 0x1234, { { 5ms, "037F2278AAAAAAAA" } }, Kind::NoReply },
        { "a response pending gives the final reply the longer wait", 0x1235,
            { { 5ms, "037F2278AAAAAAAA" }, { 2500ms, "0762123500015180" } }, Kind::Complete },
        { "a consecutive frame out of sequence breaks the reply: no made-up data", 0x1234,
            { { 25ms, "102B621234000000" }, { 26ms, "2100000000000000" }, { 27ms, "2300000000000000" } },
            Kind::Partial, 0, 10 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeUdsBus bus;
        bus.controller = [&c](testsupport::FakeUdsBus& b, quint8, const QByteArray& f) {
            if (quint8(f.at(1)) != UdsService::ReadDataByIdentifier)
                return; // the read's flow control
            for (const auto& [at, frame] : c.frames)
                b.reply(at, 0x4E, frame);
        };
        HistogramSession session(bus, bus, { 0x4E }, HistogramSession::Timing {});
        session.start();
        const HistogramSession::ReadOutcome r = session.read(c.did);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.nrc, c.nrc);
        EXPECT_EQ(r.received, c.received);
        if (c.kind == Kind::Complete && c.did == 0x1234) {
            ASSERT_EQ(r.record.size(), 40);
            EXPECT_EQ(r.record.right(4), hex("0000000A"));
        } else if (c.kind == Kind::Complete) {
            EXPECT_EQ(secondsOf(r.record), 86400u);
        } else {
            EXPECT_TRUE(r.record.isEmpty());
        }
    }
}

// The session's resets: the write's own reply, a flow control not taken.
TEST(HistogramReplies, AResetTakesTheWritesReply)
{
    using Kind = HistogramSession::ResetOutcome::Kind;
    struct Case {
        std::vector<const char*> frames;
        Kind kind;
        int nrc;
    };
    const std::vector<Case> cases = {
        { { "3000000000000000", "036E1234AAAAAAAA" }, Kind::Accepted, 0 },
        { { "037F2E33AAAAAAAA" }, Kind::Refused, 0x33 },
    };
    for (const Case& c : cases) {
        testsupport::FakeUdsBus bus;
        bus.controller = [&c](testsupport::FakeUdsBus& b, quint8, const QByteArray& f) {
            if (quint8(f.at(0)) != 0x26)
                return; // the reply after the last frame
            std::chrono::milliseconds at = 1ms;
            for (const char* frame : c.frames)
                b.reply(at++, 0x4E, frame);
        };
        HistogramSession session(bus, bus, { 0x4E }, HistogramSession::Timing {});
        session.start();
        const HistogramSession::ResetOutcome r = session.reset(0x1234);
        EXPECT_EQ(r.kind, c.kind) << c.frames.back();
        EXPECT_EQ(r.nrc, c.nrc);
        ASSERT_EQ(bus.sent.size(), 7u);
    }
}

TEST(HistogramDecoding, EdgesValuesAndLabels)
{
    QByteArray x, y;
    for (int i = 0; i < 10; ++i) {
        x += QByteArray::fromHex(QByteArray::number(i * 200, 16).rightJustified(8, '0'));
        y += QByteArray::fromHex(QByteArray::number(i * 30, 16).rightJustified(8, '0'));
    }
    const Decoded d = decode(x, y, 0.1, 0, 1, 0);
    ASSERT_EQ(d.edges.size(), 10u);
    EXPECT_EQ(edgeLabels(d.edges, "\u00B0C"),
        (QStringList { "Off", "\u2264 20.0", "\u2264 40.0", "\u2264 60.0", "\u2264 80.0", "\u2264 100.0",
            "\u2264 120.0", "\u2264 140.0", "\u2264 160.0", "> 180.0" }));
    EXPECT_EQ(edgeLabels(d.edges, "\u00B0F"),
        (QStringList { "\u2264 32.0", "\u2264 68.0", "\u2264 104.0", "\u2264 140.0", "\u2264 176.0",
            "\u2264 212.0", "\u2264 248.0", "\u2264 284.0", "\u2264 320.0", "> 356.0" }));
    EXPECT_EQ(edgeLabels({ 0, 5 }, "rpm"), (QStringList { "Off", "> 5.0" }));
    // Short records give as many whole numbers as both hold.
    EXPECT_EQ(decode(x.left(24), y, 1, 0, 1, 0).values.size(), 6u);
}

TEST(HistogramTexts, NumbersTimesAndConversions)
{
    for (const auto& [v, t] : std::vector<std::pair<double, const char*>> { { 50, "50.0" }, { -40, "-40.0" },
             { 12.5, "12.5" }, { 0.1 + 0.2, "0.30000000000000004" }, { 1e16, "1e+16" }, { 1e-5, "1e-05" },
             { 0.0001, "0.0001" }, { 123456789012345.0, "123456789012345.0" } })
        EXPECT_EQ(numberText(v), t) << v;

    const struct {
        std::vector<double> seconds;
        std::vector<double> shown;
        const char* unit;
    } conversions[] = {
        { { 3600, 10 }, { 60.0, 0.17 }, "Minute(s)" },
        { { 3601 }, { 1.0 }, "Hour(s)" },
        { { 60, 1 }, { 60, 1 }, "Second(s)" },
        { { 0, 30, 60, 90, 120, 150, 180, 210, 240, 5400 },
            { 0, 0.01, 0.02, 0.03, 0.03, 0.04, 0.05, 0.06, 0.07, 1.5 }, "Hour(s)" },
    };
    for (const auto& c : conversions) {
        const Shown s = autoTimeConversion(c.seconds);
        EXPECT_EQ(s.values, c.shown);
        EXPECT_EQ(s.unitWord, c.unit);
    }
    EXPECT_EQ(format_time_hhmmss(3661), "01:01:01");
    EXPECT_EQ(format_time_hhmmss(86400), "24:00:00");
    EXPECT_EQ(format_time_hhmmss(360000), "100:00:00");
    EXPECT_EQ(format_time_hhmmss_unit(3661), "1 hours, 1 minutes, 1 seconds");
    EXPECT_EQ(format_time_hhmmss_unit(1250 * 3600 + 0.5), "1,250 hours, 0 minutes, 0 seconds");
    EXPECT_EQ(format_time_hhmmss_unit(6480), "1 hours, 48 minutes, 0 seconds");
}

TEST(HistogramTexts, TotalsAndTheLifeBar)
{
    const Totals day = totalsOf(6480, 86400, 360000);
    EXPECT_EQ(day.totalText, "Total Time: 1 hours, 48 minutes, 0 seconds");
    EXPECT_TRUE(day.lifeDisplay);
    EXPECT_EQ(day.percentage, 24);
    EXPECT_EQ(day.barFormat, "24:00:00 / 100:00:00 (HH:MM:SS)    24%");
    EXPECT_EQ(day.barStyle, "QProgressBar::chunk{background-color:rgb(125, 194, 66);}");
    EXPECT_EQ(day.remaining, "Remaining Time: 76 hours, 0 minutes, 0 seconds");

    const Totals over = totalsOf(0, 360001, 360000);
    EXPECT_EQ(over.percentage, 100);
    EXPECT_EQ(over.barStyle, "QProgressBar::chunk{background-color:rgb(249, 0, 48);}");
    EXPECT_EQ(over.remaining, "Remaining Time: 0 hours, 0 minutes, 0 seconds");

    const Totals lifeOnly = totalsOf(0, std::nullopt, 360000);
    EXPECT_EQ(lifeOnly.barFormat, "NA / 360000 (HH:MM:SS)    0%");
    EXPECT_EQ(lifeOnly.remaining, "Remaining Time: 0");
    const Totals zeroLife = totalsOf(0, 86400, 0);
    EXPECT_EQ(zeroLife.barFormat, "86400 / 0 (HH:MM:SS)    0%");
    EXPECT_FALSE(totalsOf(0, std::nullopt, std::nullopt).lifeDisplay);

    EXPECT_EQ(readErrorText("Request Out Of Range", false), "Reading error: Request Out Of Range");
    EXPECT_EQ(readErrorText("anything", true), "Reading error: " + NOT_SUPPORTED_TEXT);
    EXPECT_EQ(writeErrorText("Reserved For Specific Conditions Not Correct"),
        "Writing error: Security Access Denied");
    EXPECT_EQ(writeErrorText(""), "");
}

} // namespace
