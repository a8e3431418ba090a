#pragma once

// Helpers of the diagnostic monitor tests: DM1 and DM2 records and a
// recorder of what the monitor sends.

#include "J1939Message.h"
#include "dtc/DTCFunctions.h"
#include "dtc/MonitorTableWidget.h"

#include <QByteArray>
#include <QStringList>

#include <vector>

namespace monitortest {

struct Code {
    quint32 spn;
    quint8 fmi;
    quint8 oc;
};

inline QByteArray field(const Code& c)
{
    QByteArray f(4, 0);
    f[0] = char(c.spn & 0xFF);
    f[1] = char((c.spn >> 8) & 0xFF);
    f[2] = char((((c.spn >> 16) & 0x7) << 5) | (c.fmi & 0x1F));
    f[3] = char(c.oc & 0x7F);
    return f;
}

// DM1 or DM2 data: lamp bytes, the fields (one zero field when none), padded to 8.
inline QByteArray dmData(quint8 lamps, quint8 flash, const std::vector<Code>& codes)
{
    QByteArray d;
    d.append(char(lamps));
    d.append(char(flash));
    if (codes.empty())
        d.append(QByteArray(4, 0));
    for (const Code& c : codes)
        d.append(field(c));
    while (d.size() < 8)
        d.append(char(0xFF));
    return d;
}

inline J1939Message dm1(quint8 source, quint8 lamps, quint8 flash, const std::vector<Code>& codes)
{
    return J1939Message(dtc::DM1_PGN, 6, source, 0xFF, dmData(lamps, flash, codes));
}

inline J1939Message dm2(quint8 source, const std::vector<Code>& codes)
{
    return J1939Message(dtc::DM2_PGN, 6, source, 0xFF, dmData(0, 0xFF, codes));
}

// The texts of a column, row by row, of the rows that show.
inline QStringList visibleColumn(const TableWidget& t, const QString& header)
{
    QStringList out;
    for (int r = 0; r < t.rowCount(); ++r)
        if (!t.isRowHidden(r))
            out << t.text(r, t.column(header));
    return out;
}

inline QStringList column(const TableWidget& t, const QString& header)
{
    QStringList out;
    for (int r = 0; r < t.rowCount(); ++r)
        out << t.text(r, t.column(header));
    return out;
}

struct Sent {
    quint32 pgn;
    int da;
    QByteArray data;
};

// A sender that records every message and reports it sent.
struct Recorder {
    std::vector<Sent> sent;
    DMRequestSender sender()
    {
        return DMRequestSender([this](quint32 pgn, int, int, int da, const QByteArray& data, int) {
            sent.push_back({ pgn, da, data });
            return AdapterResult::success();
        });
    }
};

} // namespace monitortest
