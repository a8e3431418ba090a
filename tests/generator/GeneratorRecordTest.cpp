// The generator's field rules: integer literals as typed, the masks and
// limits of each field, the display texts, the data bytes and the section
// of a generator file.

#include "GeneratorRecord.h"

#include <gtest/gtest.h>

#include <optional>

using namespace GeneratorFields;

namespace {

struct Literal {
    const char* text;
    std::optional<qint64> value; // nothing: does not parse
};

TEST(GeneratorFields, IntegerLiteralsReadAsTyped)
{
    const Literal cases[] = {
        { "10", 10 },
        { "0xA", 10 },
        { "0XA", 10 },
        { "0b101", 5 },
        { "0B101", 5 },
        { "0o17", 15 },
        { " 42 ", 42 },
        { "+5", 5 },
        { "-1", -1 },
        { "-0x10", -16 },
        { "1_000", 1000 },
        { "0x_ff", 255 },
        { "0", 0 },
        { "00", 0 },
        { "0_0", 0 },
        { "010", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "abc", std::nullopt },
        { "0x", std::nullopt },
        { "1__0", std::nullopt },
        { "_1", std::nullopt },
        { "1_", std::nullopt },
        { "0b102", std::nullopt },
        { "1.5", std::nullopt },
        { "0x1g", std::nullopt },
        { "--1", std::nullopt },
        { "1 2", std::nullopt },
    };
    for (const Literal& c : cases) {
        const auto v = parseIntLiteral(QString::fromLatin1(c.text));
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (!v)
            continue;
        const qint64 expected = *c.value;
        EXPECT_EQ(v->negative, expected < 0) << c.text;
        EXPECT_EQ(v->low, quint64(expected < 0 ? -expected : expected)) << c.text;
        EXPECT_FALSE(v->overflow) << c.text;
    }
    // Decimal text from a file may have leading zeros.
    ASSERT_TRUE(parseDecimal("08"));
    EXPECT_EQ(parseDecimal("08")->low, 8u);
    EXPECT_FALSE(parseDecimal("0x8"));
}

TEST(GeneratorFields, ValuesOfAnySizeMaskAndLimit)
{
    const auto huge = parseIntLiteral("0x1_0000_0000_0000_0001"); // 2^64 + 1
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->overflow);
    EXPECT_EQ(huge->masked(0xFFFFFF), 1u);
    EXPECT_EQ(huge->limited(0, 7), 7u);
    const auto minusOne = parseIntLiteral("-1");
    EXPECT_EQ(minusOne->masked(0xFFFFFF), 0xFFFFFFu);
    EXPECT_EQ(minusOne->limited(0, 7), 0u);
}

TEST(GeneratorFields, PeriodsRoundToMillisecondsAndShowShortest)
{
    const std::pair<const char*, const char*> cases[] = {
        { "1", "1.0" },
        { "0.1", "0.1" },
        { "0.25", "0.25" },
        { "0.12345", "0.123" },
        { "1e-1", "0.1" },
        { "2.5E1", "25.0" },
        { "0", "0.0" },
        { "-2", "0" },
        { "0.0005", "0.001" },
    };
    for (const auto& [typed, shown] : cases) {
        GeneratorRecord r;
        ASSERT_TRUE(r.setPeriod(typed)) << typed;
        EXPECT_EQ(r.periodText(), shown) << typed;
    }
    for (const char* bad : { "nan", "inf", "-inf", "abc", "", "0x10", "1e400", "1,5" }) {
        GeneratorRecord r;
        EXPECT_FALSE(r.setPeriod(bad)) << bad;
        EXPECT_EQ(r.periodText(), "0.1") << bad;
    }
}

TEST(GeneratorRecord, DefaultsAndDisplay)
{
    GeneratorRecord r;
    EXPECT_EQ(r.pgnText(), "0x000000");
    EXPECT_EQ(r.priText(), "0x6");
    EXPECT_EQ(r.saText(), "0xF9");
    EXPECT_EQ(r.daText(), "0xFF");
    EXPECT_EQ(r.dataText(), "0x00");
    EXPECT_EQ(r.trigger(), "Single");
    ASSERT_TRUE(r.setSize(8));
    EXPECT_EQ(r.dataText(), "0x0000000000000000");
}

TEST(GeneratorRecord, PgnAndDestinationAreOneValue)
{
    GeneratorRecord r;
    ASSERT_TRUE(r.setPGN("0x00FEFF"));
    EXPECT_EQ(r.da(), 0xFF);
    ASSERT_TRUE(r.setDA("0x21"));
    EXPECT_EQ(r.pgnText(), "0x00FE21");
    ASSERT_TRUE(r.setPGN("16777217")); // 2^24 + 1
    EXPECT_EQ(r.pgnText(), "0x000001");
    EXPECT_EQ(r.daText(), "0x01");
    ASSERT_TRUE(r.setPGN("-1"));
    EXPECT_EQ(r.pgn(), 0xFFFFFFu);
    // Text that does not parse leaves the value.
    EXPECT_FALSE(r.setPGN("010"));
    EXPECT_EQ(r.pgn(), 0xFFFFFFu);
}

TEST(GeneratorRecord, FieldsMaskOrLimit)
{
    GeneratorRecord r;
    r.setPRI("9");
    EXPECT_EQ(r.pri(), 7);
    r.setPRI("-3");
    EXPECT_EQ(r.pri(), 0);
    r.setSA("-1");
    EXPECT_EQ(r.saText(), "0xFF");
    r.setSA("0x1F9");
    EXPECT_EQ(r.sa(), 0xF9);
    r.setSize(2);
    r.setData("0xABCDEF");
    EXPECT_EQ(r.dataText(), "0xFFFF");
    r.setSize(1);
    EXPECT_EQ(r.dataText(), "0xFF");
    r.setData("-5");
    EXPECT_EQ(r.data(), 0u);
    r.setSize("12");
    EXPECT_EQ(r.size(), 8);
    r.setData("0x1_0000_0000_0000_0000");
    EXPECT_EQ(r.data(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(r.setTrigger("periodic"));
    EXPECT_TRUE(r.setTrigger("Periodic"));
    EXPECT_TRUE(r.isPeriodic());
}

TEST(GeneratorRecord, DataGoesOutMostSignificantByteFirst)
{
    GeneratorRecord r;
    r.setSize(3);
    r.setData("0x0A0B0C");
    EXPECT_EQ(r.dataBytes(), QByteArray::fromHex("0a0b0c"));
    r.setSize(8);
    r.setData("0x0102030405060708");
    EXPECT_EQ(r.dataBytes(), QByteArray::fromHex("0102030405060708"));
}

TEST(GeneratorRecord, SectionRoundTripAndItsReadingRules)
{
    GeneratorRecord r;
    const auto dict = r.toINIDict();
    QStringList keys, values;
    for (const auto& [k, v] : dict) {
        keys << k;
        values << v;
    }
    EXPECT_EQ(keys, GeneratorRecord::INI_KEYS());
    EXPECT_EQ(values, (QStringList { "", "0x000000", "0x6", "0xf9", "0xff", "1", "0x00", "Single", "0.1" }));

    GeneratorRecord full;
    full.setName("Fan request");
    full.setPGN("0xFFA1");
    full.setPRI("3");
    full.setSA("0x27");
    full.setSize(4);
    full.setData("0xDEADBEEF");
    full.setTrigger("Periodic");
    full.setPeriod("0.25");
    GeneratorRecord back;
    back.setParams(full.toINIDict());
    EXPECT_EQ(back.toINIDict(), full.toINIDict());

    // Keys in any case; no Size key: 8 bytes; DA after PGN replaces its low
    // byte; a lower-case trigger is ignored; a bad value keeps the default.
    GeneratorRecord read;
    read.setParams({ { "pGn", "0xFEF1" }, { "da", "0x05" }, { "TRIGGER", "periodic" }, { "pri", "oops" },
        { "data", "0x01" } });
    EXPECT_EQ(read.pgnText(), "0x00FE05");
    EXPECT_EQ(read.size(), 8);
    EXPECT_EQ(read.trigger(), "Single");
    EXPECT_EQ(read.pri(), 6);
    EXPECT_EQ(read.dataText(), "0x0000000000000001");
}

} // namespace
