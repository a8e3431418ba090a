#pragma once

// The program's one way to the vehicle bus. A CAN client holds one adapter
// client of each kind (RP1210, Kvaser when its driver is installed, Vector),
// one of which is current, and speaks to it only through the adapter
// interface (CANAdapter). It gives the rest of the program connect,
// disconnect, send, start and stop receiving, read-outs for status texts,
// the current adapter's capabilities, and the text of any result code.
//
// While receiving, one thread reads frames from the current adapter, turns
// each into a J1939 message and routes it (CANClientHelper); on the Kvaser
// and Vector paths each frame first passes the transport-protocol
// reassembly (LongMessageHandler), which also answers RTS/CTS transfers
// addressed to the tool.
//
// Connects, disconnects and sends return an AdapterResult. Its code() and
// the text of that code (resultText, translateErrorCode) are what status
// bars and log lines show.

#include "CANClientHelper.h"
#include "LongMessageHandler.h"
#include "RepeatedLog.h"
#include "TarvikRP1210Client.h"
#include "TarvikVectorClient.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class TarvikKvaserClient;
struct CanFrame;

class CANClient : public QObject, public CANClientHelper, public LongMessageHandler {
    Q_OBJECT

public:
    enum class Adapter { RP1210, Kvaser, Vector };

    // Builds the adapter clients, chooses the saved adapter type and
    // connects the hub slots. Lives on the GUI thread.
    explicit CANClient(QObject* parent = nullptr);
    ~CANClient() override;

    // The adapter-type name of the current adapter: "RP1210", "Kvaser" or "Vector".
    QString clientName() const;
    Adapter adapter() const { return m_adapter.load(); }

    // The current adapter's capabilities (all false for Kvaser without its
    // driver), and its driver-side address claim and filters.
    AdapterCapabilities capabilities() const;
    AdapterResult claimAddress(quint8 address, const QByteArray& name);
    AdapterResult openAllFilters();
    // The current adapter's saved protocol and status texts (CANAdapter).
    std::optional<QString> savedProtocol() const;
    QString onlineText(const AdapterResult& result) const;
    QString connectFailedText(const AdapterResult& result) const;
    QString unusableText() const;

    // The adapters themselves, for the tabs that set them up.
    TarvikRP1210Client& rp1210_adapter() { return *m_rp1210; }
    // Absent when the Kvaser driver is not installed.
    TarvikKvaserClient* kvaser_adapter() { return m_kvaser.get(); }
    // The adapter of a type through its interface; null when it is not
    // built (the Kvaser client without CANlib). For the adapter tabs.
    CANAdapter* adapter(Adapter type) const { return adapterOf(type); }
    TarvikVectorClient& vector_adapter() { return *m_vector; }

    // Stops receiving, disconnects, then makes `name` current (main use).
    void change_client(const QString& name);
    // Makes the adapter named `name` (any letter case) current; an unknown
    // name, or "Kvaser" without its driver, changes nothing.
    void change_client_variable(const QString& name);
    void reset_client();

    // Connects the current adapter (RP1210: with `protocol`). The result
    // becomes the connection result.
    AdapterResult connect(const QString& protocol = QString());
    // Disconnects the current adapter; the result becomes the connection result.
    AdapterResult disconnect();
    // The result of the last connect or disconnect (NeverConnected before
    // the first), and its code as the status texts show it.
    AdapterResult connectionResult() const;
    double client_id() const { return connectionResult().code(); }

    // Sends one J1939 message through the current adapter while receiving
    // or while the generator's switch is on; Refused otherwise (and from
    // the tool's address once it is lost), FieldOutOfRange for a field out
    // of range. A sent message is copied to a running capture.
    AdapterResult tx(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size = -1);
    // As tx, returning once the adapter has put the message on the bus: for
    // the messages that must be out before a stop closes the adapter.
    AdapterResult txAndWait(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size = -1);

    // Starts the receive loop when none is alive; stops it (and the rate
    // report). stop_rx waits for the loop to end unless called on it.
    void start_rx();
    void stop_rx();
    bool isReceiving() const { return keep_reading.load(); }

    // One decoded frame of the Kvaser or Vector path.
    void route_Kvaser_messages(quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& data);

    // Read-outs for status texts; fallbacks -3.5, "" and 0.
    double getClientID() const;
    QString getVendorName() const;
    int getChannel() const;
    // What the current adapter's client id says: Ok while it is connected.
    AdapterResult adapterStatus() const;

    // The text of a result as the current adapter names it: "NO_ERRORS" for
    // success, else the failure's text.
    QString resultText(const AdapterResult& result) const { return translateErrorCode(result.code()); }
    // The same for a result code (as the hub carries it); empty for a code
    // that is no number.
    QString translateErrorCode(double code) const;
    static QString translateErrorCode(Adapter adapter, double code);
    // Whether a result code (as the hub carries it) is a success for the
    // current adapter: what its text says.
    bool succeeded(double code) const;

    // The tool lost its address to another node: frames from 0xF9 are
    // refused until the next connect.
    void setAddressClaimLost(bool lost) { m_claimLost = lost; }
    bool addressClaimLost() const { return m_claimLost.load(); }

    std::atomic<bool> keep_reading { false };
    std::atomic<bool> generator_tx { false };

signals:
    // A frame with an 11-bit identifier came in while a capture runs: it is
    // no J1939 message and is not routed, but the trace keeps it.
    void StandardFrameReceived(quint32 id, const QByteArray& data);
    // The adapter failed to receive (the first failure of a run; a frame
    // read ends the run). Emitted on the receive thread.
    void ReceiveFailed(const QString& text);

private:
    AdapterResult transmit(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size, bool wait);
    void _set_client_by_saved_config();
    // The adapter of a kind; null for Kvaser without its driver.
    CANAdapter* adapterOf(Adapter adapter) const;
    CANAdapter* current() const { return adapterOf(m_adapter.load()); }
    void rxLoop(CANAdapter* adapter);
    // One read of the loop or of an adapter's delivery; false when it says
    // the adapter closed.
    bool handleRead(const AdapterRead& read);
    // Has an adapter handing its reads over stop (under m_rxMutex).
    void endDeliveryLocked();
    void handleRawFrame(const CanFrame& frame);
    void noteFailure(const QString& text, const char* file = __builtin_FILE(), int line = __builtin_LINE());

    std::unique_ptr<TarvikRP1210Client> m_rp1210;
    std::unique_ptr<TarvikKvaserClient> m_kvaser;
    std::unique_ptr<TarvikVectorClient> m_vector;
    std::atomic<Adapter> m_adapter { Adapter::RP1210 };
    mutable std::mutex m_resultMutex;
    AdapterResult m_connectionResult = AdapterResult::neverConnected();
    std::atomic<bool> m_claimLost { false };

    std::mutex m_rxMutex; // start_rx and stop_rx
    std::thread m_rxThread;
    std::atomic<bool> m_rxAlive { false };
    // The adapter of the last loop started, for stop_rx to wake its read.
    std::atomic<CANAdapter*> m_rxAdapter { nullptr };
    // Takes the reads of an adapter that hands them over on its own reader
    // thread, in place of the loop.
    struct RxSink final : ReadSink {
        explicit RxSink(CANClient& c)
            : client(c)
        {
        }
        void deliver(AdapterRead&& read) override;
        CANClient& client;
    };
    RxSink m_rxSink { *this };
    CANAdapter* m_rxDelivering = nullptr; // under m_rxMutex

    // Repeated receive failures are logged once, then once a minute with a count.
    RepeatedLog m_rxFailures;
    std::atomic<bool> m_rxFailing { false }; // the last read failed
};

// The main client (connects, receives, routes, sends) and the generator's
// (connects and sends). Built on first use, on the GUI thread.
// The main and the generator's client of the bus side (backend()).
CANClient& TarvikClient();
CANClient& GeneratorClient();
