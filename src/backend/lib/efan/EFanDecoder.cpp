#include "efan/EFanDecoder.h"

#include "adapters/RP1210Support.h"

#include <cmath>

namespace efan {

namespace {

// The E-Fan address whose status messages are not shown on the banks.
constexpr quint8 kIgnoredStatusSource = 0x21;
constexpr quint8 kEcp = 0x9A;
constexpr quint8 kMcp = 0x98;
constexpr quint8 kEngine = 0x00;
constexpr quint8 kTransmission = 0x03;
constexpr quint8 kFanRequests = 0x5A;

// The eight data bytes, padded with 0xFF behind the received ones.
struct Bytes {
    explicit Bytes(const QByteArray& data)
    {
        const int n = data.size() < 8 ? data.size() : 8;
        for (int i = 0; i < n; ++i)
            b[i] = quint8(data[i]);
    }
    quint8 operator[](int i) const { return b[i]; }
    // Little-endian word of bytes i and i + 1.
    int word(int i) const { return b[i] | (b[i + 1] << 8); }
    bool bit(int i, int n) const { return (b[i] >> n) & 1; }
    std::array<quint8, 8> b { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
};

// A standard J1939 parameter whose raw value is an error indicator or
// "not available" (0xFE or 0xFF bytes, 0xFExx or 0xFFxx words) is no value.
constexpr bool available(quint8 raw)
{
    return raw < 0xFE;
}
constexpr bool availableWord(int raw)
{
    return raw < 0xFE00;
}

// Status value of the old messages: the integer part of byte × 0.4.
constexpr int oldStatusValue(quint8 raw)
{
    return 2 * raw / 5;
}

int fanState(bool bit)
{
    return bit ? ERR_NONE : ERR_FAN_FAIL;
}

void fanBits(Decoded& out, const Bytes& d, int fans, int bank)
{
    for (int fan = 1; fan <= fans; ++fan) {
        const int index = fan - 1;
        const bool healthy = index < 8 ? d.bit(5, index) : d.bit(6, index - 8);
        out.add(Signal::FanErrorWithBank, fan, fanState(healthy), bank);
    }
}

void oldStatus(Decoded& out, quint32 pgn, quint8 source, const Bytes& d)
{
    if (pgn != 0xB300)
        out.oldEfanFlag = true;
    out.senderOldForm = true;
    if (source == kIgnoredStatusSource)
        return;
    const Speed s = calculateSpeed(oldStatusValue(d[4]));
    if (pgn == 0xB100 && source == kEcp) {
        out.stamps |= stampBit(Stamp::ECP_B100);
        out.add(Signal::Bank1_9A_Update, s.bank);
        out.add(Signal::FanN1Error, fanState(d.bit(5, 0)));
        out.add(Signal::FanN2Error, fanState(d.bit(5, 1)));
    } else if (pgn == 0xB100 && source == kMcp) {
        out.stamps |= stampBit(Stamp::MCP_B100);
        out.add(Signal::Bank1_98_Update, s.bank);
        out.add(Signal::FanP1Error, fanState(d.bit(5, 0)));
        out.add(Signal::FanP2Error, fanState(d.bit(5, 1)));
        out.add(Signal::FanP3Error, fanState(d.bit(5, 2)));
    } else if (pgn == 0xB100) {
        out.stamps |= stampBit(Stamp::B100);
        out.add(Signal::Bank1Update, s.bank);
        if (s.pair)
            out.add(Signal::Bank_1_3_Update, s.pairSpeed, NO_PAIR_SIDE);
        fanBits(out, d, 12, B100);
    } else if (pgn == 0xB200) {
        out.stamps |= stampBit(Stamp::B200);
        out.add(Signal::Bank2Update, s.bank);
        fanBits(out, d, 2, B200);
    } else {
        out.stamps |= stampBit(Stamp::B300);
        out.add(Signal::Bank3Update, s.bank);
        if (s.pair)
            out.add(Signal::Bank_1_3_Update, NO_PAIR_SIDE, s.pairSpeed);
        fanBits(out, d, 4, B300);
    }
}

void override2Bits(Decoded& out, Signal signal, int bits)
{
    if (bits == 0)
        out.add(signal, 0);
    else if (bits == 1)
        out.add(signal, 1);
}

void newStatus(Decoded& out, quint8 source, const Bytes& d)
{
    out.oldEfanFlag = false;
    out.senderOldForm = false;
    if (source == kIgnoredStatusSource)
        return;
    out.stamps |= stampBit(Stamp::B100) | stampBit(Stamp::B200) | stampBit(Stamp::B300);
    const Speed rad = calculateSpeed(d[0] * 0.5);
    const Speed cac = calculateSpeed(d[1] * 0.5);
    const Speed oc = calculateSpeed(d[2] * 0.5);
    out.add(Signal::Bank1Update, rad.bank);
    out.add(Signal::Bank3Update, oc.bank);
    if (rad.pair && oc.pair)
        out.add(Signal::Bank_1_3_Update, rad.pairSpeed, oc.pairSpeed);
    out.add(Signal::Bank2Update, cac.bank);
    override2Bits(out, Signal::ReverseOverride, d[6] & 0x3);
    override2Bits(out, Signal::FireOverride, (d[6] >> 2) & 0x3);
}

void firmwareStatus(Decoded& out, const Bytes& d)
{
    out.oldEfanFlag = false;
    out.senderOldForm = false;
    out.stamps |= stampBit(Stamp::B100) | stampBit(Stamp::B200) | stampBit(Stamp::B300);
    out.add(Signal::Firmware, d.word(1), d.word(3), d[0]);
    fanBits(out, d, 12, NO_BANK);
}

// A destination-specific CM1: the requested fan speed at 0.4 % per bit.
void transRequest(Decoded& out, Stamp stamp, const Bytes& d)
{
    if (!available(d[0]))
        return;
    out.stamps |= stampBit(stamp);
    out.add(Signal::TransFanRequestUpdate, d[0] * 0.4);
}

void globalRequest(Decoded& out, quint8 source, const Bytes& d)
{
    if (!available(d[0]))
        return;
    const double r = oldStatusValue(d[0]);
    switch (source) {
    case kEngine:
        out.stamps |= stampBit(Stamp::E0FF00);
        out.add(Signal::EngineFanRequestUpdate, r);
        break;
    case 0x80:
        out.stamps |= stampBit(Stamp::E0FF80);
        out.add(Signal::TransFanRequestUpdate, r);
        out.add(Signal::PCSUpdate, r);
        break;
    case kTransmission:
        out.stamps |= stampBit(Stamp::E0FF03);
        out.add(Signal::TransFanRequestUpdate, r);
        out.add(Signal::ACTMUpdate, r);
        break;
    case 0x66:
        out.stamps |= stampBit(Stamp::E0FF66);
        out.add(Signal::WAVEUpdate, r);
        break;
    default:
        break;
    }
}

// The ECP and MCP requests (proprietary): byte 3 at 0.5 % per bit, 0xFF no value.
void ecpMcpRequest(Decoded& out, Stamp stamp, Signal signal, quint8 source, const Bytes& d)
{
    if (source != kFanRequests || d[3] == 0xFF)
        return;
    out.stamps |= stampBit(stamp);
    out.add(signal, std::floor(d[3] * 0.5));
}

void byteValue(Decoded& out, Stamp stamp, Signal signal, quint8 raw, double offset)
{
    if (!available(raw))
        return;
    out.stamps |= stampBit(stamp);
    out.add(signal, raw + offset);
}

void wordValue(Decoded& out, Stamp stamp, Signal signal, int raw, double scale, double offset)
{
    if (!availableWord(raw))
        return;
    out.stamps |= stampBit(stamp);
    out.add(signal, raw * scale + offset);
}

} // namespace

const std::vector<quint32>& EFAN_PGNS()
{
    static const std::vector<quint32> pgns
        = { 0xB100, 0xB200, 0xB300, 0xB400, 0xE000, 0xE04E, 0xE099, 0xE0FF, 0xF003, 0xF004, 0xFEDA, 0xFEEE,
              0xFEF1, 0xFEF6, 0xFEF7, 0xFEF8, 0xFECA, 0x75FF, 0x78FF, 0xB1FF, 0xB2FF };
    return pgns;
}

Speed calculateSpeed(double v)
{
    if (v >= 7 && v <= 24)
        return { -100, false, -99 };
    if (v < 40)
        return { 0, true, 0 };
    if (v < 41)
        return { 25, true, 5 };
    // Ties to even, the default rounding mode.
    const int speed = int(std::nearbyint((v - 40) * 1.5)) + 25;
    return { speed, true, speed };
}

Decoded decode(quint32 pgn, quint8 source, const QByteArray& data)
{
    Decoded out;
    const Bytes d(data);
    switch (pgn) {
    case 0xB100:
    case 0xB200:
    case 0xB300:
        // The tool's own old-form fan commands use these groups: never status.
        if (source != DIAGNOSTIC_TOOL_SA)
            oldStatus(out, pgn, source, d);
        break;
    case 0xB1FF:
        newStatus(out, source, d);
        break;
    case 0xB2FF:
        firmwareStatus(out, d);
        break;
    case 0xB400:
        out.stamps |= stampBit(Stamp::B400);
        out.add(Signal::ThermistorTempUpdate, d[0] - 40.0);
        break;
    case 0xE000:
        if (source == kTransmission)
            transRequest(out, Stamp::E00003, d);
        break;
    case 0xE04E:
        if (source == kTransmission)
            transRequest(out, Stamp::E04E03, d);
        else if (source == 0x80)
            transRequest(out, Stamp::E04E80, d);
        else if (source == 0x27)
            transRequest(out, Stamp::E04E27, d);
        break;
    case 0xE099:
        if (source == kTransmission)
            transRequest(out, Stamp::E09903, d);
        break;
    case 0xE0FF:
        globalRequest(out, source, d);
        break;
    case 0x78FF:
        ecpMcpRequest(out, Stamp::ECP_78FF5A, Signal::ECP_78FF5A_Update, source, d);
        break;
    case 0x75FF:
        ecpMcpRequest(out, Stamp::MCP_75FF5A, Signal::MCP_75FF5A_Update, source, d);
        break;
    case 0xF003: // EEC2: engine percent load at current speed
        if (source == kEngine)
            byteValue(out, Stamp::F003, Signal::EngineLoadUpdate, d[2], 0);
        break;
    case 0xF004: // EEC1: engine speed
        wordValue(out, Stamp::F004, Signal::EngineRPMUpdate, d.word(3), 0.125, 0);
        break;
    case 0xFEEE: // ET1: engine coolant temperature
        byteValue(out, Stamp::FEEE, Signal::CoolantTempUpdate, d[0], -40.0);
        break;
    case 0xFEF1: // CCVS: wheel-based vehicle speed
        if (source == kEngine)
            wordValue(out, Stamp::FEF1, Signal::VehicleSpeedUpdate, d.word(1), 1.0 / 256, 0);
        break;
    case 0xFEF6: // IC1: intake manifold 1 temperature
        byteValue(out, Stamp::FEF6, Signal::IMTUpdate, d[2], -40.0);
        break;
    case 0xFEF7: // VEP1: battery potential
        if (source == kEngine)
            wordValue(out, Stamp::FEF7, Signal::VoltageUpdate, d.word(4), 0.05, 0);
        break;
    case 0xFEF8: // TRF1: transmission oil temperature
        if (source == kTransmission)
            wordValue(out, Stamp::FEF8, Signal::TransOilTempUpdate, d.word(4), 0.03125, -273);
        break;
    default: // 0xFEDA and 0xFECA are accepted and ignored here
        break;
    }
    return out;
}

QString firmwareId(int familyCode, int number)
{
    static const std::array<std::pair<int, const char*>, 8> prefixes = { {
        { 0, "61KA" },
        { 1, "61RM" },
        { 2, "61VS" },
        { 3, "61WD" },
        { 20, "58KA" },
        { 21, "58RM" },
        { 22, "58VS" },
        { 23, "58WD" },
    } };
    QString prefix;
    for (const auto& [code, text] : prefixes)
        if (code == familyCode)
            prefix = QLatin1String(text);
    return prefix + QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
}

QString firmwareStatusText(
    const QString& vendor, int clientId, int channel, const QString& firmware, int revision)
{
    return vendor + QStringLiteral("   CID: ") + QString::number(clientId) + QStringLiteral("   Channel: ")
        + QString::number(channel) + QStringLiteral("     ")
        + QStringLiteral("     Tarvik Kestrion E-Fan | Firmware ID: ") + firmware + QStringLiteral(", ")
        + QStringLiteral("Rev ") + QString::number(revision);
}

} // namespace efan
