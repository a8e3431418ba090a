#pragma once

// The diagnostic side of a simulated controller (SAE J1939-73): its active
// and previously active fault lists and its lamps, the DM1 and DM2 it sends,
// and its answers to DM3 and DM11 (clear a list, then a positive
// acknowledgement) and to DM22 (clear one DTC, with a positive or negative
// acknowledgement and the J1939-73 reason).
//
// A fault that stops being active moves to the previously active list
// (its occurrence count kept); one that becomes active again leaves it.
// The DM22 control byte 0x11 (clear an active DTC) also clears a DTC that
// is only previously active: the toolkit sends 0x11 from both of its
// tables, and its controllers take it so.

#include "J1939.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

constexpr uint32_t kPgnDm2 = 0xFECB;
constexpr uint32_t kPgnDm3 = 0xFECC;
constexpr uint32_t kPgnDm11 = 0xFED3;
constexpr uint32_t kPgnDm22 = 0xC300;

// DM22 control bytes and negative-acknowledgement reasons.
constexpr uint8_t kDm22ClearPreviouslyActive = 0x01;
constexpr uint8_t kDm22PreviouslyActiveAck = 0x02;
constexpr uint8_t kDm22PreviouslyActiveNack = 0x03;
constexpr uint8_t kDm22ClearActive = 0x11;
constexpr uint8_t kDm22ActiveAck = 0x12;
constexpr uint8_t kDm22ActiveNack = 0x13;
constexpr uint8_t kDm22ReasonGeneral = 0x00;
constexpr uint8_t kDm22ReasonAccessDenied = 0x01;
constexpr uint8_t kDm22ReasonUnknownDtc = 0x02;
constexpr uint8_t kDm22ReasonNotPreviouslyActive = 0x03;
constexpr uint8_t kDm22ReasonNotActive = 0x04;

// The four lamps of a DM1 (MIL, RSL, AWL, Protect), each off, steady,
// slow or fast; shown while a fault is active. By default the amber lamp
// flashes slowly (lamp bytes 04 00).
struct Lamps {
    enum class Mode { Off, Steady, Slow, Fast };
    Mode mil = Mode::Off, rsl = Mode::Off, awl = Mode::Slow, protect = Mode::Off;
    // Lamp status and flash bytes.
    uint8_t statusByte() const;
    uint8_t flashByte() const;
};
// "awl", "mil:fast,awl", "rsl:slow", "none" (every lamp off).
std::optional<Lamps> lampsFromText(const std::string& text);

struct DiagnosticConfig {
    std::vector<Dtc> previous; // previously active faults
    Lamps lamps;
    // Answer every DM22 with a negative acknowledgement of this reason.
    std::optional<uint8_t> dm22Refusal;
    // Active lists that take over at a time after start (by option).
    std::vector<std::pair<std::chrono::milliseconds, std::vector<Dtc>>> schedule;
};

// DM1 or DM2 data: the lamp bytes, then four bytes per code; one all-zero
// field when there is none; padded with 0xFF to eight bytes.
Bytes encodeDiagnosticMessage(uint8_t lampStatus, uint8_t lampFlash, const std::vector<Dtc>& dtcs);

// A DM22 request or reply: control byte, reason (0xFF unless a negative
// acknowledgement), three 0xFF, then SPN and FMI.
Bytes encodeDm22(uint8_t control, uint8_t reason, uint32_t spn, uint8_t fmi);

// Moves faults between the lists as `active` becomes the active list.
void updateFaultLists(std::vector<Dtc>& active, std::vector<Dtc>& previous, std::vector<Dtc> next);

// The reply to a DM22 request, and the lists after it.
Bytes answerDm22(const Bytes& request, std::vector<Dtc>& active, std::vector<Dtc>& previous,
    std::optional<uint8_t> refusal);

} // namespace bench
