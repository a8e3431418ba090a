#pragma once

// The BTMS decoder: routers on the main CAN client that decode the BTMS
// status messages (and the customer variants' messages) on the receive
// thread while the BTMS page is current, and hand every value to the hub.
// It keeps no decoded value; its only member is the watchdog `timeouts`,
// which blanks the values of silent messages.
//
// Routers, in this order: the watchdog's receive marks, the status
// messages (ALL_BTMS_PGNS from the BTMS sources), the bus maker's pair
// (QNDRA_MSG_PGNS from 0x98). A router outlives its decoder: once the
// decoder is gone it does nothing.

#include "btms/BTMSDecoding.h"
#include "btms/BTMSTimeoutHandler.h"

#include <QObject>

#include <atomic>
#include <memory>

class CANClient;

class BTMSSignals : public QObject {
    Q_OBJECT

public:
    // On the main client `TarvikClient()`.
    explicit BTMSSignals(QObject* parent = nullptr);
    // On the given client; the watchdog polls at `watchdogPoll`.
    BTMSSignals(CANClient& client, QObject* parent,
        std::chrono::milliseconds watchdogPoll = std::chrono::milliseconds(250));
    ~BTMSSignals() override;

    BTMSTimeoutHandler timeouts;

    // The router callbacks, on the receive thread: read the page, the
    // variant flags and (for 0xFF21) the sender's part number, decode, and
    // run the result.
    void processJ1939(const J1939Message& message);
    void process_QNDRA(const J1939Message& message);

    // Runs a decode's result for a message of `source`: flags, part
    // number, hub values and status text, in the result's order, then its
    // log lines. Safe from any thread.
    static void apply(const BtmsDecodeResult& result, quint8 source, const CANClient& client);

    // What a decode of `message` reads besides the frame, taken now.
    static BtmsDecodeContext currentContext(const J1939Message& message);

private:
    struct Shared {
        explicit Shared(CANClient& c)
            : client(c)
        {
        }
        CANClient& client;
        std::atomic<bool> alive { true };
    };
    std::shared_ptr<Shared> shared;
};
