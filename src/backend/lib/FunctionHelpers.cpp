#include "FunctionHelpers.h"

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
