#include "bus/AddressClaim.h"

#include <algorithm>
#include <utility>

AddressClaim::AddressClaim(quint8 address, QByteArray name)
    : m_address(address)
    , m_name(std::move(name))
{
}

AddressClaim::Frame AddressClaim::claim() const
{
    return { ADDRESS_CLAIM_PGN | GLOBAL_ADDRESS, CLAIM_PRIORITY, m_address, GLOBAL_ADDRESS, m_name };
}

AddressClaim::Frame AddressClaim::cannotClaim() const
{
    return { ADDRESS_CLAIM_PGN | GLOBAL_ADDRESS, CLAIM_PRIORITY, NULL_ADDRESS, GLOBAL_ADDRESS, m_name };
}

AddressClaim::Contest AddressClaim::contest(quint8 source, const QByteArray& data) const
{
    // A claim carries the whole eight-byte NAME; anything shorter is none.
    if (source != m_address || data.size() < NAME_SIZE)
        return Contest::NotOurs;
    const quint64 theirs = nameValue(data);
    const quint64 ours = nameValue(m_name);
    if (theirs < ours)
        return Contest::Lost;
    if (theirs == ours)
        return Contest::SameName;
    return Contest::Defended;
}

bool AddressClaim::requestsClaim(const QByteArray& data)
{
    if (data.size() < 3)
        return false;
    const quint32 requested
        = quint8(data[0]) | (quint32(quint8(data[1])) << 8) | (quint32(quint8(data[2])) << 16);
    return requested == ADDRESS_CLAIM_PGN;
}

quint64 AddressClaim::nameValue(const QByteArray& name)
{
    quint64 v = 0;
    for (int i = std::min(NAME_SIZE, int(name.size())) - 1; i >= 0; --i)
        v = (v << 8) | quint8(name[i]);
    return v;
}
