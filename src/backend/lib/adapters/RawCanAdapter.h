#pragma once

// What the two raw-CAN adapter clients (Kvaser CANlib and Vector XL) share:
// the adapter interface over single 29-bit frames, the chosen channel and
// its name, the client id, the status texts, sends built by the J1939 frame
// rule, and the reader thread that takes frames from the driver and hands
// them on in batches. A vendor client adds its driver's connect,
// disconnect, frame send and frame receive, and its own error texts.

#include "RepeatedLog.h"
#include "adapters/CANAdapter.h"
#include "bus/ReadPump.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <vector>

class RawCanAdapter : public CANAdapter {
public:
    ~RawCanAdapter() override;

    // Ok with the vendor's connect value (0 or more), or the failure.
    virtual AdapterResult connect() = 0;
    virtual AdapterResult disconnect() = 0;
    // One frame; FieldOutOfRange for fields the frame cannot carry (logged,
    // nothing sent), else what the vendor's send gives.
    AdapterResult tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size);

    QString name() const;
    int channel() const;
    double client_id() const { return clientStatus().code(); }

    // The adapter interface: raw frames, the tool claims its address.
    AdapterCapabilities capabilities() const override { return { false, false, true, false }; }
    AdapterResult open(const QString&) override { return connect(); }
    AdapterResult close() override { return disconnect(); }
    AdapterResult send(quint32 pgn, int pri, int sa, int da, const QByteArray& data) override
    {
        return tx(pgn, pri, sa, da, data, data.size());
    }
    void deliverReads(ReadSink* sink) override;
    // Frames dropped because the reader's queue was full.
    unsigned long long droppedReads() const { return m_pump.dropped(); }
    double clientId() const override { return client_id(); }
    AdapterResult clientStatus() const override;
    QString deviceName() const override { return name(); }
    int channelNumber() const override { return channel(); }
    bool succeeded(double code) const override { return code >= 0; }
    QString onlineText(const AdapterResult& result) const override;
    QString connectFailedText(const AdapterResult& result) const override;

protected:
    // `kind` names the adapter in texts ("Kvaser", "Vector").
    explicit RawCanAdapter(const QString& kind);

    // The text of a result code: `upperKind` ("KVASER") in the texts of the
    // client's own codes, `vendorText` (null when the vendor has none) for
    // the driver's codes.
    static QString resultTextFor(const QString& upperKind, double code, const QString& vendorText);

    // One frame to the driver.
    virtual AdapterResult sendFrame(const CanFrame& frame) = 0;
    enum class Received { Frame, Nothing, Closed, Failed };
    // One frame from the driver: with `wait` within the driver's wait (a
    // wakeReceive ends it at once), else only one already waiting. Closed
    // once the channel is gone; Failed with the driver's text.
    virtual Received receiveFrame(CanFrame* frame, bool wait, QString* failure) = 0;
    virtual bool channelOpen() const = 0;
    // Before a reader starts, and to end a reader's wait.
    virtual void beginReceive() { }
    virtual void wakeReceive() { }

    // The reader: started while a sink is set and the channel is open;
    // ended (and joined) before the channel goes.
    void startReader();
    void requestReaderStop() { m_pump.requestStop(); }
    void joinReader() { m_pump.join(); }
    bool readerStopRequested() const { return m_pump.stopRequested(); }
    // Stops the reader, ends its wait and joins it: a vendor client's
    // destructor calls it while the channel still exists.
    void endReader()
    {
        m_pump.requestStop();
        wakeReceive();
        m_pump.join();
    }
    // After a connect: forgets what the old channel left and starts the
    // reader when a sink is set.
    void readerAfterConnect();

    const QString m_kind;
    std::mutex m_lifecycle; // connect, disconnect and the reader's start
    RepeatedLog m_connectFailures; // logged once, then once a minute
    mutable std::mutex m_mutex; // guards the fields below
    QString m_name;
    int m_channel = 0;
    // The client id, as each vendor keeps it.
    AdapterResult m_status = AdapterResult::disconnected();

private:
    void startReaderLocked();
    bool readerStep(ReadPump<AdapterRead>& pump);

    ReadPump<AdapterRead> m_pump;
    // The reader thread's batch, reused for every batch.
    std::vector<AdapterRead> m_batch;
};
