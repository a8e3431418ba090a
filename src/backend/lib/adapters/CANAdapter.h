#pragma once

// What a CAN client needs of an adapter, whatever its make. The RP1210,
// Kvaser and Vector clients implement it; the CAN client, the connection
// loop and the widgets speak only to this interface, and only the adapter
// factory (AdapterFactory), which names and builds the adapters, and the
// windows that set an adapter up name its type.
//
// Connects, disconnects, sends and commands return an AdapterResult; its
// code() is the number the status texts show, and `resultText` gives that
// number's text ("NO_ERRORS" for a success).

#include "CanFrame.h"
#include "J1939Message.h"
#include "adapters/AdapterResult.h"
#include "bus/ReadPump.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <optional>

class UDSConfigSettings;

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

// One thing an adapter's reader took from its driver.
struct AdapterRead {
    enum class Kind {
        Message, // `message`: a whole J1939 message
        Frame, // `frame`: one raw CAN frame
        Failed, // `failure` says why; the reader goes on after its pause
    };
    Kind kind = Kind::Frame;
    J1939Message message;
    CanFrame frame;
    QString failure;
    // The failure is the adapter's own (not one unreadable message).
    bool adapterFailure = true;

    // The most a reader hands on in one batch.
    static constexpr std::size_t kBatchMost = 256;
};

// Takes an adapter's reads, in batches, on the adapter's reader thread.
using ReadSink = ReadPump<AdapterRead>::Sink;

// The kinds of adapter; AdapterFactory names and builds them.
enum class AdapterType { RP1210, Kvaser, Vector };

// What a connection is for: the main window's bus connection, or the
// generator's. Each takes its own saved settings.
enum class AdapterUse { Main, Generator };

class CANAdapter {
public:
    virtual ~CANAdapter() = default;

    virtual AdapterCapabilities capabilities() const = 0;

    // What a connection of `use` passes to `open`, from `settings` (the
    // RP1210 protocol text; empty elsewhere). Nothing when the adapter
    // cannot be opened at all: its driver library cannot be used.
    virtual std::optional<QString> savedProtocol(AdapterUse use, const UDSConfigSettings& settings) const
    {
        (void)use;
        (void)settings;
        return QString();
    }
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
    // Hands everything the adapter receives from now on to `sink`, in
    // batches (what one wake-up of its reader found), on the adapter's own
    // reader thread; what the reader queued meanwhile comes first, as one
    // batch, before this returns. The reader runs while the adapter is open
    // and starts again at each open while a sink is set. Null stops the
    // delivery at once, without waiting for the driver's wait: once that
    // returns, no batch is handed on, unless the sink itself stopped it;
    // what the reader takes until the next sink is queued (dropped beyond
    // the queue's bound, or by the next open).
    virtual void deliverReads(ReadSink* sink) = 0;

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
