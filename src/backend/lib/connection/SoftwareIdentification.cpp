#include "connection/SoftwareIdentification.h"

#include "adapters/RP1210Support.h"

#include <QStringList>

#include <algorithm>

namespace SoftwareIdentification {

namespace {

template <typename List> bool inList(const List& list, quint8 address)
{
    return std::find(list.begin(), list.end(), address) != list.end();
}

} // namespace

SoftwareId parse(quint8 source, const QByteArray& data)
{
    SoftwareId out;
    if (data.isEmpty())
        return out;
    // The field-count byte goes first; the rest is UTF-8 text. Bytes that do
    // not decode (0xFF padding) and control characters are dropped.
    QString text;
    for (const QChar c : QString::fromUtf8(data.mid(1))) {
        if (c != QChar::ReplacementCharacter && c.category() != QChar::Other_Control)
            text.append(c);
    }
    const QStringList fields = text.split(QLatin1Char('*'), Qt::SkipEmptyParts);
    if (fields.isEmpty())
        return out;
    const QString& f0 = fields.first();
    const bool oneField = fields.size() == 1;

    // Part number and revision at fixed places: characters 0 to 4 and 5.
    auto fixed = [&](const QString& system) {
        SoftwareId id;
        if (f0.size() < 6)
            return id;
        id.pn = f0.left(5);
        id.rev = f0.mid(5, 1);
        id.system = system;
        return id;
    };
    auto upToHash = [&](const QString& system) {
        SoftwareId id;
        id.pn = f0.section(QLatin1Char('#'), 0, 0);
        id.system = system;
        return id;
    };

    if (inList(EFAN_ADDRESSES, source)) {
        if (oneField) {
            out = fixed(EFAN_SYSTEM);
            out.oldEfan = true;
            if (!out.pn.isEmpty())
                out.pn
                    = (out.pn == QLatin1String("73412") ? QStringLiteral("QK17290") : QStringLiteral("8T1"))
                    + out.pn;
            return out;
        }
        out = upToHash(EFAN_SYSTEM);
        out.oldEfan = false;
        return out;
    }
    if (inList(MCP_ADDRESSES, source) && oneField)
        return fixed(MCP_SYSTEM);
    if (inList(BTMS_ADDRESSES, source))
        return upToHash(BTMS_SYSTEM);
    if (inList(ECP_ADDRESSES, source))
        return fixed(ECP_SYSTEM);
    if (inList(HARNEL_ADDRESSES, source))
        return fixed(HARNEL_SYSTEM);
    return out;
}

} // namespace SoftwareIdentification
