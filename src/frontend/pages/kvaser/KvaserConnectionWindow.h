#pragma once

// The Kvaser tab of the adapter window: every CANlib channel, virtual ones
// included, each row reading the channel's product description and its
// CANlib channel number ("Leaf Light v2 (channel 3)"), and the bit rates
// "1M" to "10K" as CANlib's predefined constants. Built only when the Kvaser
// driver is installed; KvaserDriverCheckerWidget stands in otherwise.

#include "ChannelAdapterTab.h"

#include <QList>
#include <QPair>

#include <optional>

class TarvikKvaserClient;

class KvaserConnectionWindow : public ChannelAdapterTab {
    Q_OBJECT
public:
    // Each entry and the CANlib bit-rate constant passed.
    static const QList<QPair<QString, long>>& BAUD_RATE_DICT();
    // The constant of an entry; none for a text not in the table.
    static std::optional<long> bitRateOf(const QString& text);
    // canOPEN_ACCEPT_VIRTUAL for a name holding "virtual" (any letter case), else no flag.
    static int openFlagsFor(const QString& name);
    // CANlib's channel name with the number after its last "channel "
    // replaced by the CANlib channel number; a name without one gets
    // " (channel <number>)".
    static QString rowText(const QString& canlibName, int channel);
    // More channels than this are not listed.
    static constexpr int MAX_CHANNELS = 256;

    // `settings` null: the program's settings store.
    explicit KvaserConnectionWindow(CANClient& client, QWidget* parent = nullptr,
        const QString& use = QStringLiteral("main"), UDSConfigSettings* settings = nullptr);

    QStringList baudRateNames() const override;

public slots:
    void populateChannel();
    // Hands the shown channel, bit rate and open flags to the Kvaser adapter client.
    void connectKvaser();

protected:
    void applySelection() override { connectKvaser(); }
    void applySaved(const QString& name, int channel, const QString& baud) override;

private:
    // Hands the values to the client; a channel CANlib does not list is
    // logged (the client then keeps an empty name until the next choice).
    void update(int channel, const std::optional<long>& bitRate, int flags);
    int m_channelCount = 0;
};
