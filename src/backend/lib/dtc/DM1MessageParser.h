#pragma once

// Turns one DM1 into the lines of the fault box and the fire-override and
// fan-reverse flags. The E-Fan's own fault SPNs get their fixed texts; every
// other fault is named from the BTMS fault table.

#include "DiagnosticMessage.h"
#include "dtc/DM1Metadata.h"

#include <QStringList>

class DM1MessageParser {
public:
    explicit DM1MessageParser(const DiagnosticMessage& message);
    // With a table of the caller's (tests).
    DM1MessageParser(const DiagnosticMessage& message, const DM1Metadata& metadata);

    // One line per fault in message order, or the single "(No Active Faults)".
    const QStringList& getRows() const { return rows; }
    bool hasFaults() const { return fault; }
    bool isFireOn() const { return fireON; }
    bool isReverseOn() const { return reverseON; }

    // The text of one fault (without its "SPN:FMI " prefix).
    QString faultText(const DiagnosticTroubleCode& dtc, const DM1Metadata& metadata);

    // The table every parser shares, loaded on first use.
    static const DM1Metadata& metadata();

private:
    void parseMessage(const DM1Metadata& metadata);

    DiagnosticMessage message;
    QStringList rows;
    bool fault = false;
    bool fireON = false;
    bool reverseON = false;
};
