// The generator's field rules: integer literals as typed, the masks and
// limits of each field, the display texts, the data bytes and the section
// of a generator file; and the send schedule of a periodic line.

#include "generator/GeneratorRecord.h"
#include "core/PeriodicSender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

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

// The send schedule of a periodic line, on a made-up clock.
using namespace std::chrono_literals;
using Sched = PeriodicSchedule;

// Runs `sends` sends: each goes out `late(i)` after it was due (a busy
// machine, a stall); returns the times the frames went out.
std::vector<Sched::TimePoint> run(
    Sched& s, int sends, const std::function<Sched::Duration(int)>& late, Sched::TimePoint start = {})
{
    std::vector<Sched::TimePoint> out;
    Sched::TimePoint due = start;
    for (int i = 0; i < sends; ++i) {
        const Sched::TimePoint at = due + late(i);
        out.push_back(at);
        due = s.sent(at);
        EXPECT_GT(due, at);
    }
    return out;
}

struct GapCase {
    Sched::Duration period, period_used, gap;
};

TEST(PeriodicSchedule, LeastGapIsHalfThePeriodAndAtLeastAMillisecond)
{
    const GapCase cases[] = { { 0ms, 1ms, 1ms }, { 1ms, 1ms, 1ms }, { 1500us, 1500us, 1ms },
        { 10ms, 10ms, 5ms }, { 100ms, 100ms, 50ms }, { 2s, 2s, 1s } };
    for (const GapCase& c : cases) {
        const Sched s(c.period);
        EXPECT_EQ(s.period(), c.period_used) << c.period.count();
        EXPECT_EQ(s.minGap(), c.gap) << c.period.count();
    }
    EXPECT_EQ(Sched::fromSeconds(0.0), 1ms);
    EXPECT_EQ(Sched::fromSeconds(0.1), 100ms);
    EXPECT_EQ(Sched::fromSeconds(-1.0), 1ms);
}

TEST(PeriodicSchedule, KeepsItsGridWithoutDrift)
{
    // Each send 0 to 4 ms late: every next send is still due on the 10 ms grid.
    Sched s(10ms);
    const Sched::TimePoint t0 = Sched::TimePoint {} + 5s;
    const auto sends = run(
        s, 1000, [](int i) { return Sched::Duration(((i * 7) % 5) * 1ms); }, t0);
    for (size_t i = 0; i < sends.size(); ++i)
        ASSERT_EQ(sends[i] - Sched::Duration(((int(i) * 7) % 5) * 1ms), t0 + int(i) * 10ms) << i;
}

TEST(PeriodicSchedule, AStallSkipsTheMissedSlotsInsteadOfCatchingUp)
{
    struct Stall {
        Sched::Duration late; // of the second send (due at 10 ms)
        Sched::Duration nextDue; // the third send
    };
    // 10 ms period, least gap 5 ms.
    const Stall cases[] = { { 0ms, 20ms }, { 4ms, 20ms }, { 5ms, 20ms }, { 5001us, 30ms }, { 9977us, 30ms },
        { 10ms, 30ms }, { 35ms, 50ms }, { 36ms, 60ms } };
    for (const Stall& c : cases) {
        Sched s(10ms);
        const Sched::TimePoint t0 {};
        EXPECT_EQ(s.sent(t0), t0 + 10ms);
        const Sched::TimePoint second = t0 + 10ms + c.late;
        const Sched::TimePoint third = s.sent(second);
        EXPECT_EQ(third, t0 + c.nextDue) << c.late.count();
        EXPECT_GE(third - second, 5ms) << c.late.count();
        // Then the grid goes on.
        EXPECT_EQ(s.sent(third), third + 10ms);
    }
}

TEST(PeriodicSchedule, APeriodOfZeroNeverSendsTwoFramesWithinAMillisecond)
{
    Sched s(0ms);
    // Up to 0.9 ms late, in a pattern a loaded machine might give.
    const auto sends = run(s, 2100, [](int i) { return Sched::Duration(((i * 37) % 10) * 90us); });
    for (size_t i = 1; i < sends.size(); ++i)
        ASSERT_GE(sends[i] - sends[i - 1], 1ms) << i;
}

TEST(PeriodicSchedule, ANewPeriodStartsItsGridAtTheNextSend)
{
    Sched s(10ms);
    const Sched::TimePoint t0 {};
    EXPECT_EQ(s.sent(t0), t0 + 10ms);
    s.setPeriod(10ms); // the same period: the grid stays
    EXPECT_EQ(s.sent(t0 + 13ms), t0 + 20ms);
    s.setPeriod(100ms);
    EXPECT_EQ(s.sent(t0 + 21ms), t0 + 121ms);
    EXPECT_EQ(s.sent(t0 + 122ms), t0 + 221ms);
}

} // namespace
