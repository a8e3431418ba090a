#include "J1939Decoding.h"

#include <algorithm>

DiagnosticTroubleCode decodeDTC(quint8 b0, quint8 b1, quint8 b2, quint8 b3)
{
    DiagnosticTroubleCode dtc;
    dtc.spn = quint32(b0) | (quint32(b1) << 8) | (quint32(b2 & 0xE0) << 11);
    dtc.fmi = quint8(b2 & 0x1F);
    dtc.conversion_method = (b3 & 0x80) != 0;
    dtc.occurrence_count = quint8(b3 & 0x7F);
    return dtc;
}

std::optional<DiagnosticMessage> decodeDM1(const J1939Message& message)
{
    const QByteArray d = message.data();
    const int n = std::min(int(d.size()), message.size() > 0 ? message.size() : int(d.size()));
    if (n < 2)
        return std::nullopt;
    QVector<DiagnosticTroubleCode> dtcs;
    for (int i = 2; i + 4 <= n; i += 4)
        dtcs.append(decodeDTC(quint8(d[i]), quint8(d[i + 1]), quint8(d[i + 2]), quint8(d[i + 3])));
    return DiagnosticMessage(message.source(), quint8(d[0]), quint8(d[1]), std::move(dtcs));
}
