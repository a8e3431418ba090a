#pragma once

// A diagnostic trouble code as the DM1 decoder gives it, for tests that
// fill fault views and messages.

#include "DiagnosticMessage.h"

namespace testsupport {

inline DiagnosticTroubleCode dtc(quint32 spn, quint8 fmi, quint8 occurrences = 1)
{
    DiagnosticTroubleCode d;
    d.spn = spn;
    d.fmi = fmi;
    d.occurrence_count = occurrences;
    return d;
}

} // namespace testsupport
