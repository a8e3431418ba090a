#pragma once

// The BTMS status messages: their identifiers, the byte-field decoder, and
// one pure decode per message. A decode reads only the frame's bytes and a
// few facts about the moment (`BtmsDecodeContext`: the page, the variant
// flags, the sender's part number) and returns what is to happen, in order
// (`BtmsDecodeResult`): values for hub signals, a part number to store, a
// status text, a variant flag to set, and the log lines of its failures.
// `BTMSSignals` runs the result on the hub; tests read it directly.
//
// Messages whose fields share one shape (a byte field with factor, offset
// and range, or a bit field) are decoded from one table of fields each;
// the few derived values (compressor power, firmware identity, the ZJX and
// bus-maker messages that read every byte first) are written out.

#include "J1939Message.h"
#include "efan/FunctionHelpers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <vector>

// Degrees Celsius of a 16-bit temperature field: raw x factor + offset.
inline constexpr double TEMPERATURE_FACTOR = 0.03125;
inline constexpr double TEMPERATURE_OFFSET = -273;

// The PGNs of each status message as received records carry them (for a
// PDU1 group the low byte is the destination).
inline const std::vector<quint32> BTMS_MSG1_PGNS = { 0xB501, 0xB5FF, 0xB500, 0xFF1F };
inline const std::vector<quint32> BTMS_MSG2_PGNS = { 0xB502, 0xB6FF, 0xB600, 0xFF20 };
inline const std::vector<quint32> BTMS_MSG3_PGNS = { 0xB503, 0xB7FF, 0xB700, 0xFF21 };
inline const std::vector<quint32> BTMS_MSG4_PGNS = { 0xB504, 0xB8FF, 0xB800, 0xFF22 };
inline const std::vector<quint32> BTMS_MSG5_PGNS = { 0xB505, 0xB9FF, 0xB900, 0xFF23 };
inline const std::vector<quint32> BTMS_MSG6_PGNS = { 0xB506, 0xBAFF, 0xBA00 };
inline const std::vector<quint32> BTMS_MSG7_PGNS = { 0xB507, 0xBBFF, 0xBB00 };
inline const std::vector<quint32> BTMS_MSG8_PGNS = { 0xBCFF, 0xBC00 };
inline const std::vector<quint32> BTMS_MSG9_PGNS = { 0xBDFF, 0xBD00 };
// The nine lists joined in message order (30 PGNs, no PGN twice).
const std::vector<quint32>& ALL_BTMS_PGNS();

// The older layout of message 2.
inline constexpr quint32 BTMS_MSG2_LEGACY_PGN = 0xB502;
// The customer-variant PGNs within the lists of messages 3, 4 and 5.
inline constexpr quint32 BTMS_VARIANT_MSG3_PGN = 0xFF21;
inline constexpr quint32 BTMS_VARIANT_MSG4_PGN = 0xFF22;
inline constexpr quint32 BTMS_VARIANT_MSG5_PGN = 0xFF23;

// The status pair of the bus maker's units, decoded only from 0x98.
inline constexpr quint32 QNDRA_MSG1_PGN = 0xFFCC;
inline constexpr quint32 QNDRA_MSG2_PGN = 0xFFCD;
inline const std::vector<quint32> QNDRA_MSG_PGNS = { QNDRA_MSG1_PGN, QNDRA_MSG2_PGN };
inline const std::vector<quint8> QNDRA_MSG_SA = { 0x98 };

// Part-number texts that name the customer variants.
inline const QString BRAKKA_PART_NUMBER = QStringLiteral("58RM0190");
inline const QString ZJX_PART_NUMBER = QStringLiteral("58RM0284");

// The part-number family prefix of message 9's firmware prefix code; the
// empty text for a code not listed.
QString FIRMWARE_PREFIXES(int code);

// The message number (1 to 9) whose list holds `pgn`; 0 for none.
int btmsMessageNumber(quint32 pgn);
bool isBtmsSource(quint8 address);

enum class ByteOrder { Little, Big };

// A byte field as a real value: the `size` bytes from `start` as an
// unsigned integer in `order`, times `factor` plus `offset`. The no-value
// marker for a one-byte 0xFF, a wider field of 65535, or a field not wholly
// inside `data` (and at most 8 bytes wide); the last sets `error` to the
// reason when given, and is logged ("BTMS: in convert_signal_bytes, ...")
// when not.
double signal_from_bytes(const QByteArray& data, int start, int size, double factor = 1.0,
    double offset = 0.0, ByteOrder order = ByteOrder::Little, QString* error = nullptr);

// `number` clamped to [minimum, maximum].
double bound_number(double number, double minimum, double maximum);

// Every hub signal a BTMS decode or the watchdog drives.
enum class BtmsSignal : quint8 {
    // group BTMS, real-valued
    t1_ambient_update,
    t2_discharge_update,
    t3_evap_out_update,
    t4_coolant_out_update,
    t5_coolant_in_update,
    a1_cond_pressure_update,
    a2_evap_pressure_update,
    a3_coolant_level_update,
    a4_valve_position_update,
    compressor_speed_command,
    compressor_speed,
    compressor_voltage,
    compressor_current,
    compressor_power_kw,
    heater_power_command,
    heater1_power,
    heater2_power,
    pwm1_cond_fans_update,
    pwm2_update,
    pwm3_update,
    hvil_sink_current_update,
    heater1_voltage,
    heater2_voltage,
    pump1_speed,
    pump2_speed,
    pump1_speed_command,
    pump2_speed_command,
    pid_set_point,
    pid_p_term,
    pid_i_term,
    pid_elapsed_time,
    controller_input_voltage,
    // group BTMS, integer-valued
    d1_fan1_status_update,
    d2_fan2_status_update,
    d3_hp_switch_status,
    d4_lp_switch_status_update,
    d5_hvil_status_update,
    d13_reverse_status_update,
    d14_fire_status_update,
    hvil_in_status_update,
    hvil_out_status_update,
    // group H8RM0415
    coolant_status,
    btms_mode,
    btms_state,
    fault_code,
    power_estimate,
    hvil_status,
    fan_pwm_output,
    // group GUI, bool (1 true, 0 false)
    ReverseOverride,
    FireOverride,
};
inline constexpr int BTMS_SIGNAL_COUNT = int(BtmsSignal::FireOverride) + 1;

// The signal's name as the hub declares it.
const char* btmsSignalName(BtmsSignal signal);
// Integer-valued and bool signals cannot carry the no-value marker.
bool isRealBtmsSignal(BtmsSignal signal);

// What a decode reads besides the frame.
struct BtmsDecodeContext {
    // The current page is the BTMS page: nothing is decoded otherwise.
    bool btms_page = false;
    bool quandra_detected = false;
    bool zjx_58rm0284_detected = false;
    // The part number stored for the sender (chooses the 0xFF21 layout).
    QString sender_part_number;
};

// (mode, state, HV power in W, coolant status, fault code) of the ZJX unit.
struct BtmsInfoBox {
    int mode = 0;
    int state = 0;
    double power = 0;
    int coolant_status = 0;
    int fault = 0;
};

struct BtmsAction {
    enum class Kind : quint8 {
        Value, // `signal` takes `value`
        InfoBox, // info_box of group ZJX58RM0284 takes the result's `info_box`
        SetQuandraDetected, // the bus maker's variant flag turns true
        SetZjxDetected, // the ZJX flag turns true
        StorePartNumber, // the result's `part_number` is stored for the sender
        StatusText, // StatusBarUpdate: the client's pieces, then the result's `firmware_text`
        StopPNLoop,
    };
    Kind kind = Kind::Value;
    BtmsSignal signal = BtmsSignal::t1_ambient_update;
    double value = 0;
};

class BtmsDecodeResult {
public:
    static constexpr int kMaxActions = 16;

    int size() const { return count; }
    bool isEmpty() const { return count == 0; }
    const BtmsAction& operator[](int i) const { return actions[std::size_t(i)]; }
    const BtmsAction* begin() const { return actions.data(); }
    const BtmsAction* end() const { return actions.data() + count; }

    void add(BtmsAction::Kind kind, BtmsSignal signal = BtmsSignal::t1_ambient_update, double value = 0)
    {
        if (count < kMaxActions)
            actions[std::size_t(count++)] = BtmsAction { kind, signal, value };
    }
    void value(BtmsSignal signal, double v) { add(BtmsAction::Kind::Value, signal, v); }

    BtmsInfoBox info_box;
    QString part_number;
    // "Tarvik Kestrion BTMS | Firmware ID: ..."; the status text puts the
    // client's vendor, id and channel in front.
    QString firmware_text;
    // ERROR lines to log, in order.
    QStringList errors;

private:
    std::array<BtmsAction, kMaxActions> actions {};
    int count = 0;
};

// The status-bar text of a firmware identity: vendor, client id and
// channel of the main client, then the firmware text.
QString btmsStatusText(const QString& vendor, double clientId, int channel, const QString& firmwareText);

// The decoders, each over the data bytes of one message.
namespace BtmsDecode {
BtmsDecodeResult processMsg1(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg2(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg2_legacy(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg3(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg4(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg5(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg6(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg7(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg8(const QByteArray& data, const BtmsDecodeContext& context);
BtmsDecodeResult processMsg9(const QByteArray& data);
BtmsDecodeResult processMsg3_brakka(const QByteArray& data);
BtmsDecodeResult processMsg_ZJX(const QByteArray& data);
BtmsDecodeResult processMsg4_brakka(const QByteArray& data);
BtmsDecodeResult processMsg5_brakka(const QByteArray& data);
BtmsDecodeResult processMsg1_QNDRA(const QByteArray& data);
BtmsDecodeResult processMsg2_QNDRA(const QByteArray& data);

// A received status message (the router of ALL_BTMS_PGNS): nothing unless
// the BTMS page is current and the sender is a BTMS source; then the
// decoder of its PGN. An 0xFF21 takes the layout of the sender's own part
// number (Brakka or ZJX, the ZJX layout setting its flag first) and is
// dropped when that names neither.
BtmsDecodeResult processJ1939(const J1939Message& message, const BtmsDecodeContext& context);
// A status message of the bus maker's units (the router of
// QNDRA_MSG_PGNS): the same checks, then its flag, then its decoder.
BtmsDecodeResult process_QNDRA(const J1939Message& message, const BtmsDecodeContext& context);
} // namespace BtmsDecode
