#include "connection/DiscoveryRoster.h"

#include <QStringList>

void DiscoveryRoster::heard(quint8 address, const QString& partNumber)
{
    if (partNumber.isEmpty())
        return;
    m_round.emplace(address, partNumber);
}

DiscoveryRoster::Round DiscoveryRoster::endRound()
{
    bool endsLogin = false;
    for (auto it = m_listed.begin(); it != m_listed.end();) {
        if (m_round.count(it->first) || ++it->second.missed < kMissedRounds)
            ++it;
        else
            it = m_listed.erase(it);
    }
    for (const auto& [address, pn] : m_round) {
        auto listed = m_listed.find(address);
        if (listed != m_listed.end() && listed->second.partNumber != pn)
            endsLogin = true; // another controller at the same address
        if (m_seen.insert(pn).second)
            endsLogin = true;
        m_listed[address] = Entry { pn, 0 };
    }
    m_round.clear();

    std::set<QString> numbers;
    for (const auto& [address, entry] : m_listed)
        numbers.insert(entry.partNumber);
    QStringList sorted;
    for (const QString& pn : numbers)
        sorted << pn;
    return Round { sorted.join(QStringLiteral(" | ")), endsLogin };
}

void DiscoveryRoster::clear()
{
    m_listed.clear();
    m_round.clear();
    m_seen.clear();
}
