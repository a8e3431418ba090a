#pragma once

// The controllers the discovery poll has found during one connection, by
// address, with their part numbers. A reply that comes a round late must
// neither drop a controller from the list nor end a running login: a
// controller stays listed until it has missed `kMissedRounds` rounds in a
// row, and only a part number never seen during the connection, or one that
// replaces another at the same address, ends a login.
//
// Not thread-safe: the connection loop owns it (behind its lock).

#include <QString>
#include <QtGlobal>

#include <map>
#include <set>

class DiscoveryRoster {
public:
    static constexpr int kMissedRounds = 3;

    struct Round {
        QString text; // the listed part numbers, sorted as text, joined by " | "
        bool endsLogin; // a part number new to the connection, or a replaced one
    };

    // One reply of the current round; the first heard from an address in a
    // round counts (the poll reads replies newest first).
    void heard(quint8 address, const QString& partNumber);
    // Ends the round: controllers not heard age by one round.
    Round endRound();
    // A new connection: nothing listed, nothing seen.
    void clear();

private:
    struct Entry {
        QString partNumber;
        int missed = 0;
    };
    std::map<quint8, Entry> m_listed;
    std::map<quint8, QString> m_round; // heard in the current round
    std::set<QString> m_seen; // every part number of the connection
};
