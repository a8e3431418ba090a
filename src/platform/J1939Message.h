#pragma once

// One received or sent J1939 message: parameter group, priority, source and
// destination address, data and size.
//
// For a PDU1 group (PDU format, the PGN's second byte, below 0xF0) the low
// byte of the PGN carries the destination address: a reply on 0xDA00 to 0xFA
// reads as PGN 0xDAFA, a message on 0xE000 to 0x4E as 0xE04E. For a PDU2
// group the destination reads 0xFF. The constructor applies this rule, so
// every record follows it whatever built it.
//
// A value type around shared immutable data: copies are cheap, may cross
// threads, and no holder can change what another holder sees.

#include <QByteArray>
#include <QMetaType>
#include <QtGlobal>

#include <memory>

class J1939Message {
public:
    // The empty record: no data, every field 0.
    J1939Message() = default;

    // `size` is the number of data bytes the message declares; -1 takes the
    // length of `data`. The data are kept as given.
    J1939Message(quint32 pgn, quint8 priority, quint8 source, quint8 destination,
                 QByteArray data, int size = -1)
        // A braced list is evaluated left to right: the size is taken before
        // the data are moved.
        : d(std::make_shared<const Data>(Data{normalisedPgn(pgn, destination), priority, source,
                                              isPdu1(pgn) ? destination : quint8(0xFF),
                                              size < 0 ? int(data.size()) : size, std::move(data)}))
    {
    }

    quint32 pgn() const { return d ? d->pgn : 0; }
    quint8 priority() const { return d ? d->priority : 0; }
    quint8 source() const { return d ? d->source : 0; }
    quint8 destination() const { return d ? d->destination : 0; }
    QByteArray data() const { return d ? d->data : QByteArray(); }
    int size() const { return d ? d->size : 0; }

    // A record is empty when it holds no data byte.
    bool isEmpty() const { return !d || d->data.isEmpty(); }

    // PDU format below 0xF0: the group is sent to one destination.
    static constexpr bool isPdu1(quint32 pgn) { return ((pgn >> 8) & 0xFFu) < 0xF0u; }

    // The PGN as a record carries it: for PDU1 the destination replaces the
    // low byte; for PDU2 the PGN is unchanged.
    static constexpr quint32 normalisedPgn(quint32 pgn, quint8 destination)
    {
        return isPdu1(pgn) ? ((pgn & ~quint32(0xFF)) | destination) : pgn;
    }

    friend bool operator==(const J1939Message& a, const J1939Message& b)
    {
        return a.pgn() == b.pgn() && a.priority() == b.priority() && a.source() == b.source()
            && a.destination() == b.destination() && a.data() == b.data() && a.size() == b.size();
    }
    friend bool operator!=(const J1939Message& a, const J1939Message& b) { return !(a == b); }

private:
    struct Data {
        quint32 pgn;
        quint8 priority;
        quint8 source;
        quint8 destination;
        int size;
        QByteArray data;
    };
    std::shared_ptr<const Data> d;
};

Q_DECLARE_METATYPE(J1939Message)
