#include "J1939.h"

#include <algorithm>

namespace bench {

IdFields splitId(uint32_t id)
{
    IdFields f;
    f.priority = uint8_t((id >> 26) & 0x7);
    f.source = uint8_t(id & 0xFF);
    const uint32_t group = (id >> 8) & 0x3FFFF;
    if (isPdu1(group)) {
        f.pgn = group & 0x3FF00;
        f.destination = uint8_t(group & 0xFF);
    } else {
        f.pgn = group;
        f.destination = kGlobalAddress;
    }
    return f;
}

vbus::Frame makeFrame(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source, const Bytes& data)
{
    vbus::Frame f;
    f.id = makeId(priority, pgn, destination, source);
    f.extended = true;
    f.dlc = uint8_t(std::min<std::size_t>(data.size(), 8));
    std::copy_n(data.begin(), f.dlc, f.data.begin());
    return f;
}

vbus::Frame toFrame(const Message& m)
{
    return makeFrame(m.priority, m.pgn, m.destination, m.source, m.data);
}

bool fromFrame(const vbus::Frame& frame, Message* out)
{
    if (!frame.extended || frame.errorFrame || frame.remote || frame.dlc > 8)
        return false;
    const IdFields f = splitId(frame.id);
    out->priority = f.priority;
    out->pgn = f.pgn;
    out->source = f.source;
    out->destination = f.destination;
    out->data.assign(frame.data.begin(), frame.data.begin() + frame.dlc);
    return true;
}

uint32_t readPgn(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}

void writePgn(uint8_t* p, uint32_t pgn)
{
    p[0] = uint8_t(pgn);
    p[1] = uint8_t(pgn >> 8);
    p[2] = uint8_t(pgn >> 16);
}

uint64_t nameValue(const Name& name)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | name[std::size_t(i)];
    return v;
}

Name nameFromValue(uint64_t value)
{
    Name n {};
    for (std::size_t i = 0; i < 8; ++i)
        n[i] = uint8_t(value >> (8 * i));
    return n;
}

Name makeName(
    uint8_t function, uint16_t manufacturerCode, uint32_t identityNumber, bool arbitraryAddressCapable)
{
    const uint64_t v = (uint64_t(identityNumber) & 0x1FFFFF) | ((uint64_t(manufacturerCode) & 0x7FF) << 21)
        | (uint64_t(function) << 40) | (uint64_t(arbitraryAddressCapable ? 1 : 0) << 63);
    return nameFromValue(v);
}

bool operator==(const Dtc& a, const Dtc& b)
{
    return a.spn == b.spn && a.fmi == b.fmi && a.occurrences == b.occurrences;
}

Bytes encodeDm1(const std::vector<Dtc>& dtcs)
{
    constexpr uint8_t kAmberLampOn = 0x01 << 2;
    Bytes out;
    out.push_back(dtcs.empty() ? 0x00 : kAmberLampOn);
    out.push_back(0x00); // no lamp flashes
    if (dtcs.empty()) {
        out.insert(out.end(), { 0x00, 0x00, 0x00, 0x00 });
    } else {
        for (const Dtc& d : dtcs) {
            out.push_back(uint8_t(d.spn));
            out.push_back(uint8_t(d.spn >> 8));
            out.push_back(uint8_t(((d.spn >> 16) & 0x7) << 5 | (d.fmi & 0x1F)));
            out.push_back(uint8_t(d.occurrences & 0x7F)); // conversion method bit 0
        }
    }
    if (out.size() < 8) // only ever six bytes here: pad a single-frame DM1
        out.insert(out.end(), 8 - out.size(), 0xFF);
    return out;
}

std::string toHex(const uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xF]);
    }
    return s;
}

} // namespace bench
