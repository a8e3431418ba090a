#pragma once

// Decoders for standard J1939 payloads shared by several parts of the program.

#include "DiagnosticMessage.h"
#include "J1939Message.h"

#include <optional>

// A DM1 (or DM2) payload: two lamp bytes, then four bytes per trouble code
// (SPN low, SPN middle, SPN high 3 bits with the FMI, conversion method with
// the occurrence count). Bytes after the last whole code (the 0xFF padding
// of a single-frame DM1) are ignored. Empty when the payload is too short to
// hold the lamp bytes.
std::optional<DiagnosticMessage> decodeDM1(const J1939Message& message);

// One trouble code from its four bytes.
DiagnosticTroubleCode decodeDTC(quint8 b0, quint8 b1, quint8 b2, quint8 b3);
