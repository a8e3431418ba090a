#pragma once

// The Vector adapter client: one bus of the Vector CAN access layer opened
// on a channel at a bit rate, sends of single 29-bit frames, and the reader
// of the raw-CAN clients (RawCanAdapter) over the bus's receive, which
// waits on the driver's notification.
//
// "Bus open" is kept apart from the result code: a failed send makes
// `client_id` an error code, but the bus stays open, the next good send
// returns the connect count again, and a disconnect shuts down whatever bus
// exists.

#include "VectorBus.h"
#include "adapters/RawCanAdapter.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

class TarvikVectorClient : public RawCanAdapter {
public:
    TarvikVectorClient();
    ~TarvikVectorClient() override;

    // The interface name shown by the tab, its hardware channel number and
    // the bit rate (bit/s; none: open without setting one) of the next
    // connect. A name the driver does not list makes the number the
    // configuration's place in the driver's list.
    void update_variables(const QString& name, int channel, std::optional<int> baud);

    // Ok with the connect count (0 after the first connect since the last
    // disconnect, one more after each later one), or the failure.
    AdapterResult connect() override;
    // Disconnected once shut down; NotConnected when no bus was open.
    AdapterResult disconnect() override;
    // tx: Ok with the connect count, the failure, or FieldOutOfRange.

    bool isOpen() const { return vector_bus.isOpen(); }

    // An XL status as a result code: the status negated; status 1 (pending)
    // becomes -1.5 and 0 becomes -0.5, which would collide otherwise. A
    // failure of the access layer itself (no status) is -3.5.
    static double get_error_code(const VectorError& error);
    // A failure as a result: a full transmit queue is TransmitQueueFull, any
    // other XL status AdapterError, a failure of the access layer itself
    // ClientFailure.
    static AdapterResult errorResult(const VectorError& error);

    std::optional<int> baud() const;

    // The reader waits on the bus's notification, at most this long.
    static constexpr int kDriverWaitMs = 1000;
    bool driverPresent(QString* why) const override;
    bool listChannels(QList<AdapterChannel>* channels, int most, QString* error) const override;
    void chooseChannel(const AdapterChannelChoice& choice) override
    {
        update_variables(choice.name, choice.channel,
            choice.bitRate ? std::optional<int>(int(*choice.bitRate)) : std::nullopt);
    }
    QString resultText(double code) const override { return resultTextOf(code); }
    static QString resultTextOf(double code);

protected:
    AdapterResult sendFrame(const CanFrame& frame) override;
    Received receiveFrame(CanFrame* frame, bool wait, QString* failure) override;
    bool channelOpen() const override { return isOpen(); }
    void beginReceive() override { vector_bus.clearWake(); }
    void wakeReceive() override { vector_bus.wake(); }

private:
    static int driverIndexOf(const QString& name, int channel);

    VectorBus vector_bus;
    // Held through a whole connect or disconnect; m_lifecycle only around
    // the bus's open and shutdown, which exclude the sends.
    std::mutex m_changeMutex;
    // Under m_mutex, with the fields of RawCanAdapter.
    std::optional<int> m_baud = 500000;
    int m_connectCount = -1;
    // m_status: the connect count, Disconnected, NotConnected after a
    // disconnect without a bus, or the last failure.
};
