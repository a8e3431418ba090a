#pragma once

// The software-identification reply (PGN 0xFEDA) of a controller, read into
// its part number, revision and system by the address it came from. Pure:
// the same bytes from the same address always read the same.

#include <QByteArray>
#include <QString>

#include <optional>

namespace SoftwareIdentification {

inline const QString EFAN_SYSTEM = QStringLiteral("E-Fan");
inline const QString BTMS_SYSTEM = QStringLiteral("BTMS");
inline const QString ECP_SYSTEM = QStringLiteral("ECP");
inline const QString MCP_SYSTEM = QStringLiteral("MCP");
inline const QString HARNEL_SYSTEM = QStringLiteral("Harnel");

// One reply as read; empty fields when the reply gives none.
struct SoftwareId {
    QString pn;
    QString rev;
    QString system;
    // Set for replies from the E-Fan addresses: old (one field) or new form.
    std::optional<bool> oldEfan;
};

// `data` is the reply's payload: the field-count byte, then the fields as
// UTF-8 text, each ended by '*'.
SoftwareId parse(quint8 source, const QByteArray& data);

} // namespace SoftwareIdentification
