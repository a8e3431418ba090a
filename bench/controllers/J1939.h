#pragma once

// J1939 on the bench: identifier layout, the parameter groups and addresses
// the simulated controllers use, whole messages, NAMEs and the DM1 layout.
// Plain C++ so the bench does not depend on the program's libraries.

#include "VBus.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// Parameter groups.
constexpr uint32_t kPgnAcknowledgment = 0xE800;
constexpr uint32_t kPgnRequest = 0xEA00;
constexpr uint32_t kPgnTpDt = 0xEB00;
constexpr uint32_t kPgnTpCm = 0xEC00;
constexpr uint32_t kPgnAddressClaim = 0xEE00;
constexpr uint32_t kPgnUdsPhysical = 0xDA00; // ISO 15765-2 normal fixed addressing, physical
constexpr uint32_t kPgnUdsFunctional = 0xDB00; // the same, functional
constexpr uint32_t kPgnSoftwareId = 0xFEDA;
constexpr uint32_t kPgnDm1 = 0xFECA;

// Addresses.
constexpr uint8_t kToolAddress = 0xF9; // the tool's claimed J1939 address
constexpr uint8_t kUdsTesterAddress = 0xFA; // source of the tool's UDS requests
constexpr uint8_t kNullAddress = 0xFE;
constexpr uint8_t kGlobalAddress = 0xFF;

constexpr uint8_t kDefaultPriority = 6;
constexpr std::size_t kMaxTransportSize = 1785; // 255 packets of 7 bytes

// PDU1 groups (PDU format below 0xF0) carry the destination in the PDU
// specific byte; PDU2 groups are always global.
constexpr bool isPdu1(uint32_t pgn)
{
    return ((pgn >> 8) & 0xFF) < 0xF0;
}

// A 29-bit identifier from priority, group, destination and source. For a
// PDU1 group the destination replaces the group's low byte; for PDU2 it is
// ignored.
constexpr uint32_t makeId(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source)
{
    uint32_t group = pgn & 0x3FFFF;
    if (isPdu1(group))
        group = (group & 0x3FF00) | destination;
    return (uint32_t(priority & 0x7) << 26) | (group << 8) | source;
}

// The fields of a 29-bit identifier. `pgn` has the low byte cleared for
// PDU1 groups (it is then `destination`); `destination` is 0xFF for PDU2.
struct IdFields {
    uint8_t priority = 0;
    uint32_t pgn = 0;
    uint8_t destination = kGlobalAddress;
    uint8_t source = 0;
};
IdFields splitId(uint32_t id);

// One J1939 message: a single frame or a whole transport transfer.
struct Message {
    uint8_t priority = kDefaultPriority;
    uint32_t pgn = 0; // low byte clear for PDU1 groups
    uint8_t source = 0;
    uint8_t destination = kGlobalAddress;
    Bytes data;
};

// The frame of a message of at most 8 bytes.
vbus::Frame toFrame(const Message& message);
// A 29-bit frame as a message; nothing for 11-bit, error and remote frames.
bool fromFrame(const vbus::Frame& frame, Message* out);

vbus::Frame makeFrame(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source, const Bytes& data);

// Three bytes, least significant first, as requests and transport frames carry a group.
uint32_t readPgn(const uint8_t* p);
void writePgn(uint8_t* p, uint32_t pgn);

// A 64-bit NAME of SAE J1939-81 as its eight bytes on the bus (least
// significant first). A lower value wins an address contest.
using Name = std::array<uint8_t, 8>;
uint64_t nameValue(const Name& name);
Name nameFromValue(uint64_t value);
Name makeName(uint8_t function, uint16_t manufacturerCode, uint32_t identityNumber,
    bool arbitraryAddressCapable = false);

// One active diagnostic trouble code: SPN (19 bits), FMI (5 bits),
// occurrence count (7 bits).
struct Dtc {
    uint32_t spn = 0;
    uint8_t fmi = 0;
    uint8_t occurrences = 1;
};
bool operator==(const Dtc& a, const Dtc& b);

// The DM1 data: two lamp bytes, then four bytes per code. With no code it is
// 00 00, four zero bytes, FF FF; with one code it is eight bytes as well;
// with more it needs a transport transfer. The amber lamp is on while a code
// is active.
Bytes encodeDm1(const std::vector<Dtc>& dtcs);

// Upper-case hexadecimal of the bytes, no separators ("0562F18A").
std::string toHex(const uint8_t* data, std::size_t size);
inline std::string toHex(const Bytes& data)
{
    return toHex(data.data(), data.size());
}

} // namespace bench
