#pragma once

// What a CAN client needs of an adapter, whatever its make. The RP1210,
// Kvaser and Vector clients implement it; the CAN client, the connection
// loop and the widgets speak only to this interface, and only the code that
// chooses or builds an adapter names its type.
//
// Connects, disconnects, sends and commands return an AdapterResult; its
// code() is the number the status texts show, and `resultText` gives that
// number's text ("NO_ERRORS" for a success).

#include "AdapterResult.h"
#include "CanFrame.h"
#include "J1939Message.h"
#include "ReadPump.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct AdapterCapabilities {
    // The driver claims the tool's address itself (and holds it); otherwise
    // the tool sends its claim and contests other claims.
    bool claimsOwnAddress = false;
    // The driver filters what it passes on; the filters are opened after
    // the connect.
    bool hardwareFilters = false;
    // The adapter offers a list of channels to choose from.
    bool listsChannels = false;
    // Reads give whole J1939 messages, the driver having reassembled the
    // transport protocol; otherwise reads give raw frames.
    bool reassemblesLongMessages = false;
};

// One channel an adapter lists: the driver's name and the number its open
// takes.
struct AdapterChannel {
    QString name;
    int channel = 0;
};

// The channel of the next open, as chosen on an adapter tab.
struct AdapterChannelChoice {
    QString name; // as listed (the Vector client finds its configuration by it)
    int channel = 0;
    // In the adapter's own terms (a CANlib bit-rate constant, bits per
    // second on Vector); none: the Kvaser client keeps the one it has.
    std::optional<long> bitRate;
    int openFlags = 0; // CANlib's open flags (virtual channels); unused elsewhere
};

// One waiting read.
struct AdapterRead {
    enum class Kind {
        Message, // `message`: a whole J1939 message
        Frame, // `frame`: one raw CAN frame
        Nothing, // nothing within the wait
        Closed, // the adapter is closed: the receive loop ends
        Failed, // `failure` says why; the loop goes on after a pause
    };
    Kind kind = Kind::Nothing;
    J1939Message message;
    CanFrame frame;
    QString failure;
    // After a failure the receive loop pauses for its wait, unless the
    // adapter says it need not.
    bool pauseAfter = true;
    // The failure is the adapter's own (not one unreadable message).
    bool adapterFailure = true;
};

// Takes the reads of an adapter that hands them over itself.
using ReadSink = ReadPump<AdapterRead>::Sink;

class CANAdapter {
public:
    virtual ~CANAdapter() = default;

    virtual AdapterCapabilities capabilities() const = 0;

    // What the connection loop passes to `open`, from the saved settings (the
    // RP1210 protocol text; empty elsewhere). Nothing when the adapter
    // cannot be opened at all: its driver library cannot be used.
    virtual std::optional<QString> savedProtocol() const { return QString(); }
    // Connects; `protocol` is the RP1210 protocol text, unused elsewhere.
    // The result becomes the client's id.
    virtual AdapterResult open(const QString& protocol) = 0;
    virtual AdapterResult close() = 0;
    // One J1939 message (fields already checked by the CAN client).
    virtual AdapterResult send(quint32 pgn, int pri, int sa, int da, const QByteArray& data) = 0;
    // As send, returning only once the adapter has put the message on the
    // bus (or failed to): for the messages that must be out before the
    // adapter is closed, which may drop what it still holds queued. An
    // adapter whose send queues nothing of its own keeps this default.
    virtual AdapterResult sendAndWait(quint32 pgn, int pri, int sa, int da, const QByteArray& data)
    {
        return send(pgn, pri, sa, da, data);
    }
    // Called once when a receive loop starts, with its longest wait. It
    // also ends the effect of an earlier wakeReader.
    virtual void beginReading(int waitMs) { (void)waitMs; }
    // Returns what is there, waiting at most `waitMs` (a frame already
    // waiting is returned at once, so one wake-up takes every frame there).
    virtual AdapterRead read(int waitMs) = 0;
    // Makes a read that waits return at once, and every later read until
    // the next beginReading return without waiting: a stop of the receive
    // loop never waits for the end of a long wait. Any thread may call it.
    virtual void wakeReader() { }
    // An adapter with a reader thread of its own may hand every read to
    // `sink` on that thread, sparing the receive loop's wake-up per frame;
    // false when it cannot, and the client runs its loop. Null stops it:
    // once that returns, no read is handed on, unless the sink itself
    // stopped it. While it delivers, a connect starts its reader at once.
    virtual bool deliverReads(ReadSink* sink)
    {
        (void)sink;
        return false;
    }

    // With `claimsOwnAddress`: has the driver claim `address` with `name`.
    virtual AdapterResult claimAddress(quint8 address, const QByteArray& name)
    {
        (void)address;
        (void)name;
        return AdapterResult::clientFailure();
    }
    // With `hardwareFilters`: lets every message through.
    virtual AdapterResult openAllFilters() { return AdapterResult::clientFailure(); }

    // Whether the adapter's driver library is there (`why` when it is not).
    virtual bool driverPresent(QString* why) const
    {
        (void)why;
        return true;
    }
    // With `listsChannels`: the channels to choose from, at most `most`;
    // false with the reason when the driver cannot list them. Problems with
    // single channels are logged.
    virtual bool listChannels(QList<AdapterChannel>* channels, int most, QString* error) const
    {
        (void)channels;
        (void)most;
        if (error)
            *error = QStringLiteral("the adapter lists no channels");
        return false;
    }

    // With `listsChannels`: takes the channel of the next open.
    virtual void chooseChannel(const AdapterChannelChoice& choice) { (void)choice; }

    // Read-outs for the status texts: the client id as a number, and what it
    // says (Ok while connected).
    virtual double clientId() const = 0;
    virtual AdapterResult clientStatus() const = 0;
    virtual QString deviceName() const = 0;
    virtual int channelNumber() const = 0;

    // A result code as the hub carries it to the status bars: whether it is
    // a success, and its text.
    virtual bool succeeded(double code) const = 0;
    virtual QString resultText(double code) const = 0;

    // The status-bar texts of a connect: online (before any part number is
    // known) and failed, and for a driver library that cannot be used.
    virtual QString onlineText(const AdapterResult& result) const = 0;
    virtual QString connectFailedText(const AdapterResult& result) const = 0;
    virtual QString unusableText() const { return QString(); }
};
