#pragma once

// The Kvaser adapter client: one CANlib channel opened at a bit rate, sends
// of single 29-bit frames, and reads for the receive loop.
//
// Connect and disconnect exclude each other; reads and sends use a copy of
// the open channel, whose own lock makes a call on a closed handle fail
// instead of reaching the driver.

#include "CANAdapter.h"
#include "Canlib.h"
#include "CanlibApi.h"
#include "RepeatedLog.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class TarvikKvaserClient : public CANAdapter {
public:
    static constexpr unsigned long KVASER_WRITE_TIMEOUT = 1500; // ms

    // The client over an already loaded library.
    explicit TarvikKvaserClient(std::shared_ptr<const Canlib> library);

    // Loads CANlib from `folder`; nothing (with the reason) when it cannot be used.
    static std::unique_ptr<TarvikKvaserClient> create(const QString& folder, QString* error);

    // The channel, bit rate (a CANlib bit-rate constant) and open flags of
    // the next connect; `name` becomes CANlib's name of the channel.
    void update_variables(int channel, long baud, int flag = canlib::kOpenNoFlag);

    // Ok with the handle (0 or more), or CANlib's failure (client_id unchanged).
    AdapterResult connect();
    // Disconnected once closed or when already closed; NotConnected when
    // never connected; CANlib's failure when closing fails.
    AdapterResult disconnect();
    // One frame; the client's status (Ok with the handle) on success,
    // CANlib's failure, FieldOutOfRange, or ClientFailure without a channel.
    AdapterResult tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size);

    // One frame of the receive loop within `timeoutMs`. kErrInvHandle when
    // no channel is open.
    CanlibStatus read(CanFrame* frame, unsigned long timeoutMs);
    bool isOpen() const;

    // A CANlib status as a result code: -1 (a parameter error) would read
    // as "disconnected", so it becomes -1.5.
    static double get_error_code(int status);
    // A CANlib failure as a result: a full transmit buffer is
    // TransmitQueueFull, anything else AdapterError, both with get_error_code.
    static AdapterResult errorResult(int status);

    int channel() const;
    long baud() const;
    int flag() const;
    QString name() const;
    double client_id() const { return clientStatus().code(); }
    const Canlib& library() const { return *m_library; }

    // The adapter interface: raw frames, the tool claims its address.
    AdapterCapabilities capabilities() const override { return { false, false, true, false }; }
    AdapterResult open(const QString&) override { return connect(); }
    AdapterResult close() override { return disconnect(); }
    AdapterResult send(quint32 pgn, int pri, int sa, int da, const QByteArray& data) override
    {
        return tx(pgn, pri, sa, da, data, data.size());
    }
    AdapterRead read(int waitMs) override;
    bool listChannels(QList<AdapterChannel>* channels, int most, QString* error) const override;
    void chooseChannel(const AdapterChannelChoice& choice) override
    {
        update_variables(choice.channel, choice.bitRate.value_or(baud()), choice.openFlags);
    }
    double clientId() const override { return client_id(); }
    AdapterResult clientStatus() const override;
    QString deviceName() const override { return name(); }
    int channelNumber() const override { return channel(); }
    bool succeeded(double code) const override { return code >= 0; }
    QString resultText(double code) const override { return resultTextOf(code); }
    static QString resultTextOf(double code);
    QString onlineText(const AdapterResult& result) const override;
    QString connectFailedText(const AdapterResult& result) const override;

private:
    std::shared_ptr<CanlibChannel> channelCopy() const;

    const std::shared_ptr<const Canlib> m_library;
    std::mutex m_lifecycle; // connect and disconnect
    RepeatedLog m_connectFailures; // logged once, then once a minute
    mutable std::mutex m_mutex; // guards the fields below
    std::shared_ptr<CanlibChannel> m_canlib_handler;
    int m_channel = 0;
    long m_baud = canlib::kBitrate500K;
    int m_flag = canlib::kOpenNoFlag;
    QString m_name;
    // The client id: the handle after a connect, Disconnected before one and
    // after a disconnect, or the failure of a disconnect.
    AdapterResult m_status = AdapterResult::disconnected();
};
