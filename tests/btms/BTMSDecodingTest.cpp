// The BTMS decoders as pure functions of a frame: every signal of every
// message, with the raw edges (0, the largest value, the not-available
// raws), scale and offset, short frames, senders that are no BTMS, the
// page gate, and each customer variant with and without its flag.

#include "btms/BTMSDecoding.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

static void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The result as one line: "name=value" per value (NA for the no-value
// marker), and the other actions by name, in order.
QString describe(const BtmsDecodeResult& r)
{
    QStringList parts;
    for (const BtmsAction& a : r) {
        switch (a.kind) {
        case BtmsAction::Kind::Value:
            parts << QString::fromLatin1(btmsSignalName(a.signal)) + QLatin1Char('=')
                    + (a.value == DEFAULT_VALUE_CODE ? QStringLiteral("NA")
                                                     : QString::number(a.value, 'g', 10));
            break;
        case BtmsAction::Kind::InfoBox:
            parts << QStringLiteral("info_box(%1,%2,%3,%4,%5)")
                         .arg(r.info_box.mode)
                         .arg(r.info_box.state)
                         .arg(r.info_box.power, 0, 'g', 10)
                         .arg(r.info_box.coolant_status)
                         .arg(r.info_box.fault);
            break;
        case BtmsAction::Kind::SetQuandraDetected:
            parts << QStringLiteral("quandra_detected");
            break;
        case BtmsAction::Kind::SetZjxDetected:
            parts << QStringLiteral("zjx_58rm0284_detected");
            break;
        case BtmsAction::Kind::StorePartNumber:
            parts << QStringLiteral("part_number=") + r.part_number;
            break;
        case BtmsAction::Kind::StatusText:
            parts << QStringLiteral("text=") + r.firmware_text;
            break;
        case BtmsAction::Kind::StopPNLoop:
            parts << QStringLiteral("StopPNLoop");
            break;
        }
    }
    return parts.join(QLatin1Char(' '));
}

enum Flags { None = 0, Quandra = 1, Zjx = 2, EFanPage = 4 };

struct Case {
    const char* name;
    quint32 pgn;
    quint8 source;
    const char* hex;
    int flags;
    const char* partNumber; // the sender's, for 0xFF21
    const char* expected;
    // The start of each ERROR line the decode asks to log, in order.
    QStringList errors = {};
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

BtmsDecodeContext contextOf(const Case& c)
{
    BtmsDecodeContext ctx;
    ctx.btms_page = !(c.flags & EFanPage);
    ctx.quandra_detected = c.flags & Quandra;
    ctx.zjx_58rm0284_detected = c.flags & Zjx;
    ctx.sender_part_number = QString::fromLatin1(c.partNumber);
    return ctx;
}

BtmsDecodeResult decode(const Case& c)
{
    const quint8 destination = J1939Message::isPdu1(c.pgn) ? quint8(c.pgn & 0xFF) : quint8(0xFF);
    const J1939Message m(c.pgn, 6, c.source, destination, QByteArray::fromHex(c.hex));
    if (c.pgn == QNDRA_MSG1_PGN || c.pgn == QNDRA_MSG2_PGN)
        return BtmsDecode::process_QNDRA(m, contextOf(c));
    return BtmsDecode::processJ1939(m, contextOf(c));
}

const QString kConvert = QStringLiteral("BTMS: in convert_signal_bytes, ");
const QString kFirmware = QStringLiteral("text=Tarvik Kestrion BTMS | Firmware ID: ");

const Case kCases[] = {
    // Message 1: temperatures, raw x 0.03125 - 273.
    { "msg1 zero and edges", 0xB5FF, 0xBC, "20220000FFFF0001", None, "",
        "t1_ambient_update=0 t2_discharge_update=-273 t3_evap_out_update=NA t4_coolant_out_update=-265" },
    { "msg1 largest raw", 0xB501, 0x98, "FEFFFEFFFEFFFEFF", None, "",
        "t1_ambient_update=1774.9375 t2_discharge_update=1774.9375 t3_evap_out_update=1774.9375 "
        "t4_coolant_out_update=1774.9375" },
    { "msg1 under the Quandra flag", 0xB500, 0xFE, "2022202220222022", Quandra, "",
        "t2_discharge_update=0 t3_evap_out_update=0" },
    { "msg1 under the ZJX flag", 0xFF1F, 0x19, "2022202220222022", Zjx, "",
        "t1_ambient_update=0 t2_discharge_update=0 t3_evap_out_update=0" },
    { "msg1 of six bytes", 0xB5FF, 0xBC, "202220222022", None, "",
        "t1_ambient_update=0 t2_discharge_update=0 t3_evap_out_update=0 t4_coolant_out_update=NA",
        { kConvert } },
    { "msg1 of no byte", 0xB5FF, 0xBC, "", None, "",
        "t1_ambient_update=NA t2_discharge_update=NA t3_evap_out_update=NA t4_coolant_out_update=NA",
        { kConvert, kConvert, kConvert, kConvert } },
    { "msg1 from a sender that is no BTMS", 0xB5FF, 0x4E, "2022202220222022", None, "", "" },
    { "msg1 while the E-Fan page shows", 0xB5FF, 0xBC, "2022202220222022", EFanPage, "", "" },

    // Message 2: inlet temperature, pressures, level clamped to 0..100.
    { "msg2", 0xB6FF, 0xBC, "00002F0100009600", None, "",
        "t5_coolant_in_update=-273 a1_cond_pressure_update=-100.29743 a2_evap_pressure_update=0 "
        "a3_coolant_level_update=100" },
    { "msg2 largest raw", 0xB600, 0xBC, "FEFFFEFFFEFF3200", None, "",
        "t5_coolant_in_update=1774.9375 a1_cond_pressure_update=71013.88646 a2_evap_pressure_update=65534 "
        "a3_coolant_level_update=50" },
    { "msg2 not available", 0xFF20, 0xBC, "FFFFFFFFFFFFFFFF", None, "",
        "t5_coolant_in_update=NA a1_cond_pressure_update=NA a2_evap_pressure_update=NA "
        "a3_coolant_level_update=NA" },
    { "msg2 of six bytes", 0xB6FF, 0xBC, "202200000000", None, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=-430.625 a2_evap_pressure_update=0 "
        "a3_coolant_level_update=NA",
        { kConvert } },
    { "msg2 under the Quandra flag", 0xB6FF, 0xBC, "2022000000005000", Quandra, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=-430.625 a2_evap_pressure_update=0" },
    { "msg2 under the ZJX flag", 0xB6FF, 0xBC, "2022000000005000", Zjx, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=-430.625 a2_evap_pressure_update=0" },

    // Message 2, older layout: absolute pressure, no evaporator pressure.
    { "msg2 legacy", 0xB502, 0xBC, "20222F01AAAA1E00", None, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=1.00257 a2_evap_pressure_update=NA "
        "a3_coolant_level_update=30" },
    { "msg2 legacy raw 0 and not available", 0xB502, 0xBC, "FFFF00000000FFFF", None, "",
        "t5_coolant_in_update=NA a1_cond_pressure_update=NA a2_evap_pressure_update=NA "
        "a3_coolant_level_update=NA" },
    { "msg2 legacy under the ZJX flag keeps the level", 0xB502, 0xBC, "2022FFFF00001E00", Zjx, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=NA a2_evap_pressure_update=NA "
        "a3_coolant_level_update=30" },
    { "msg2 legacy under the Quandra flag", 0xB502, 0xBC, "2022FFFF00001E00", Quandra, "",
        "t5_coolant_in_update=0 a1_cond_pressure_update=NA a2_evap_pressure_update=NA" },

    // Message 3: valve capped at 100, status bits, reverse and fire.
    { "msg3", 0xB7FF, 0xBC, "C8FFFFFFE404FFFF", None, "",
        "a4_valve_position_update=100 d1_fan1_status_update=0 d2_fan2_status_update=1 d3_hp_switch_status=2 "
        "d4_lp_switch_status_update=3 d5_hvil_status_update=0 ReverseOverride=1 FireOverride=0" },
    { "msg3 reverse 3 and fire 1", 0xB700, 0xBC, "000000001B1F0000", None, "",
        "a4_valve_position_update=0 d1_fan1_status_update=3 d2_fan2_status_update=2 d3_hp_switch_status=1 "
        "d4_lp_switch_status_update=0 d5_hvil_status_update=3 ReverseOverride=0 FireOverride=1" },
    { "msg3 valve not available", 0xB503, 0xBC, "FF000000FF3F0000", None, "",
        "a4_valve_position_update=NA d1_fan1_status_update=3 d2_fan2_status_update=3 d3_hp_switch_status=3 "
        "d4_lp_switch_status_update=3 d5_hvil_status_update=3 ReverseOverride=0 FireOverride=0" },
    { "msg3 under the Quandra flag", 0xB7FF, 0xBC, "32000000000C0000", Quandra, "",
        "a4_valve_position_update=50 d1_fan1_status_update=0 d2_fan2_status_update=0 d3_hp_switch_status=0 "
        "d4_lp_switch_status_update=0 ReverseOverride=0 FireOverride=0" },
    { "msg3 under the ZJX flag", 0xB7FF, 0xBC, "3200000000010000", Zjx, "",
        "a4_valve_position_update=50 d1_fan1_status_update=0 d2_fan2_status_update=0 d3_hp_switch_status=0 "
        "d4_lp_switch_status_update=0 ReverseOverride=0 FireOverride=0" },
    { "msg3 of four bytes", 0xB7FF, 0xBC, "32000000", None, "", "a4_valve_position_update=50",
        { QStringLiteral("Processing Proprietary Message 3: ") } },
    { "msg3 of five bytes", 0xB7FF, 0xBC, "32000000E4", None, "",
        "a4_valve_position_update=50 d1_fan1_status_update=0 d2_fan2_status_update=1 d3_hp_switch_status=2 "
        "d4_lp_switch_status_update=3",
        { QStringLiteral("Processing Proprietary Message 3: ") } },

    // Message 4: compressor, power from current and voltage.
    { "msg4", 0xB8FF, 0xBC, "B80B6400C8FAFFFF", None, "",
        "compressor_speed_command=3000 compressor_speed=100 compressor_voltage=800 compressor_current=25 "
        "compressor_power_kw=20" },
    { "msg4 zero", 0xB504, 0xBC, "0000000000000000", None, "",
        "compressor_speed_command=0 compressor_speed=0 compressor_voltage=0 compressor_current=0 "
        "compressor_power_kw=0" },
    { "msg4 voltage not available", 0xB800, 0xBC, "FFFFFEFFFFFEFFFF", None, "",
        "compressor_speed_command=NA compressor_speed=65534 compressor_voltage=NA compressor_current=25.4 "
        "compressor_power_kw=NA" },
    { "msg4 under the Quandra flag", 0xB8FF, 0xBC, "B80B6400C8FA", Quandra, "",
        "compressor_speed_command=3000 compressor_voltage=800 compressor_current=25 compressor_power_kw=20" },

    // Message 5: heater powers.
    { "msg5", 0xB9FF, 0xBC, "0000FEFFFFFF", None, "",
        "heater_power_command=0 heater1_power=65534 heater2_power=NA" },
    { "msg5 of five bytes", 0xB505, 0xBC, "D007D007D0", None, "",
        "heater_power_command=2000 heater1_power=2000 heater2_power=NA", { kConvert } },

    // Message 6: PWM outputs at 0.5 %, HVIL sink current.
    { "msg6", 0xBAFF, 0xBC, "00FEFFFFFFFF1027", None, "",
        "pwm1_cond_fans_update=0 pwm2_update=127 pwm3_update=NA hvil_sink_current_update=10" },
    { "msg6 under the Quandra flag", 0xBA00, 0xBC, "646464000000FFFF", Quandra, "",
        "pwm2_update=50 pwm3_update=50 hvil_sink_current_update=NA" },

    // Message 7: heater voltages, pumps.
    { "msg7", 0xBBFF, 0xBC, "96FFB80BFEFF00FE", None, "",
        "heater1_voltage=600 heater2_voltage=NA pump1_speed=3000 pump2_speed=65534 pump1_speed_command=0 "
        "pump2_speed_command=127" },
    { "msg7 under the Quandra flag", 0xB507, 0xBC, "0000B80B0000FFFF", Quandra, "",
        "heater1_voltage=0 heater2_voltage=0 pump2_speed=0 pump1_speed_command=NA pump2_speed_command=NA" },

    // Message 8: PID terms.
    { "msg8", 0xBCFF, 0xBC, "19001027000FFFFF", None, "",
        "pid_set_point=25 pid_p_term=0 pid_i_term=-61.6 pid_elapsed_time=NA" },
    { "msg8 edges", 0xBC00, 0xBC, "00000000FEFFE803", None, "",
        "pid_set_point=0 pid_p_term=-100 pid_i_term=555.34 pid_elapsed_time=10" },

    // Message 9: input voltage, firmware identity, part number.
    { "msg9", 0xBDFF, 0x98, "7D1547010300", None, "",
        "controller_input_voltage=25 part_number=58RM0327 "
        "text=Tarvik Kestrion BTMS | Firmware ID: 58RM0327, Rev 3 (25.0V) StopPNLoop" },
    { "msg9 unlisted prefix code", 0xBD00, 0xBC, "FE0547010C00FFFF", None, "",
        "controller_input_voltage=50.8 part_number=0327 "
        "text=Tarvik Kestrion BTMS | Firmware ID: 0327, Rev 12 (50.8V) StopPNLoop" },
    { "msg9 identifier and revision not available", 0xBDFF, 0xBC, "FF00FFFFFFFF", None, "",
        "controller_input_voltage=NA text=Tarvik Kestrion BTMS | Firmware ID: 61KA----, Rev --- (---V) "
        "StopPNLoop" },
    { "msg9 of one byte", 0xBDFF, 0xBC, "00", None, "", "controller_input_voltage=0",
        { QStringLiteral("Processing Proprietary Message 9: ") } },

    // 0xFF21: the sender's own part number chooses the layout.
    { "ff21 Brakka", 0xFF21, 0xBC, "E4157F00D007FAC8", None, "58RM0190#01",
        "d1_fan1_status_update=0 d2_fan2_status_update=1 d3_hp_switch_status=2 d4_lp_switch_status_update=3 "
        "d5_hvil_status_update=1 hvil_in_status_update=1 hvil_out_status_update=1 heater_power_command=127 "
        "heater1_power=2000 heater1_voltage=1000 pwm1_cond_fans_update=100" },
    { "ff21 Brakka under the Quandra flag skips nothing", 0xFF21, 0xBC, "0000FFFF0000FF00", Quandra,
        "58RM0190",
        "d1_fan1_status_update=0 d2_fan2_status_update=0 d3_hp_switch_status=0 d4_lp_switch_status_update=0 "
        "d5_hvil_status_update=0 hvil_in_status_update=0 hvil_out_status_update=0 heater_power_command=NA "
        "heater1_power=0 heater1_voltage=NA pwm1_cond_fans_update=0" },
    { "ff21 Brakka of one byte", 0xFF21, 0xBC, "E4", None, "58RM0190",
        "d1_fan1_status_update=0 d2_fan2_status_update=1 d3_hp_switch_status=2 d4_lp_switch_status_update=3",
        { QStringLiteral("Processing Brakka's Proprietary Message 3: ") } },
    { "ff21 ZJX", 0xFF21, 0x19, "CD0702FFAA641027", None, "58RM0284",
        "zjx_58rm0284_detected info_box(3,1,5000,2,7) hvil_status=3 a3_coolant_level_update=127.5 "
        "t4_coolant_out_update=60" },
    { "ff21 ZJX zero", 0xFF21, 0x19, "0000000000000000", Zjx, "58RM0284",
        "zjx_58rm0284_detected info_box(0,0,0,0,0) hvil_status=0 a3_coolant_level_update=0 "
        "t4_coolant_out_update=-40" },
    { "ff21 ZJX of six bytes", 0xFF21, 0x19, "01000000FF28", None, "58RM0284",
        "zjx_58rm0284_detected info_box(0,1,0,0,0) hvil_status=0 a3_coolant_level_update=0 "
        "t4_coolant_out_update=0" },
    { "ff21 ZJX of seven bytes", 0xFF21, 0x19, "01000000FF28FF", None, "58RM0284",
        "zjx_58rm0284_detected info_box(0,1,127.5,0,0) hvil_status=0 a3_coolant_level_update=0 "
        "t4_coolant_out_update=0" },
    { "ff21 ZJX of five bytes", 0xFF21, 0x19, "0100000000", None, "58RM0284", "zjx_58rm0284_detected",
        { QStringLiteral("Processing 58RM0284.dbc: ") } },
    { "ff21 with no part number", 0xFF21, 0xBC, "E4157F00D007FAC8", None, "", "" },
    { "ff21 with a standard part number", 0xFF21, 0xBC, "E4157F00D007FAC8", None, "58RM0305", "" },
    { "ff21 standard layout of message 3 on 0xB7FF ignores the part number", 0xB7FF, 0xBC, "3200000000000000",
        None, "58RM0190",
        "a4_valve_position_update=50 d1_fan1_status_update=0 d2_fan2_status_update=0 d3_hp_switch_status=0 "
        "d4_lp_switch_status_update=0 d5_hvil_status_update=0 ReverseOverride=0 FireOverride=0" },

    // 0xFF22 and 0xFF23: Brakka's messages 4 and 5, whatever is stored.
    { "ff22", 0xFF22, 0xBC, "B80B6400C8FA0C00", Quandra, "",
        "compressor_speed_command=3000 compressor_speed=100 compressor_voltage=800 compressor_current=25 "
        "compressor_power_kw=20 text=Tarvik Kestrion BTMS | Firmware ID: Rev 12" },
    { "ff22 revision not available", 0xFF22, 0xBC, "000000000000", None, "",
        "compressor_speed_command=0 compressor_speed=0 compressor_voltage=0 compressor_current=0 "
        "compressor_power_kw=0 text=Tarvik Kestrion BTMS | Firmware ID: Rev ---",
        { kConvert } },
    { "ff23", 0xFF23, 0xBC, "C8B80BFEFF07FAFF", Quandra, "",
        "pump1_speed_command=100 pump1_speed=3000 pump2_speed=65534 hvil_sink_current_update=250" },
    { "ff23 not available", 0xFF23, 0xBC, "FFFFFFFFFF00FF", None, "",
        "pump1_speed_command=NA pump1_speed=NA pump2_speed=NA hvil_sink_current_update=NA" },

    // The bus maker's pair, from 0x98 only.
    { "ffcc", 0xFFCC, 0x98, "4D07643C1027C0FF", None, "",
        "quandra_detected coolant_status=1 btms_mode=3 btms_state=1 fault_code=7 t4_coolant_out_update=60 "
        "t1_ambient_update=20 power_estimate=5000 hvil_status=3" },
    { "ffcc not available", 0xFFCC, 0x98, "FFFFFFFFFFFF3F", Quandra, "",
        "quandra_detected coolant_status=3 btms_mode=15 btms_state=3 fault_code=255 t4_coolant_out_update=NA "
        "t1_ambient_update=NA power_estimate=NA hvil_status=0" },
    { "ffcc of six bytes", 0xFFCC, 0x98, "4D07643C1027", None, "", "quandra_detected",
        { QStringLiteral("Processing H8RM0415 Message 1: ") } },
    { "ffcc from 0xBC is not decoded", 0xFFCC, 0xBC, "4D07643C1027C0FF", None, "", "" },
    { "ffcc while the E-Fan page shows", 0xFFCC, 0x98, "4D07643C1027C0FF", EFanPage, "", "" },
    { "ffcd", 0xFFCD, 0x98, "C8FEB80BD007A0FF", None, "",
        "quandra_detected fan_pwm_output=100 a3_coolant_level_update=127 pump1_speed=3000 "
        "compressor_speed=2000 "
        "compressor_voltage=640" },
    { "ffcd of six bytes", 0xFFCD, 0x98, "00FFFFFF0000", None, "",
        "quandra_detected fan_pwm_output=0 a3_coolant_level_update=NA pump1_speed=NA compressor_speed=0 "
        "compressor_voltage=NA",
        { kConvert } },
};

class BTMSDecodingTable : public ::testing::TestWithParam<Case> { };

TEST_P(BTMSDecodingTable, DecodesTheFrame)
{
    const Case& c = GetParam();
    const BtmsDecodeResult r = decode(c);
    EXPECT_EQ(describe(r), QString::fromLatin1(c.expected));
    ASSERT_EQ(r.errors.size(), c.errors.size()) << r.errors.join(QStringLiteral(" | ")).toStdString();
    for (int i = 0; i < c.errors.size(); ++i)
        EXPECT_TRUE(r.errors[i].startsWith(c.errors[i])) << r.errors[i].toStdString();
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Messages, BTMSDecodingTable, ::testing::ValuesIn(kCases), caseName);

// Every PGN of every list reaches its message's decoder, from every BTMS
// source; every other source is refused.
TEST(BTMSDecoding, EveryListedPgnFromEveryBtmsSourceIsDecoded)
{
    EXPECT_EQ(ALL_BTMS_PGNS().size(), 30u);
    const std::vector<const std::vector<quint32>*> lists
        = { &BTMS_MSG1_PGNS, &BTMS_MSG2_PGNS, &BTMS_MSG3_PGNS, &BTMS_MSG4_PGNS, &BTMS_MSG5_PGNS,
              &BTMS_MSG6_PGNS, &BTMS_MSG7_PGNS, &BTMS_MSG8_PGNS, &BTMS_MSG9_PGNS };
    BtmsDecodeContext ctx;
    ctx.btms_page = true;
    ctx.sender_part_number = QStringLiteral("58RM0190");
    const QByteArray data = QByteArray::fromHex("0000000000000000");
    for (int n = 0; n < 9; ++n) {
        for (quint32 pgn : *lists[std::size_t(n)]) {
            EXPECT_EQ(btmsMessageNumber(pgn), n + 1) << std::hex << pgn;
            for (int source = 0; source < 256; ++source) {
                const J1939Message m(
                    pgn, 6, quint8(source), quint8(J1939Message::isPdu1(pgn) ? pgn & 0xFF : 0xFF), data);
                const bool btms = source == 0xBC || source == 0x98 || source == 0xFE || source == 0x19;
                EXPECT_EQ(BtmsDecode::processJ1939(m, ctx).isEmpty(), !btms)
                    << std::hex << pgn << " " << source;
            }
        }
    }
    EXPECT_EQ(btmsMessageNumber(0xB508), 0);
    EXPECT_EQ(btmsMessageNumber(0xFFCC), 0);
}

TEST(BTMSDecoding, FirmwarePrefixes)
{
    const std::vector<std::pair<int, const char*>> table
        = { { 0, "61KA" }, { 1, "61RM" }, { 2, "61VS" }, { 3, "61WD" }, { 20, "58KA" }, { 21, "58RM" },
              { 22, "58VS" }, { 23, "58WD" }, { 4, "" }, { 19, "" }, { 24, "" }, { 255, "" } };
    for (const auto& [code, prefix] : table)
        EXPECT_EQ(FIRMWARE_PREFIXES(code), QString::fromLatin1(prefix)) << code;
}

TEST(BTMSDecoding, SignalFromBytes)
{
    const QByteArray d = QByteArray::fromHex("FF00FFFF3412FE");
    QString error;
    EXPECT_EQ(signal_from_bytes(d, 0, 1, 1.0, 0.0, ByteOrder::Little, &error), DEFAULT_VALUE_CODE);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(signal_from_bytes(d, 1, 1, 2.0, 5.0), 5.0);
    EXPECT_EQ(signal_from_bytes(d, 2, 2), DEFAULT_VALUE_CODE);
    EXPECT_EQ(signal_from_bytes(d, 4, 2), double(0x1234));
    EXPECT_EQ(signal_from_bytes(d, 4, 2, 1.0, 0.0, ByteOrder::Big), double(0x3412));
    EXPECT_EQ(signal_from_bytes(d, 4, 3), double(0xFE1234));
    EXPECT_EQ(signal_from_bytes(d, 6, 1), 254.0);
    EXPECT_EQ(signal_from_bytes(d, 6, 2, 1.0, 0.0, ByteOrder::Little, &error), DEFAULT_VALUE_CODE);
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_EQ(signal_from_bytes(d, -1, 1, 1.0, 0.0, ByteOrder::Little, &error), DEFAULT_VALUE_CODE);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(bound_number(150, 0, 100), 100);
    EXPECT_EQ(bound_number(-5, 0, 100), 0);
    EXPECT_EQ(bound_number(42.5, 0, 100), 42.5);
}

TEST(BTMSDecoding, StatusTextPutsTheClientFirst)
{
    EXPECT_EQ(btmsStatusText(
                  QStringLiteral("Vendor"), 1, 2, QStringLiteral("Tarvik Kestrion BTMS | Firmware ID: X")),
        QStringLiteral("Vendor   CID: 1   Channel: 2     Tarvik Kestrion BTMS | Firmware ID: X"));
    EXPECT_EQ(
        btmsStatusText(QString(), -3.5, 0, QString()), QStringLiteral("   CID: -3.5   Channel: 0     "));
}

} // namespace
