#include "efan/FunctionHelpers.h"

#include "CanFrame.h"
#include "core/DebugPrinting.h"

namespace {
const DebugPrinting debug_print(true);
}

std::optional<quint32> generate_29_bit_id(int pri, qint64 pgn, int sa, int da)
{
    if (pri < 0 || pri > 7 || pgn < 0 || pgn > 0x3FFFF || sa < 0 || sa > 255 || da < 0 || da > 255)
        return std::nullopt;
    const quint32 group = quint32(pgn);
    const quint32 pf = (group >> 8) & 0xFFu;
    const quint32 ps = pf < 0xF0u ? quint32(da) : (group & 0xFFu);
    const quint32 dataPage = (group >> 16) & 0x3u;
    return (quint32(pri) << 26) | (dataPage << 24) | (pf << 16) | (ps << 8) | quint32(sa);
}

J1939Id decode_29_bit_id(quint32 can_id)
{
    J1939Id id;
    id.priority = quint8((can_id >> 26) & 0x7u);
    const quint32 dataPage = (can_id >> 24) & 0x3u;
    const quint32 pf = (can_id >> 16) & 0xFFu;
    const quint32 ps = (can_id >> 8) & 0xFFu;
    id.source = quint8(can_id & 0xFFu);
    if (pf < 0xF0u) {
        id.pgn = (dataPage << 16) | (pf << 8);
        id.destination = quint8(ps);
    } else {
        id.pgn = (dataPage << 16) | (pf << 8) | ps;
        id.destination = 0xFF;
    }
    return id;
}

std::optional<CanFrame> j1939Frame(
    const QString& adapter, quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size)
{
    if (size >= 0 && size != data.size())
        debug_print.error(
            QStringLiteral("In %1 tx: actual length of data does not match size. Actual: %2, size: %3")
                .arg(adapter)
                .arg(data.size())
                .arg(size));
    const std::optional<quint32> id = generate_29_bit_id(pri, pgn, sa, da);
    const std::optional<CanFrame> frame = id ? CanFrame::make(*id, data) : std::nullopt;
    if (!frame)
        debug_print.error(QStringLiteral("In %1 tx: no frame for priority %2, PGN 0x%3, source %4, "
                                         "destination %5, %6 data bytes")
                              .arg(adapter)
                              .arg(pri)
                              .arg(pgn, 0, 16)
                              .arg(sa)
                              .arg(da)
                              .arg(data.size()));
    return frame;
}
