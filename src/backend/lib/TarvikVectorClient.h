#pragma once

// The Vector adapter client: one bus of the Vector CAN access layer opened
// on a channel at a bit rate, sends of single 29-bit frames, and receives
// for the receive loop.
//
// "Bus open" is kept apart from the result code: a failed send makes
// `client_id` an error code, but the bus stays open, the next good send
// returns the connect count again, and a disconnect shuts down whatever bus
// exists.

#include "CANAdapter.h"
#include "RepeatedLog.h"
#include "VectorBus.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>

class TarvikVectorClient : public CANAdapter {
public:
    TarvikVectorClient() = default;

    // The interface name shown by the tab, its hardware channel number and
    // the bit rate (bit/s; none: open without setting one) of the next
    // connect. A name the driver does not list makes the number the
    // configuration's place in the driver's list.
    void update_variables(const QString& name, int channel, std::optional<int> baud);

    // Ok with the connect count (0 after the first connect since the last
    // disconnect, one more after each later one), or the failure.
    AdapterResult connect();
    // Disconnected once shut down; NotConnected when no bus was open.
    AdapterResult disconnect();
    // One frame; Ok with the connect count, the failure, or FieldOutOfRange.
    AdapterResult tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size);

    VectorBus::Received receive(CanFrame* frame, int timeoutMs, VectorError* error = nullptr);
    bool isOpen() const { return vector_bus.isOpen(); }

    // An XL status as a result code: the status negated; status 1 (pending)
    // becomes -1.5 and 0 becomes -0.5, which would collide otherwise. A
    // failure of the access layer itself (no status) is -3.5.
    static double get_error_code(const VectorError& error);
    // A failure as a result: a full transmit queue is TransmitQueueFull, any
    // other XL status AdapterError, a failure of the access layer itself
    // ClientFailure.
    static AdapterResult errorResult(const VectorError& error);

    QString name() const;
    int channel() const;
    std::optional<int> baud() const;
    double client_id() const { return clientStatus().code(); }

    // The adapter interface: raw frames, the tool claims its address.
    AdapterCapabilities capabilities() const override { return { false, false, true, false }; }
    AdapterResult open(const QString&) override { return connect(); }
    AdapterResult close() override { return disconnect(); }
    AdapterResult send(quint32 pgn, int pri, int sa, int da, const QByteArray& data) override
    {
        return tx(pgn, pri, sa, da, data, data.size());
    }
    AdapterRead read(int waitMs) override;
    bool driverPresent(QString* why) const override;
    bool listChannels(QList<AdapterChannel>* channels, int most, QString* error) const override;
    void chooseChannel(const AdapterChannelChoice& choice) override
    {
        update_variables(choice.name, choice.channel,
            choice.bitRate ? std::optional<int>(int(*choice.bitRate)) : std::nullopt);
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
    static int driverIndexOf(const QString& name, int channel);

    VectorBus vector_bus;
    std::mutex m_lifecycle; // connect and disconnect
    RepeatedLog m_connectFailures; // logged once, then once a minute
    mutable std::mutex m_mutex; // guards the fields below
    QString m_name;
    int m_channel = 0;
    std::optional<int> m_baud = 500000;
    int m_connectCount = -1;
    // The client id: the connect count, Disconnected, NotConnected after a
    // disconnect without a bus, or the last failure.
    AdapterResult m_status = AdapterResult::disconnected();
};
