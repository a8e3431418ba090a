// The E-Fan decode over frames as they appear on the bus (candump notation:
// 29-bit identifier # data), each with what it emits, which source time
// stamps it refreshes and what it says about its sender's message form.

#include "efan/EFanDecoder.h"
#include "J1939Message.h"
#include "efan/FunctionHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace efan;

namespace {

const char* signalName(Signal s)
{
    switch (s) {
    case Signal::Bank1Update:
        return "Bank1Update";
    case Signal::Bank2Update:
        return "Bank2Update";
    case Signal::Bank3Update:
        return "Bank3Update";
    case Signal::Bank_1_3_Update:
        return "Bank_1_3_Update";
    case Signal::FanErrorWithBank:
        return "FanErrorWithBank";
    case Signal::ThermistorTempUpdate:
        return "ThermistorTempUpdate";
    case Signal::TransFanRequestUpdate:
        return "TransFanRequestUpdate";
    case Signal::EngineFanRequestUpdate:
        return "EngineFanRequestUpdate";
    case Signal::ACTMUpdate:
        return "ACTMUpdate";
    case Signal::PCSUpdate:
        return "PCSUpdate";
    case Signal::WAVEUpdate:
        return "WAVEUpdate";
    case Signal::EngineLoadUpdate:
        return "EngineLoadUpdate";
    case Signal::EngineRPMUpdate:
        return "EngineRPMUpdate";
    case Signal::CoolantTempUpdate:
        return "CoolantTempUpdate";
    case Signal::VehicleSpeedUpdate:
        return "VehicleSpeedUpdate";
    case Signal::IMTUpdate:
        return "IMTUpdate";
    case Signal::TransOilTempUpdate:
        return "TransOilTempUpdate";
    case Signal::VoltageUpdate:
        return "VoltageUpdate";
    case Signal::Bank1_9A_Update:
        return "Bank1_9A_Update";
    case Signal::Bank1_98_Update:
        return "Bank1_98_Update";
    case Signal::ECP_78FF5A_Update:
        return "ECP_78FF5A_Update";
    case Signal::MCP_75FF5A_Update:
        return "MCP_75FF5A_Update";
    case Signal::FanN1Error:
        return "FanN1Error";
    case Signal::FanN2Error:
        return "FanN2Error";
    case Signal::FanP1Error:
        return "FanP1Error";
    case Signal::FanP2Error:
        return "FanP2Error";
    case Signal::FanP3Error:
        return "FanP3Error";
    case Signal::ReverseOverride:
        return "ReverseOverride";
    case Signal::FireOverride:
        return "FireOverride";
    case Signal::Firmware:
        return "Firmware";
    }
    return "?";
}

const char* stampName(int i)
{
    static const char* names[] = { "B100", "B200", "B300", "B400", "ECP_B100", "MCP_B100", "E00003", "E04E03",
        "E04E27", "E04E80", "E09903", "E0FF00", "E0FF03", "E0FF66", "E0FF80", "F003", "F004", "FEEE", "FEF1",
        "FEF6", "FEF7", "FEF8", "ECP_78FF5A", "MCP_75FF5A" };
    static_assert(sizeof(names) / sizeof(names[0]) == STAMP_COUNT);
    return names[i];
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// "Bank1Update 27; fans B100 12 failed 3 9 | B100 | old old": the events,
// consecutive fan states of one bank as one group (count, then the failed
// fans), the stamps refreshed, then the shared flag and the sender's form
// ("-" where the message leaves them alone).
std::string describe(const Decoded& d)
{
    std::string out;
    auto sep = [&] {
        if (!out.empty())
            out += "; ";
    };
    for (int i = 0; i < d.count; ++i) {
        const Event& e = d.events[size_t(i)];
        sep();
        if (e.signal == Signal::FanErrorWithBank) {
            const int bank = e.c;
            int n = 0;
            std::string failed;
            for (; i < d.count && d.events[size_t(i)].signal == Signal::FanErrorWithBank
                 && d.events[size_t(i)].c == bank;
                 ++i) {
                ++n;
                EXPECT_EQ(d.events[size_t(i)].a, n) << "fans in order";
                if (d.events[size_t(i)].b == ERR_FAN_FAIL)
                    failed += " " + number(d.events[size_t(i)].a);
                else
                    EXPECT_EQ(d.events[size_t(i)].b, ERR_NONE);
            }
            --i;
            char b[16];
            std::snprintf(b, sizeof(b), bank < 0 ? "%d" : "%X", bank);
            out += std::string("fans ") + b + " " + std::to_string(n)
                + (failed.empty() ? " ok" : " failed" + failed);
            continue;
        }
        out += signalName(e.signal);
        if (e.signal == Signal::Bank_1_3_Update)
            out += " " + number(e.a) + " " + number(e.b);
        else if (e.signal == Signal::Firmware)
            out += " " + std::to_string(e.c) + " " + number(e.a) + " " + number(e.b);
        else
            out += " " + number(e.a);
    }
    out += " |";
    for (int i = 0; i < STAMP_COUNT; ++i)
        if (d.stamps & (1u << i))
            out += std::string(" ") + stampName(i);
    auto form = [](const std::optional<bool>& f) { return f ? (*f ? "old" : "new") : "-"; };
    out += std::string(" | ") + form(d.oldEfanFlag) + " " + form(d.senderOldForm);
    return out;
}

// "18B1FF4E#5250..." as the record the receive path builds.
Decoded decodeFrame(const std::string& candump)
{
    const auto hash = candump.find('#');
    const quint32 id = quint32(std::stoul(candump.substr(0, hash), nullptr, 16));
    const J1939Id fields = decode_29_bit_id(id);
    const QByteArray data = QByteArray::fromHex(QByteArray::fromStdString(candump.substr(hash + 1)));
    const J1939Message msg(fields.pgn, fields.priority, fields.source, fields.destination, data);
    return decode(msg.pgn(), msg.source(), msg.data());
}

struct Case {
    const char* what;
    const char* frame;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.frame;
}

class Frames : public ::testing::TestWithParam<Case> { };

TEST_P(Frames, DecodeAsExpected)
{
    EXPECT_EQ(describe(decodeFrame(GetParam().frame)), GetParam().expected) << GetParam().frame;
}

// Old status: byte 4 × 0.4 (integer part) is the status value; fan bits
// in bytes 5 and 6, 1 healthy.
const Case kOldStatus[] = {
    { "RAD v=41, fans 3 and 9 failed", "0CB10035#FFFFFFFF67FB0EFF",
        "Bank1Update 27; Bank_1_3_Update 27 -99; fans B100 12 failed 3 9 | B100 | old old" },
    { "RAD v=40 gives 25 and pair 5", "0CB10035#FFFFFFFF64FFFFFF",
        "Bank1Update 25; Bank_1_3_Update 5 -99; fans B100 12 ok | B100 | old old" },
    { "RAD v=40 from 102", "0CB10035#FFFFFFFF66FFFFFF",
        "Bank1Update 25; Bank_1_3_Update 5 -99; fans B100 12 ok | B100 | old old" },
    { "RAD v=6 gives 0 and pair 0", "0CB10035#FFFFFFFF11FFFFFF",
        "Bank1Update 0; Bank_1_3_Update 0 -99; fans B100 12 ok | B100 | old old" },
    { "RAD v=7 is reverse, no pair", "0CB10035#FFFFFFFF12FFFFFF",
        "Bank1Update -100; fans B100 12 ok | B100 | old old" },
    { "RAD v=24 is reverse", "0CB10035#FFFFFFFF3EFFFFFF",
        "Bank1Update -100; fans B100 12 ok | B100 | old old" },
    { "RAD v=25 is stopped", "0CB10035#FFFFFFFF3FFFFFFF",
        "Bank1Update 0; Bank_1_3_Update 0 -99; fans B100 12 ok | B100 | old old" },
    { "RAD largest old value", "0CB10035#FFFFFFFFFF00F0FF",
        "Bank1Update 118; Bank_1_3_Update 118 -99; fans B100 12 failed 1 2 3 4 5 6 7 8 9 10 11 12 | B100 | "
        "old old" },
    { "RAD short frame: missing fan bytes read healthy", "0CB10035#FFFFFFFF67",
        "Bank1Update 27; Bank_1_3_Update 27 -99; fans B100 12 ok | B100 | old old" },
    { "CAC v=80, fan 2 failed", "0CB20035#FFFFFFFFC8FDFFFF",
        "Bank2Update 85; fans B200 2 failed 2 | B200 | old old" },
    { "OC from the rooftop: no shared flag", "0CB30099#FFFFFFFF7DF7FFFF",
        "Bank3Update 40; Bank_1_3_Update -99 40; fans B300 4 failed 4 | B300 | - old" },
    { "ECP: its own gauges, fan 1 failed", "0CB1009A#FFFFFFFF96FEFFFF",
        "Bank1_9A_Update 55; FanN1Error 2; FanN2Error 0 | ECP_B100 | old old" },
    { "MCP in reverse, fan 3 failed", "0CB10098#FFFFFFFF32FBFFFF",
        "Bank1_98_Update -100; FanP1Error 0; FanP2Error 0; FanP3Error 2 | MCP_B100 | old old" },
    { "0x21 sets the flag only", "0CB10021#FFFFFFFF67FFFFFF", " | | old old" },
    { "0x21 CAC: flag only", "0CB20021#FFFFFFFF67FFFFFF", " | | old old" },
    { "0x21 OC: nothing", "0CB30021#FFFFFFFF67FFFFFF", " | | - old" },
    { "the tool's own old-form command is no status", "0CB100F9#FFFFFFFF7DFFFFFF", " | | - -" },
};
INSTANTIATE_TEST_SUITE_P(OldStatus, Frames, ::testing::ValuesIn(kOldStatus));

// New status 0xB1FF: bytes 0 to 2 × 0.5; byte 6 reverse and fire.
const Case kNewStatus[] = {
    { "RAD 41, CAC 40, OC 45, both overrides on", "18B1FF4E#52505AFFFFFF05FF",
        "Bank1Update 27; Bank3Update 33; Bank_1_3_Update 27 33; Bank2Update 25; ReverseOverride 1; "
        "FireOverride 1 "
        "| B100 B200 B300 | new new" },
    { "both overrides off", "18B1FF4E#A0A0A0FFFFFF00FF",
        "Bank1Update 85; Bank3Update 85; Bank_1_3_Update 85 85; Bank2Update 85; ReverseOverride 0; "
        "FireOverride 0 "
        "| B100 B200 B300 | new new" },
    { "RAD in reverse: no pair; override bits 11 emit nothing", "18B1FF4E#0E0064FFFFFF0FFF",
        "Bank1Update -100; Bank3Update 40; Bank2Update 0 | B100 B200 B300 | new new" },
    { "byte 0 of 80 or 81 gives 25 and pair 5", "18B1FF4E#5100A0FFFFFF0AFF",
        "Bank1Update 25; Bank3Update 85; Bank_1_3_Update 5 85; Bank2Update 0 | B100 B200 B300 | new new" },
    { "largest new value", "18B1FF4E#FFFFFFFFFFFFFFFF",
        "Bank1Update 156; Bank3Update 156; Bank_1_3_Update 156 156; Bank2Update 156 | B100 B200 B300 | new "
        "new" },
    { "short frame: the padding reads as no override", "18B1FF4E#52505A",
        "Bank1Update 27; Bank3Update 33; Bank_1_3_Update 27 33; Bank2Update 25 | B100 B200 B300 | new new" },
    { "0x21 clears the flag only", "18B1FF21#52505AFFFFFF05FF", " | | new new" },
    { "firmware 58KA0012 rev 3, fans 2 and 12 failed", "18B2FF4E#140C000300FD07FF",
        "Firmware 20 12 3; fans -1 12 failed 2 12 | B100 B200 B300 | new new" },
    { "firmware from 0x21 in full", "18B2FF21#010100FFFFFF0FFF",
        "Firmware 1 1 65535; fans -1 12 ok | B100 B200 B300 | new new" },
    { "thermistor, one byte", "18B40035#64", "ThermistorTempUpdate 60 | B400 | - -" },
};
INSTANTIATE_TEST_SUITE_P(NewStatus, Frames, ::testing::ValuesIn(kNewStatus));

// Fan-speed requests: CM1 (standard, 0.4 %/bit, 0xFE/0xFF no value) and the
// ECP/MCP requests (proprietary, byte 3 at 0.5 %/bit, 0xFF no value).
const Case kRequests[] = {
    { "CM1 to 0x00 from the transmission", "18E00003#7DFFFFFFFFFFFFFF",
        "TransFanRequestUpdate 50 | E00003 | - -" },
    { "CM1 to 0x4E from 0x03", "18E04E03#0AFFFFFFFFFFFFFF", "TransFanRequestUpdate 4 | E04E03 | - -" },
    { "CM1 to 0x4E from 0x80", "18E04E80#65FFFFFFFFFFFFFF", "TransFanRequestUpdate 40.4 | E04E80 | - -" },
    { "CM1 to 0x4E from 0x27", "18E04E27#FAFFFFFFFFFFFFFF", "TransFanRequestUpdate 100 | E04E27 | - -" },
    { "CM1 to 0x4E not available", "18E04E27#FFFFFFFFFFFFFFFF", " | | - -" },
    { "CM1 to 0x4E error indicator", "18E04E03#FEFFFFFFFFFFFFFF", " | | - -" },
    { "CM1 to 0x4E from another sender", "18E04E01#7DFFFFFFFFFFFFFF", " | | - -" },
    { "CM1 to 0x99 from 0x03", "18E09903#32FFFFFFFFFFFFFF", "TransFanRequestUpdate 20 | E09903 | - -" },
    { "CM1 to 0x99 from 0x27", "18E09927#32FFFFFFFFFFFFFF", " | | - -" },
    { "CM1 to all from the engine, integer part", "18E0FF00#65FFFFFFFFFFFFFF",
        "EngineFanRequestUpdate 40 | E0FF00 | - -" },
    { "CM1 to all from the engine, not available", "18E0FF00#FFFFFFFFFFFFFFFF", " | | - -" },
    { "CM1 to all from 0x80: transmission and PCS", "18E0FF80#32FFFFFFFFFFFFFF",
        "TransFanRequestUpdate 20; PCSUpdate 20 | E0FF80 | - -" },
    { "CM1 to all from 0x03: transmission and ACTM", "18E0FF03#FAFFFFFFFFFFFFFF",
        "TransFanRequestUpdate 100; ACTMUpdate 100 | E0FF03 | - -" },
    { "CM1 to all from 0x66: WAVE", "18E0FF66#19FFFFFFFFFFFFFF", "WAVEUpdate 10 | E0FF66 | - -" },
    { "CM1 to all from 0x01 does nothing", "18E0FF01#19FFFFFFFFFFFFFF", " | | - -" },
    { "ECP request from 0x5A", "1878FF5A#FFFFFF65FFFFFFFF", "ECP_78FF5A_Update 50 | ECP_78FF5A | - -" },
    { "ECP request 0xFF", "1878FF5A#FFFFFFFFFFFFFFFF", " | | - -" },
    { "ECP request from another sender", "1878FF5B#FFFFFF65FFFFFFFF", " | | - -" },
    { "ECP request sent to 0x00 is another group", "1878005A#FFFFFF65FFFFFFFF", " | | - -" },
    { "MCP request from 0x5A", "1875FF5A#000000C8", "MCP_75FF5A_Update 100 | MCP_75FF5A | - -" },
};
INSTANTIATE_TEST_SUITE_P(Requests, Frames, ::testing::ValuesIn(kRequests));

// Standard engine, vehicle and transmission messages; not-available and
// error raws are no value.
const Case kStandard[] = {
    { "EEC2 engine load", "0CF00300#FFFF37FFFFFFFFFF", "EngineLoadUpdate 55 | F003 | - -" },
    { "EEC2 not from the engine", "0CF00301#FFFF37FFFFFFFFFF", " | | - -" },
    { "EEC2 load not available", "0CF00300#FFFFFFFFFFFFFFFF", " | | - -" },
    { "EEC1 engine speed, any sender", "0CF00401#FFFFFF401FFFFFFF", "EngineRPMUpdate 1000 | F004 | - -" },
    { "EEC1 largest valid speed", "0CF00400#FFFFFFFFFAFFFFFF", "EngineRPMUpdate 8031.88 | F004 | - -" },
    { "EEC1 speed not available", "0CF00400#FFFFFFFFFFFFFFFF", " | | - -" },
    { "EEC1 speed error", "0CF00400#FFFFFF00FEFFFFFF", " | | - -" },
    { "ET1 coolant", "18FEEE00#78FFFFFFFFFFFFFF", "CoolantTempUpdate 80 | FEEE | - -" },
    { "ET1 coolant not available", "18FEEE00#FF", " | | - -" },
    { "CCVS wheel-based speed", "18FEF100#FF0050FFFFFFFFFF", "VehicleSpeedUpdate 80 | FEF1 | - -" },
    { "CCVS not from the engine", "18FEF117#FF0050FFFFFFFFFF", " | | - -" },
    { "CCVS speed not available", "18FEF100#FFFFFFFFFFFFFFFF", " | | - -" },
    { "IC1 intake manifold temperature", "18FEF600#FFFF46FFFFFFFFFF", "IMTUpdate 30 | FEF6 | - -" },
    { "VEP1 battery potential", "18FEF700#FFFFFFFF3002FFFF", "VoltageUpdate 28 | FEF7 | - -" },
    { "TRF1 transmission oil temperature", "18FEF803#FFFFFFFF202CFFFF",
        "TransOilTempUpdate 80 | FEF8 | - -" },
    { "TRF1 not from the transmission", "18FEF800#FFFFFFFF202CFFFF", " | | - -" },
    { "TRF1 short frame", "18FEF803#FFFFFFFF", " | | - -" },
    { "software identification is ignored", "18FEDA4E#0235384B41", " | | - -" },
    { "DM1 is ignored", "18FECA4E#0000000000000000", " | | - -" },
};
INSTANTIATE_TEST_SUITE_P(Standard, Frames, ::testing::ValuesIn(kStandard));

TEST(EFanDecoder, RouterTakesExactlyTheGroupsItDecodes)
{
    const std::vector<quint32>& pgns = EFAN_PGNS();
    EXPECT_EQ(pgns.size(), 21u);
    for (quint32 pgn : { 0xB100u, 0xB1FFu, 0xB2FFu, 0xE04Eu, 0xE0FFu, 0x78FFu, 0x75FFu, 0xFEDAu, 0xFECAu })
        EXPECT_NE(std::find(pgns.begin(), pgns.end(), pgn), pgns.end()) << std::hex << pgn;
    // Sent to address 0x00, the ECP and MCP groups are not accepted.
    for (quint32 pgn : { 0x7500u, 0x7800u, 0xB14Eu, 0xE001u })
        EXPECT_EQ(std::find(pgns.begin(), pgns.end(), pgn), pgns.end()) << std::hex << pgn;
}

TEST(EFanDecoder, StatusValueMapsToBankSpeedWithTiesToEven)
{
    const struct {
        double v;
        int bank;
        bool pair;
        int pairSpeed;
    } table[] = {
        { 0, 0, true, 0 },
        { 6.5, 0, true, 0 },
        { 7, -100, false, -99 },
        { 24, -100, false, -99 },
        { 24.5, 0, true, 0 },
        { 39.5, 0, true, 0 },
        { 40, 25, true, 5 },
        { 40.5, 25, true, 5 },
        { 41, 27, true, 27 },
        { 41.5, 27, true, 27 },
        { 42, 28, true, 28 },
        { 42.5, 29, true, 29 },
        { 43, 29, true, 29 },
        { 45, 33, true, 33 },
        { 47, 35, true, 35 },
        { 100, 115, true, 115 },
        { 102, 118, true, 118 },
        { 127.5, 156, true, 156 },
    };
    for (const auto& row : table) {
        const Speed s = calculateSpeed(row.v);
        EXPECT_EQ(s.bank, row.bank) << row.v;
        EXPECT_EQ(s.pair, row.pair) << row.v;
        EXPECT_EQ(s.pairSpeed, row.pairSpeed) << row.v;
    }
}

TEST(EFanDecoder, FirmwareIdAndStatusText)
{
    EXPECT_EQ(firmwareId(20, 12), QStringLiteral("58KA0012"));
    EXPECT_EQ(firmwareId(0, 451), QStringLiteral("61KA0451"));
    EXPECT_EQ(firmwareId(23, 65535), QStringLiteral("58WD65535"));
    EXPECT_EQ(firmwareId(5, 12), QStringLiteral("0012"));
    EXPECT_EQ(firmwareStatusText(QStringLiteral("Bench Adapter"), 1, 2, QStringLiteral("58KA0012"), 3),
        QStringLiteral("Bench Adapter   CID: 1   Channel: 2          Tarvik Kestrion E-Fan | Firmware ID: "
                       "58KA0012, Rev 3"));
}

} // namespace
