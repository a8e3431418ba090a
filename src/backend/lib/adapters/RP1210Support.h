#pragma once

// Numbers the vehicle-bus side and the tools share: the tool's addresses,
// the UDS parameter groups and priority, the controller addresses and the
// lists per system, the connection timings, the DM1 fault constants, the
// adapter-type names and the tool's J1939 NAME. All fixed at build time.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <chrono>

// The tool's J1939 source address, claimed at every connect.
inline constexpr quint8 DIAGNOSTIC_TOOL_SA = 0xF9;
// Source address of every UDS request frame; never claimed.
inline constexpr quint8 UDS_SA = 0xFA;
// The global address: destination of the functional UDS discovery request.
inline constexpr quint8 DEFAULT_CONTOLLER_ADDRESS = 0xFF;
// Physical UDS requests (normal fixed addressing).
inline constexpr quint32 UDS_PGN = 0xDA00;
// Functional UDS requests.
inline constexpr quint32 UDS_MULT_PGN = 0xDB00;
// A received UDS reply: 0xDA00 with the destination 0xFA in its low byte.
inline constexpr quint32 UDS_RESPOND_PGN = 0xDAFA;
// Priority of UDS request frames.
inline constexpr quint8 UDS_PRI = 6;

// The nine controller addresses, in the order discovery polls them.
inline constexpr std::array<quint8, 9> CONTROLLER_ADDRESSES
    = { 0x4E, 0x35, 0x9E, 0xBC, 0x98, 0x9A, 0x99, 0x01, 0x19 };
inline constexpr std::array<quint8, 3> EFAN_ADDRESSES = { 0x4E, 0x35, 0x9E };
inline constexpr std::array<quint8, 3> BTMS_ADDRESSES = { 0xBC, 0x98, 0x19 };
// 0x98 is also a BTMS address; the software-identification reply tells them apart.
inline constexpr std::array<quint8, 1> MCP_ADDRESSES = { 0x98 };
inline constexpr std::array<quint8, 1> ECP_ADDRESSES = { 0x9A };
// The rooftop hybrid cooler.
inline constexpr std::array<quint8, 1> HARNEL_ADDRESSES = { 0x99 };

template <std::size_t N> constexpr bool containsAddress(const std::array<quint8, N>& list, int address)
{
    for (quint8 a : list)
        if (a == address)
            return true;
    return false;
}

// Poll period of the idle connection loop, and its pause after a failed connect.
inline constexpr std::chrono::duration<double> CONNECT_PERIOD { 0.05 };
// No frame other than a UDS reply for this long: the connection is reset.
inline constexpr std::chrono::duration<double> RX_TIMEOUT { 5.0 };

// DM1 fan faults of fans 01 to 12 (both ends included); the fan number is
// the fifth and sixth digit of the SPN.
inline constexpr quint32 DM1_FAN_SPN_BEGIN = 521501;
inline constexpr quint32 DM1_FAN_SPN_END = 521512;
inline const QMap<int, QString> DM1_FAN_ERRORS = {
    { 0, QStringLiteral("Runaway") },
    { 1, QStringLiteral("Inoperable") },
    { 2, QStringLiteral("Failsafe Mode") },
};
// Controller supply voltage faults (both ends included).
inline constexpr quint32 DM1_VOLTAGE_SPN_BEGIN = 521201;
inline constexpr quint32 DM1_VOLTAGE_SPN_END = 521202;
inline const QMap<int, QString> DM1_VOLTAGE_ERRORS_24V = {
    { 0, QStringLiteral("Controller Over-Voltage (>32V)") },
    { 1, QStringLiteral("Controller Under-Voltage (<17V)") },
};
inline constexpr quint32 DM1_FIRE_SPN = 521204;
inline const QString DM1_FIRE_MSG = QStringLiteral("Fire Override Active");
inline constexpr quint32 DM1_REVERSE_SPN = 521205;
inline const QString DM1_REVERSE_MSG = QStringLiteral("Fan Reverse Active");

// Adapter-type names: the values of the saved adapter types and of
// `adapter_type` of the shared state.
struct CLIENT_NAMES {
    static inline const QString RP1210 = QStringLiteral("RP1210");
    static inline const QString KVASER = QStringLiteral("Kvaser");
    static inline const QString VECTOR = QStringLiteral("Vector");
    static QStringList all() { return { RP1210, KVASER, VECTOR }; }
};

// The maker's J1939 manufacturer code (11 bits) in the tool's NAME. A
// build-time setting: define TARVIK_J1939_MANUFACTURER_CODE to change it.
#ifndef TARVIK_J1939_MANUFACTURER_CODE
#define TARVIK_J1939_MANUFACTURER_CODE 0
#endif
inline constexpr quint16 J1939_MANUFACTURER_CODE = TARVIK_J1939_MANUFACTURER_CODE;
static_assert(J1939_MANUFACTURER_CODE <= 2047, "the manufacturer code has 11 bits");

// The fields of a 64-bit J1939 NAME; each is cut to its width when encoded.
struct J1939NameFields {
    bool arbitrary_address_capable = false; // 1 bit
    quint8 industry_group = 0; // 3 bits
    quint8 vehicle_system_instance = 0; // 4 bits
    quint8 vehicle_system = 0; // 7 bits
    quint8 function = 0; // 8 bits
    quint8 function_instance = 0; // 5 bits
    quint8 ecu_instance = 0; // 3 bits
    quint16 manufacturer_code = 0; // 11 bits
    quint32 identity_number = 0; // 21 bits
};

// The eight NAME bytes in the order they are sent: identity number and
// manufacturer code least significant byte first, then function and ECU
// instance, function, vehicle system (reserved bit 0), and arbitrary-address
// bit, industry group and vehicle system instance.
QByteArray encodeJ1939Name(const J1939NameFields& fields);

// The tool's NAME: function 129 (0x81), the manufacturer code above, every
// other field 0. Always the same eight bytes.
QByteArray getNetworkManagementName();
