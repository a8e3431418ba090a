#include "dtc/DM1MessageParser.h"

#include "adapters/RP1210Support.h"

DM1MessageParser::DM1MessageParser(const DiagnosticMessage& message)
    : DM1MessageParser(message, metadata())
{
}

DM1MessageParser::DM1MessageParser(const DiagnosticMessage& message, const DM1Metadata& metadata)
    : message(message)
{
    parseMessage(metadata);
}

const DM1Metadata& DM1MessageParser::metadata()
{
    static const DM1Metadata shared;
    return shared;
}

void DM1MessageParser::parseMessage(const DM1Metadata& metadata)
{
    rows.clear();
    fault = false;
    fireON = false;
    reverseON = false;
    const QVector<DiagnosticTroubleCode> dtcs = message.dtcs();
    for (const DiagnosticTroubleCode& dtc : dtcs) {
        if (dtc.isZero())
            continue;
        fault = true;
        rows.append(QStringLiteral("%1:%2 %3").arg(dtc.spn).arg(dtc.fmi).arg(faultText(dtc, metadata)));
    }
    if (!fault)
        rows.append(QStringLiteral("(No Active Faults)"));
}

QString DM1MessageParser::faultText(const DiagnosticTroubleCode& dtc, const DM1Metadata& metadata)
{
    const quint32 spn = dtc.spn;
    if (spn >= DM1_FAN_SPN_BEGIN && spn <= DM1_FAN_SPN_END) {
        const QString fan = QString::number(spn).mid(4);
        return QStringLiteral("Fan %1 %2").arg(fan, DM1_FAN_ERRORS.value(dtc.fmi, QStringLiteral("Fault")));
    }
    if (spn >= DM1_VOLTAGE_SPN_BEGIN && spn <= DM1_VOLTAGE_SPN_END) {
        return DM1_VOLTAGE_ERRORS_24V.value(dtc.fmi, QStringLiteral("Voltage Fault"));
    }
    if (spn == DM1_FIRE_SPN) {
        fireON = true;
        return DM1_FIRE_MSG;
    }
    if (spn == DM1_REVERSE_SPN) {
        reverseON = true;
        return DM1_REVERSE_MSG;
    }
    if (metadata.hasFault(spn, dtc.fmi)) {
        const DM1Fault f = metadata.getFault(spn, dtc.fmi);
        if (!f.name)
            return QStringLiteral("DM1 Fault");
        // The name comes from a file: one arg() call, so a "%1" in it stays text.
        return QStringLiteral("%1 OC: %2").arg(*f.name, QString::number(dtc.occurrence_count));
    }
    return QStringLiteral("DM1 Fault");
}
