#pragma once

// The RP1210 adapter client of a CAN client: the platform's RP1210C client
// with the vendor and device saved in the settings selected at start, and
// the same send signature as the Kvaser and Vector clients.

#include "RP1210Client.h"
#include "RP1210Messages.h"
#include "adapters/CANAdapter.h"
#include "bus/ReadPump.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <vector>

class TarvikRP1210Client : public RP1210Client, public CANAdapter {
public:
    explicit TarvikRP1210Client(bool read_config = true);
    // For tests: the vendor list from other folders.
    TarvikRP1210Client(const QString& iniFolder, const QString& libraryFolder, bool read_config = true);
    ~TarvikRP1210Client() override;

    // Re-reads the settings file and selects the saved vendor (the first when
    // it is not installed) and device.
    void readConfig();

    // Sends one J1939 message. Ok (0) on success, else the RP1210C error code
    // (128 when the call cannot be made, a result of 32768 or more as its
    // negative); FieldOutOfRange when a field is out of range (nothing is sent).
    // With `block` the driver returns once the message is on the bus.
    AdapterResult tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, bool block = false);

    // The adapter interface: the driver claims the address, filters, and
    // reassembles long messages.
    AdapterCapabilities capabilities() const override { return { true, true, false, true }; }
    // The saved J1939 speed when the vendor offers it (else "Auto" when it
    // does), and the saved channel when the device has it; nothing when the
    // vendor's library cannot be used.
    // In generator use: the RP1210C protocol text of the generator's saved
    // baud and channel, always.
    std::optional<QString> savedProtocol(AdapterUse use, const UDSConfigSettings& settings) const override;
    // Both end the reader thread first (see deliverReads).
    AdapterResult open(const QString& protocol) override;
    AdapterResult close() override;
    using RP1210Client::send;
    AdapterResult send(quint32 pgn, int pri, int sa, int da, const QByteArray& data) override
    {
        return tx(pgn, pri, sa, da, data);
    }
    // A blocking send: the driver drops what it still queues at the
    // disconnect.
    AdapterResult sendAndWait(quint32 pgn, int pri, int sa, int da, const QByteArray& data) override
    {
        return tx(pgn, pri, sa, da, data, true);
    }
    // The reader thread waits in the driver's blocking read (kDriverWaitMs
    // at most; a disconnect ends it at once), then takes what else the
    // driver holds without waiting, and hands it on as one batch. It asks
    // for more only while the driver had more at the last look and on
    // every kLookEvery-th message besides, so that messages coming one at
    // a time cost one driver read each and a backlog is still taken in
    // batches. Drivers that do not take the block time-out are read without
    // blocking, with a short pause when nothing is waiting. The thread runs
    // while a sink is set and the client is connected.
    static constexpr int kDriverWaitMs = 1000;
    static constexpr int kLookEvery = 16;
    // Reads the reader thread has asked of the driver.
    unsigned long long driverReads() const { return m_driverReads.load(std::memory_order_relaxed); }
    void deliverReads(ReadSink* sink) override;
    // Messages dropped because the reader's queue was full.
    unsigned long long droppedReads() const { return m_pump.dropped(); }
    AdapterResult claimAddress(quint8 address, const QByteArray& name) override;
    AdapterResult openAllFilters() override { return resultOf(setAllFiltersToPass()); }
    double clientId() const override { return getClientID(); }
    AdapterResult clientStatus() const override { return resultOf(getClientID()); }
    QString deviceName() const override { return getVendorName(); }
    // The channel saved in the settings.
    int channelNumber() const override;
    // An RP1210C result: a client id (0 to 127) or a send result of 0 is Ok;
    // ERR_TX_QUEUE_FULL (also negated, as reads give it) a full queue; any
    // other code the driver's failure.
    static AdapterResult resultOf(int code);
    // A client id (0 to 127) or a send result of 0.
    bool succeeded(double code) const override;
    QString resultText(double code) const override { return resultTextOf(code); }
    static QString resultTextOf(double code);
    QString onlineText(const AdapterResult& result) const override;
    QString connectFailedText(const AdapterResult& result) const override;
    QString unusableText() const override;

private:
    void ensureReader();
    bool readOnce(ReadPump<AdapterRead>& pump);
    void endReader();

    ReadPump<AdapterRead> m_pump;
    std::atomic<bool> m_blockingReads { false };
    // The reader thread's: whether the last look for more found a message,
    // and the steps since that look.
    bool m_backlog = false;
    int m_stepsSinceLook = 0;
    std::atomic<unsigned long long> m_driverReads { 0 };
    // The reader thread's buffer, reused for every read, and its batch.
    std::array<char, RP1210::kReadBufferBytes> m_readBuffer {};
    std::vector<AdapterRead> m_batch;
};
