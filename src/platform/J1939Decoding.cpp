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
    const auto* b = reinterpret_cast<const quint8*>(d.constData());
    QVector<DiagnosticTroubleCode> dtcs;
    dtcs.reserve((n - 2) / 4);
    for (int i = 2; i + 4 <= n; i += 4)
        dtcs.append(decodeDTC(b[i], b[i + 1], b[i + 2], b[i + 3]));
    return DiagnosticMessage(message.source(), b[0], b[1], std::move(dtcs));
}
