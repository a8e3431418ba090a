#pragma once

// The Kvaser adapter client: one CANlib channel opened at a bit rate, sends
// of single 29-bit frames, and the reader of the raw-CAN clients
// (RawCanAdapter) over CANlib's reads.
//
// Connect and disconnect exclude each other; reads and sends use a copy of
// the open channel, whose own lock makes a call on a closed handle fail
// instead of reaching the driver.

#include "Canlib.h"
#include "CanlibApi.h"
#include "adapters/RawCanAdapter.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class TarvikKvaserClient : public RawCanAdapter {
public:
    static constexpr unsigned long KVASER_WRITE_TIMEOUT = 1500; // ms

    // The client over an already loaded library.
    explicit TarvikKvaserClient(std::shared_ptr<const Canlib> library);
    ~TarvikKvaserClient() override;

    // Loads CANlib from `folder`; nothing (with the reason) when it cannot be used.
    static std::unique_ptr<TarvikKvaserClient> create(const QString& folder, QString* error);

    // The channel, bit rate (a CANlib bit-rate constant) and open flags of
    // the next connect; `name` becomes CANlib's name of the channel.
    void update_variables(int channel, long baud, int flag = canlib::kOpenNoFlag);

    // Ok with the handle (0 or more), or CANlib's failure (client_id unchanged).
    AdapterResult connect() override;
    // Disconnected once closed or when already closed; NotConnected when
    // never connected; CANlib's failure when closing fails.
    AdapterResult disconnect() override;
    // tx: the client's status (Ok with the handle) on success, CANlib's
    // failure, FieldOutOfRange, or ClientFailure without a channel.

    // One frame within `timeoutMs`. kErrInvHandle when no channel is open.
    CanlibStatus read(CanFrame* frame, unsigned long timeoutMs);
    bool isOpen() const;

    // A CANlib status as a result code: -1 (a parameter error) would read
    // as "disconnected", so it becomes -1.5.
    static double get_error_code(int status);
    // A CANlib failure as a result: a full transmit buffer is
    // TransmitQueueFull, anything else AdapterError, both with get_error_code.
    static AdapterResult errorResult(int status);

    long baud() const;
    int flag() const;
    const Canlib& library() const { return *m_library; }

    // The reader: with CANlib's receive notification (kvSetNotifyCallback)
    // it takes every frame waiting without waiting, then waits for the
    // notification (at most kDriverWaitMs), which a disconnect also ends
    // at once. Without it, it waits in canReadWait (at most kDriverWaitMs,
    // so a disconnect waits no longer).
    static constexpr unsigned long kDriverWaitMs = 250;
    bool listChannels(QList<AdapterChannel>* channels, int most, QString* error) const override;
    void chooseChannel(const AdapterChannelChoice& choice) override
    {
        update_variables(choice.channel, choice.bitRate.value_or(baud()), choice.openFlags);
    }
    QString resultText(double code) const override { return resultTextOf(code); }
    static QString resultTextOf(double code);

protected:
    AdapterResult sendFrame(const CanFrame& frame) override;
    Received receiveFrame(CanFrame* frame, bool wait, QString* failure) override;
    bool channelOpen() const override { return isOpen(); }
    void wakeReceive() override;

private:
    std::shared_ptr<CanlibChannel> channelCopy() const;
    // Ends the notification and closes the channel; wakes a waiting reader.
    CanlibStatus closeChannel(CanlibChannel& channel);
    static void TARVIK_VENDOR_CALL onArrival(int handle, void* context, unsigned event);
    void signalArrival();

    const std::shared_ptr<const Canlib> m_library;
    // Under m_mutex, with the fields of RawCanAdapter.
    std::shared_ptr<CanlibChannel> m_canlib_handler;
    long m_baud = canlib::kBitrate500K;
    int m_flag = canlib::kOpenNoFlag;

    // The notification: set by the driver's thread, waited on by the reader.
    std::atomic<bool> m_notified { false }; // the open channel notifies
    std::mutex m_arrivalMutex;
    std::condition_variable m_arrivalCond;
    bool m_arrived = false;
};
