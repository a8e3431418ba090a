#include "btms/BTMSDecoding.h"

#include "core/DebugPrinting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

const DebugPrinting debug_print(true);

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fields a variant's own messages carry instead.
enum Skip : quint8 { SkipNone = 0, SkipQuandra = 1, SkipZjx = 2 };

// One field of a message table.
struct Field {
    enum class Rule : quint8 {
        Scaled, // `size` bytes through signal_from_bytes: factor, offset, no-value marker
        Bits, // `width` bits from bit `shift` of byte `start`; no no-value rule
        Flag, // the same bits: 1 gives true, anything else false
        AlwaysMarker, // the field is not sent in this layout
    };
    enum class Post : quint8 {
        None,
        Clamp, // a value other than the marker is clamped to [minimum, maximum]
        AbsolutePressure, // plus atmospheric pressure; 0 or less (the marker included) gives the marker
    };
    BtmsSignal signal;
    Rule rule;
    quint8 start;
    quint8 size;
    quint8 shift;
    quint8 width;
    double factor;
    double offset;
    Post post;
    double minimum;
    double maximum;
    quint8 skip;
};

constexpr Field scaled(
    BtmsSignal s, int start, int size, double factor = 1.0, double offset = 0.0, quint8 skip = SkipNone)
{
    return Field { s, Field::Rule::Scaled, quint8(start), quint8(size), 0, 0, factor, offset,
        Field::Post::None, -kInf, kInf, skip };
}

constexpr Field temperature(BtmsSignal s, int start, quint8 skip = SkipNone)
{
    return scaled(s, start, 2, TEMPERATURE_FACTOR, TEMPERATURE_OFFSET, skip);
}

constexpr Field clamped(Field f, double minimum, double maximum)
{
    f.post = Field::Post::Clamp;
    f.minimum = minimum;
    f.maximum = maximum;
    return f;
}

constexpr Field absolutePressure(Field f)
{
    f.post = Field::Post::AbsolutePressure;
    return f;
}

constexpr Field bits(BtmsSignal s, int byte, int shift, int width, quint8 skip = SkipNone)
{
    return Field { s, Field::Rule::Bits, quint8(byte), 1, quint8(shift), quint8(width), 1.0, 0.0,
        Field::Post::None, -kInf, kInf, skip };
}

constexpr Field flag(BtmsSignal s, int byte, int shift, int width)
{
    Field f = bits(s, byte, shift, width);
    f.rule = Field::Rule::Flag;
    return f;
}

constexpr Field alwaysMarker(BtmsSignal s)
{
    return Field { s, Field::Rule::AlwaysMarker, 0, 0, 0, 0, 1.0, 0.0, Field::Post::None, -kInf, kInf,
        SkipNone };
}

// Atmospheric pressure (kPa) that turns the older layout's gauge pressure absolute.
constexpr double kAtmosphere = 101.3;
constexpr double kCondenserFactor = 1.09019;
constexpr double kCondenserOffset = -430.625;

using S = BtmsSignal;

// clang-format off
constexpr Field kMsg1[] = {
    temperature(S::t1_ambient_update, 0, SkipQuandra),
    temperature(S::t2_discharge_update, 2),
    temperature(S::t3_evap_out_update, 4),
    temperature(S::t4_coolant_out_update, 6, SkipQuandra | SkipZjx),
};
constexpr Field kMsg2[] = {
    temperature(S::t5_coolant_in_update, 0),
    scaled(S::a1_cond_pressure_update, 2, 2, kCondenserFactor, kCondenserOffset),
    scaled(S::a2_evap_pressure_update, 4, 2),
    clamped(scaled(S::a3_coolant_level_update, 6, 2, 1.0, 0.0, SkipQuandra | SkipZjx), 0, 100),
};
constexpr Field kMsg2Legacy[] = {
    temperature(S::t5_coolant_in_update, 0),
    absolutePressure(scaled(S::a1_cond_pressure_update, 2, 2, kCondenserFactor, kCondenserOffset)),
    alwaysMarker(S::a2_evap_pressure_update),
    clamped(scaled(S::a3_coolant_level_update, 6, 2, 1.0, 0.0, SkipQuandra), 0, 100),
};
constexpr Field kMsg3[] = {
    clamped(scaled(S::a4_valve_position_update, 0, 1), -kInf, 100),
    bits(S::d1_fan1_status_update, 4, 0, 2),
    bits(S::d2_fan2_status_update, 4, 2, 2),
    bits(S::d3_hp_switch_status, 4, 4, 2),
    bits(S::d4_lp_switch_status_update, 4, 6, 2),
    bits(S::d5_hvil_status_update, 5, 0, 2, SkipQuandra | SkipZjx),
    flag(S::ReverseOverride, 5, 2, 2),
    flag(S::FireOverride, 5, 4, 2),
};
constexpr Field kMsg4[] = {
    scaled(S::compressor_speed_command, 0, 2),
    scaled(S::compressor_speed, 2, 2, 1.0, 0.0, SkipQuandra),
    scaled(S::compressor_voltage, 4, 1, 4.0),
    scaled(S::compressor_current, 5, 1, 0.1),
};
constexpr Field kMsg4Brakka[] = {
    scaled(S::compressor_speed_command, 0, 2),
    scaled(S::compressor_speed, 2, 2),
    scaled(S::compressor_voltage, 4, 1, 4.0),
    scaled(S::compressor_current, 5, 1, 0.1),
};
constexpr Field kMsg5[] = {
    scaled(S::heater_power_command, 0, 2),
    scaled(S::heater1_power, 2, 2),
    scaled(S::heater2_power, 4, 2),
};
constexpr Field kMsg6[] = {
    scaled(S::pwm1_cond_fans_update, 0, 1, 0.5, 0.0, SkipQuandra),
    scaled(S::pwm2_update, 1, 1, 0.5),
    scaled(S::pwm3_update, 2, 1, 0.5),
    scaled(S::hvil_sink_current_update, 6, 2, 0.001),
};
constexpr Field kMsg7[] = {
    scaled(S::heater1_voltage, 0, 1, 4.0),
    scaled(S::heater2_voltage, 1, 1, 4.0),
    scaled(S::pump1_speed, 2, 2, 1.0, 0.0, SkipQuandra),
    scaled(S::pump2_speed, 4, 2),
    scaled(S::pump1_speed_command, 6, 1, 0.5),
    scaled(S::pump2_speed_command, 7, 1, 0.5),
};
constexpr Field kMsg8[] = {
    scaled(S::pid_set_point, 0, 2, 1.0, 0.0),
    scaled(S::pid_p_term, 2, 2, 0.01, -100),
    scaled(S::pid_i_term, 4, 2, 0.01, -100),
    scaled(S::pid_elapsed_time, 6, 2, 0.01),
};
constexpr Field kMsg3Brakka[] = {
    bits(S::d1_fan1_status_update, 0, 0, 2),
    bits(S::d2_fan2_status_update, 0, 2, 2),
    bits(S::d3_hp_switch_status, 0, 4, 2),
    bits(S::d4_lp_switch_status_update, 0, 6, 2),
    bits(S::d5_hvil_status_update, 1, 0, 2),
    bits(S::hvil_in_status_update, 1, 2, 2),
    bits(S::hvil_out_status_update, 1, 4, 2),
    scaled(S::heater_power_command, 2, 2),
    scaled(S::heater1_power, 4, 2),
    scaled(S::heater1_voltage, 6, 1, 4.0),
    scaled(S::pwm1_cond_fans_update, 7, 1, 0.5),
};
constexpr Field kMsg5Brakka[] = {
    scaled(S::pump1_speed_command, 0, 1, 0.5),
    scaled(S::pump1_speed, 1, 2),
    scaled(S::pump2_speed, 3, 2),
    scaled(S::hvil_sink_current_update, 6, 1, 1.0),
};
constexpr Field kMsg1Qndra[] = {
    bits(S::coolant_status, 0, 0, 2),
    bits(S::btms_mode, 0, 2, 4),
    bits(S::btms_state, 0, 6, 2),
    bits(S::fault_code, 1, 0, 8),
    scaled(S::t4_coolant_out_update, 2, 1, 1.0, -40),
    scaled(S::t1_ambient_update, 3, 1, 1.0, -40),
    scaled(S::power_estimate, 4, 2, 0.5),
    bits(S::hvil_status, 6, 6, 2),
};
constexpr Field kMsg2Qndra[] = {
    scaled(S::fan_pwm_output, 0, 1, 0.5),
    scaled(S::a3_coolant_level_update, 1, 1, 0.5),
    scaled(S::pump1_speed, 2, 2),
    scaled(S::compressor_speed, 4, 2),
    scaled(S::compressor_voltage, 6, 1, 4.0),
};
// clang-format on

// A message table: its fields, its failure line, and the bytes it needs
// before its first value (a shorter message emits nothing).
struct Layout {
    const Field* fields;
    std::size_t count;
    const char* failure;
    int required = 0;
};

template <std::size_t N>
constexpr Layout layout(const Field (&fields)[N], const char* failure, int required = 0)
{
    return Layout { fields, N, failure, required };
}

QString beyondData(int byte, int size)
{
    return QStringLiteral("byte ") + QString::number(byte) + QStringLiteral(" is beyond the ")
        + QString::number(size) + QStringLiteral(" data bytes");
}

void fail(BtmsDecodeResult& out, const char* failure, const QString& reason)
{
    out.errors << QLatin1String(failure) + QStringLiteral(": ") + reason;
}

// A field read through signal_from_bytes; a field beyond the data gives
// the marker and a log line, and decoding goes on.
double readScaled(
    const QByteArray& data, int start, int size, double factor, double offset, BtmsDecodeResult& out)
{
    QString error;
    const double v = signal_from_bytes(data, start, size, factor, offset, ByteOrder::Little, &error);
    if (!error.isEmpty())
        out.errors << QStringLiteral("BTMS: in convert_signal_bytes, ") + error;
    return v;
}

bool skipped(const Field& f, const BtmsDecodeContext& context)
{
    return ((f.skip & SkipQuandra) && context.quandra_detected)
        || ((f.skip & SkipZjx) && context.zjx_58rm0284_detected);
}

// Decodes the table's fields in order into `out`. False when a bit field
// lies beyond the data: the failure is logged and the remaining fields are
// dropped; the values before it stand.
bool decodeFields(
    const Layout& l, const QByteArray& data, const BtmsDecodeContext& context, BtmsDecodeResult& out)
{
    if (data.size() < l.required) {
        fail(out, l.failure, beyondData(l.required - 1, data.size()));
        return false;
    }
    for (std::size_t i = 0; i < l.count; ++i) {
        const Field& f = l.fields[i];
        if (skipped(f, context))
            continue;
        switch (f.rule) {
        case Field::Rule::Scaled: {
            double v = readScaled(data, f.start, f.size, f.factor, f.offset, out);
            if (f.post == Field::Post::Clamp && v != DEFAULT_VALUE_CODE) {
                v = bound_number(v, f.minimum, f.maximum);
            } else if (f.post == Field::Post::AbsolutePressure) {
                if (v != DEFAULT_VALUE_CODE)
                    v += kAtmosphere;
                if (v <= 0)
                    v = DEFAULT_VALUE_CODE;
            }
            out.value(f.signal, v);
            break;
        }
        case Field::Rule::Bits:
        case Field::Rule::Flag: {
            if (f.start >= data.size()) {
                fail(out, l.failure, beyondData(f.start, data.size()));
                return false;
            }
            const int v = (quint8(data[f.start]) >> f.shift) & ((1 << f.width) - 1);
            out.value(f.signal, f.rule == Field::Rule::Flag ? (v == 1 ? 1 : 0) : v);
            break;
        }
        case Field::Rule::AlwaysMarker:
            out.value(f.signal, DEFAULT_VALUE_CODE);
            break;
        }
    }
    return true;
}

std::optional<double> lastValue(const BtmsDecodeResult& out, BtmsSignal signal)
{
    std::optional<double> v;
    for (const BtmsAction& a : out)
        if (a.kind == BtmsAction::Kind::Value && a.signal == signal)
            v = a.value;
    return v;
}

// Compressor power (kW) from the voltage and current just decoded; the
// marker when either is not available, so no old power stays shown as live.
void compressorPower(BtmsDecodeResult& out)
{
    const std::optional<double> volts = lastValue(out, S::compressor_voltage);
    const std::optional<double> amps = lastValue(out, S::compressor_current);
    if (!volts || !amps)
        return;
    const bool available = *volts != DEFAULT_VALUE_CODE && *amps != DEFAULT_VALUE_CODE;
    out.value(S::compressor_power_kw, available ? *amps * *volts / 1000 : DEFAULT_VALUE_CODE);
}

// A 16-bit identifier or revision as text; "---" when not available.
QString wholeNumberText(double v, int width)
{
    if (v == DEFAULT_VALUE_CODE)
        return QString(std::max(width, 3), QLatin1Char('-'));
    return QString::number(qint64(v)).rightJustified(width, QLatin1Char('0'));
}

const QString kFirmwareText = QStringLiteral("Tarvik Kestrion BTMS | Firmware ID: ");

void decodeZjx(const QByteArray& data, BtmsDecodeResult& out)
{
    // Every byte is read before the first value goes out.
    if (data.size() < 6) {
        fail(out, "Processing 58RM0284.dbc", beyondData(5, data.size()));
        return;
    }
    const auto byte = [&](int i) { return int(quint8(data[i])); };
    // HV power: bytes 6 and 7, least significant first; a frame that ends
    // sooner gives what it has (0 without either). Bytes past 7 are not part
    // of the field.
    quint32 power = 0;
    for (int i = std::min<int>(int(data.size()), 8) - 1; i >= 6; --i)
        power = (power << 8) | quint32(byte(i));
    out.info_box.state = byte(0) & 0x3;
    out.info_box.mode = (byte(0) >> 2) & 0xF;
    out.info_box.power = power * 0.5;
    out.info_box.coolant_status = byte(2);
    out.info_box.fault = byte(1);
    out.add(BtmsAction::Kind::InfoBox);
    out.value(S::hvil_status, (byte(0) >> 6) & 0x3);
    out.value(S::a3_coolant_level_update, byte(3) * 0.5);
    out.value(S::t4_coolant_out_update, byte(5) - 40);
}

} // namespace

const std::vector<quint32>& ALL_BTMS_PGNS()
{
    static const std::vector<quint32> all = [] {
        std::vector<quint32> a;
        for (const auto* list : { &BTMS_MSG1_PGNS, &BTMS_MSG2_PGNS, &BTMS_MSG3_PGNS, &BTMS_MSG4_PGNS,
                 &BTMS_MSG5_PGNS, &BTMS_MSG6_PGNS, &BTMS_MSG7_PGNS, &BTMS_MSG8_PGNS, &BTMS_MSG9_PGNS })
            a.insert(a.end(), list->begin(), list->end());
        return a;
    }();
    return all;
}

QString FIRMWARE_PREFIXES(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("61KA");
    case 1:
        return QStringLiteral("61RM");
    case 2:
        return QStringLiteral("61VS");
    case 3:
        return QStringLiteral("61WD");
    case 20:
        return QStringLiteral("58KA");
    case 21:
        return QStringLiteral("58RM");
    case 22:
        return QStringLiteral("58VS");
    case 23:
        return QStringLiteral("58WD");
    default:
        return QString();
    }
}

int btmsMessageNumber(quint32 pgn)
{
    static const std::vector<quint32>* const lists[]
        = { &BTMS_MSG1_PGNS, &BTMS_MSG2_PGNS, &BTMS_MSG3_PGNS, &BTMS_MSG4_PGNS, &BTMS_MSG5_PGNS,
              &BTMS_MSG6_PGNS, &BTMS_MSG7_PGNS, &BTMS_MSG8_PGNS, &BTMS_MSG9_PGNS };
    for (int n = 0; n < 9; ++n)
        if (std::find(lists[n]->begin(), lists[n]->end(), pgn) != lists[n]->end())
            return n + 1;
    return 0;
}

bool isBtmsSource(quint8 address)
{
    return std::find(BTMS_SOURCE_ADDRESSES.begin(), BTMS_SOURCE_ADDRESSES.end(), address)
        != BTMS_SOURCE_ADDRESSES.end();
}

double signal_from_bytes(const QByteArray& data, int start, int size, double factor, double offset,
    ByteOrder order, QString* error)
{
    if (start < 0 || size < 1 || size > 8 || start + size > data.size()) {
        const QString reason = QStringLiteral("bytes ") + QString::number(start) + QStringLiteral(" to ")
            + QString::number(start + size - 1) + QStringLiteral(" are beyond the ")
            + QString::number(data.size()) + QStringLiteral(" data bytes");
        if (error)
            *error = reason;
        else
            debug_print.error(QStringLiteral("BTMS: in convert_signal_bytes, ") + reason);
        return DEFAULT_VALUE_CODE;
    }
    if (size == 1) {
        const quint8 b = quint8(data[start]);
        return b == 0xFF ? DEFAULT_VALUE_CODE : b * factor + offset;
    }
    quint64 raw = 0;
    for (int i = 0; i < size; ++i) {
        const int at = order == ByteOrder::Little ? start + size - 1 - i : start + i;
        raw = (raw << 8) | quint8(data[at]);
    }
    if (raw == 65535)
        return DEFAULT_VALUE_CODE;
    return double(raw) * factor + offset;
}

double bound_number(double number, double minimum, double maximum)
{
    return std::max(minimum, std::min(number, maximum));
}

const char* btmsSignalName(BtmsSignal signal)
{
    static const char* const names[BTMS_SIGNAL_COUNT] = {
        "t1_ambient_update",
        "t2_discharge_update",
        "t3_evap_out_update",
        "t4_coolant_out_update",
        "t5_coolant_in_update",
        "a1_cond_pressure_update",
        "a2_evap_pressure_update",
        "a3_coolant_level_update",
        "a4_valve_position_update",
        "compressor_speed_command",
        "compressor_speed",
        "compressor_voltage",
        "compressor_current",
        "compressor_power_kw",
        "heater_power_command",
        "heater1_power",
        "heater2_power",
        "pwm1_cond_fans_update",
        "pwm2_update",
        "pwm3_update",
        "hvil_sink_current_update",
        "heater1_voltage",
        "heater2_voltage",
        "pump1_speed",
        "pump2_speed",
        "pump1_speed_command",
        "pump2_speed_command",
        "pid_set_point",
        "pid_p_term",
        "pid_i_term",
        "pid_elapsed_time",
        "controller_input_voltage",
        "d1_fan1_status_update",
        "d2_fan2_status_update",
        "d3_hp_switch_status",
        "d4_lp_switch_status_update",
        "d5_hvil_status_update",
        "d13_reverse_status_update",
        "d14_fire_status_update",
        "hvil_in_status_update",
        "hvil_out_status_update",
        "coolant_status",
        "btms_mode",
        "btms_state",
        "fault_code",
        "power_estimate",
        "hvil_status",
        "fan_pwm_output",
        "ReverseOverride",
        "FireOverride",
    };
    return names[int(signal)];
}

bool isRealBtmsSignal(BtmsSignal signal)
{
    return signal <= S::controller_input_voltage || signal == S::power_estimate
        || signal == S::fan_pwm_output;
}

QString btmsStatusText(const QString& vendor, double clientId, int channel, const QString& firmwareText)
{
    return vendor + QStringLiteral("   CID: ") + QString::number(clientId) + QStringLiteral("   Channel: ")
        + QString::number(channel) + QStringLiteral("     ") + firmwareText;
}

namespace BtmsDecode {

namespace {
BtmsDecodeResult table(const Layout& l, const QByteArray& data, const BtmsDecodeContext& context = {})
{
    BtmsDecodeResult out;
    decodeFields(l, data, context, out);
    return out;
}
} // namespace

BtmsDecodeResult processMsg1(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg1, "Processing Proprietary Message 1"), data, context);
}

BtmsDecodeResult processMsg2(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg2, "Processing Proprietary Message 2"), data, context);
}

BtmsDecodeResult processMsg2_legacy(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg2Legacy, "Processing Proprietary Message 2"), data, context);
}

BtmsDecodeResult processMsg3(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg3, "Processing Proprietary Message 3"), data, context);
}

BtmsDecodeResult processMsg4(const QByteArray& data, const BtmsDecodeContext& context)
{
    BtmsDecodeResult out;
    if (decodeFields(layout(kMsg4, "Processing Proprietary Message 4"), data, context, out))
        compressorPower(out);
    return out;
}

BtmsDecodeResult processMsg5(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg5, "Procesing Proprietary Message 5"), data, context);
}

BtmsDecodeResult processMsg6(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg6, "Processing 0xB506"), data, context);
}

BtmsDecodeResult processMsg7(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg7, "Processing Proprietary Message 7"), data, context);
}

BtmsDecodeResult processMsg8(const QByteArray& data, const BtmsDecodeContext& context)
{
    return table(layout(kMsg8, "Processing Proprietary Message 8"), data, context);
}

BtmsDecodeResult processMsg9(const QByteArray& data)
{
    BtmsDecodeResult out;
    double volts = readScaled(data, 0, 1, 0.2, 0.0, out);
    QString voltText = QStringLiteral("---");
    if (volts != DEFAULT_VALUE_CODE) {
        voltText = QString::number(volts, 'f', 1);
        volts = voltText.toDouble();
    }
    out.value(S::controller_input_voltage, volts);
    if (data.size() < 2) {
        fail(out, "Processing Proprietary Message 9", beyondData(1, data.size()));
        return out;
    }
    const QString prefix = FIRMWARE_PREFIXES(quint8(data[1]));
    const double identifier = readScaled(data, 2, 2, 1.0, 0.0, out);
    const double revision = readScaled(data, 4, 2, 1.0, 0.0, out);
    const QString id = wholeNumberText(identifier, 4);
    // No part number is stored from an identifier that is not available.
    if (identifier != DEFAULT_VALUE_CODE) {
        out.part_number = prefix + id;
        out.add(BtmsAction::Kind::StorePartNumber);
    }
    out.firmware_text = kFirmwareText + prefix + id + QStringLiteral(", Rev ") + wholeNumberText(revision, 1)
        + QStringLiteral(" (") + voltText + QStringLiteral("V)");
    out.add(BtmsAction::Kind::StatusText);
    out.add(BtmsAction::Kind::StopPNLoop);
    return out;
}

BtmsDecodeResult processMsg3_brakka(const QByteArray& data)
{
    return table(layout(kMsg3Brakka, "Processing Brakka's Proprietary Message 3"), data);
}

BtmsDecodeResult processMsg_ZJX(const QByteArray& data)
{
    BtmsDecodeResult out;
    decodeZjx(data, out);
    return out;
}

BtmsDecodeResult processMsg4_brakka(const QByteArray& data)
{
    BtmsDecodeResult out;
    if (!decodeFields(layout(kMsg4Brakka, "Processing Brakka's Proprietary Message 4"), data, {}, out))
        return out;
    compressorPower(out);
    const double revision = readScaled(data, 6, 2, 1.0, 0.0, out);
    out.firmware_text = kFirmwareText + QStringLiteral("Rev ") + wholeNumberText(revision, 1);
    out.add(BtmsAction::Kind::StatusText);
    return out;
}

BtmsDecodeResult processMsg5_brakka(const QByteArray& data)
{
    return table(layout(kMsg5Brakka, "Processing Brakka's Proprietary Message 5"), data);
}

BtmsDecodeResult processMsg1_QNDRA(const QByteArray& data)
{
    // Bytes 0, 1 and 6 are read before the first value goes out.
    return table(layout(kMsg1Qndra, "Processing H8RM0415 Message 1", 7), data);
}

BtmsDecodeResult processMsg2_QNDRA(const QByteArray& data)
{
    return table(layout(kMsg2Qndra, "Processing H8RM0415 Message 2"), data);
}

BtmsDecodeResult processJ1939(const J1939Message& message, const BtmsDecodeContext& context)
{
    if (!context.btms_page || !isBtmsSource(message.source()))
        return {};
    const quint32 pgn = message.pgn();
    const QByteArray data = message.data();
    switch (btmsMessageNumber(pgn)) {
    case 1:
        return processMsg1(data, context);
    case 2:
        return pgn == BTMS_MSG2_LEGACY_PGN ? processMsg2_legacy(data, context) : processMsg2(data, context);
    case 3:
        if (pgn != BTMS_VARIANT_MSG3_PGN)
            return processMsg3(data, context);
        // The sender's own part number chooses the layout; it is decoded once.
        if (context.sender_part_number.contains(BRAKKA_PART_NUMBER))
            return processMsg3_brakka(data);
        if (context.sender_part_number.contains(ZJX_PART_NUMBER)) {
            BtmsDecodeResult out;
            out.add(BtmsAction::Kind::SetZjxDetected);
            decodeZjx(data, out);
            return out;
        }
        return {};
    case 4:
        return pgn == BTMS_VARIANT_MSG4_PGN ? processMsg4_brakka(data) : processMsg4(data, context);
    case 5:
        return pgn == BTMS_VARIANT_MSG5_PGN ? processMsg5_brakka(data) : processMsg5(data, context);
    case 6:
        return processMsg6(data, context);
    case 7:
        return processMsg7(data, context);
    case 8:
        return processMsg8(data, context);
    case 9:
        return processMsg9(data);
    default:
        return {};
    }
}

BtmsDecodeResult process_QNDRA(const J1939Message& message, const BtmsDecodeContext& context)
{
    // Only the bus maker's address is decoded (it is a BTMS source too).
    if (!context.btms_page
        || std::find(QNDRA_MSG_SA.begin(), QNDRA_MSG_SA.end(), message.source()) == QNDRA_MSG_SA.end())
        return {};
    const quint32 pgn = message.pgn();
    if (pgn != QNDRA_MSG1_PGN && pgn != QNDRA_MSG2_PGN)
        return {};
    BtmsDecodeResult out;
    out.add(BtmsAction::Kind::SetQuandraDetected);
    const Layout l = pgn == QNDRA_MSG1_PGN ? layout(kMsg1Qndra, "Processing H8RM0415 Message 1", 7)
                                           : layout(kMsg2Qndra, "Processing H8RM0415 Message 2");
    decodeFields(l, message.data(), context, out);
    return out;
}

} // namespace BtmsDecode
