#pragma once

// The J1939-81 address claim of a tool that claims its address itself (the
// raw Kvaser and Vector paths; RP1210 drivers claim for themselves): the
// frames it sends, and what a claim or a request from another node means
// for the address it holds. Pure: no bus, no clock, no state; the
// connection loop acts on the outcomes.

#include <QByteArray>
#include <QtGlobal>

class AddressClaim {
public:
    static constexpr quint32 ADDRESS_CLAIM_PGN = 0xEE00;
    static constexpr quint32 REQUEST_PGN = 0xEA00;
    static constexpr quint8 GLOBAL_ADDRESS = 0xFF;
    static constexpr quint8 NULL_ADDRESS = 0xFE;
    static constexpr int CLAIM_PRIORITY = 6;
    static constexpr int NAME_SIZE = 8;

    // One frame to send, in the CAN client's terms.
    struct Frame {
        quint32 pgn = 0;
        int pri = 0;
        quint8 sa = 0;
        quint8 da = 0;
        QByteArray data;
        bool operator==(const Frame& o) const
        {
            return pgn == o.pgn && pri == o.pri && sa == o.sa && da == o.da && data == o.data;
        }
    };

    // What a received address claim means for ours.
    enum class Contest {
        NotOurs, // for another address, or no claim (shorter than a NAME)
        Lost, // a lower NAME: the address is theirs; we send "cannot claim"
        SameName, // our very NAME: nothing decides it; not contested
        Defended, // a higher NAME: the address stays ours; we claim again
    };

    AddressClaim(quint8 address, QByteArray name);

    quint8 address() const { return m_address; }
    const QByteArray& name() const { return m_name; }

    // Our claim, to every node.
    Frame claim() const;
    // "Cannot claim": our NAME from the null address, sent once it is lost.
    Frame cannotClaim() const;

    // A claim received from `source` carrying `data`.
    Contest contest(quint8 source, const QByteArray& data) const;
    // Whether a request (its three data bytes) asks for the address claim.
    static bool requestsClaim(const QByteArray& data);

    // A NAME as the 64-bit number it compares as: least significant byte
    // first on the bus; the lower one wins an address.
    static quint64 nameValue(const QByteArray& name);

private:
    quint8 m_address;
    QByteArray m_name;
};
