#pragma once

// The program's one way to the vehicle bus. A CAN client holds one adapter
// of each kind (RP1210, Kvaser when its driver is installed, Vector), built
// by AdapterFactory, one of which is current, and speaks to them only
// through the adapter interface (CANAdapter). It gives the rest of the
// program connect, disconnect, send, start and stop receiving, read-outs
// for status texts, the current adapter's capabilities, and the text of
// any result code.
//
// While receiving, the current adapter's reader thread hands what it reads
// to the client's sink in batches; the sink turns each frame into a J1939
// message and routes it (CANClientHelper). Raw frames (Kvaser, Vector)
// first pass the transport-protocol reassembly (LongMessageHandler), which
// also answers RTS/CTS transfers addressed to the tool; RP1210 drivers hand
// over whole messages.
//
// Connects, disconnects and sends return an AdapterResult. Its code() and
// the text of that code (resultText, translateErrorCode) are what status
// bars and log lines show.

#include "RepeatedLog.h"
#include "adapters/CANAdapter.h"
#include "bus/CANClientHelper.h"
#include "bus/LongMessageHandler.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class UDSConfigSettings;
struct CanFrame;

class CANClient : public QObject, public CANClientHelper, public LongMessageHandler {
    Q_OBJECT

public:
    using Adapter = AdapterType;

    // Builds the adapters, chooses the saved adapter type and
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
    // The current adapter's saved protocol for `use` and status texts (CANAdapter).
    std::optional<QString> savedProtocol(AdapterUse use, const UDSConfigSettings& settings) const;
    QString onlineText(const AdapterResult& result) const;
    QString connectFailedText(const AdapterResult& result) const;
    QString unusableText() const;

    // The adapter of a type; null when it is not built (the Kvaser client
    // without CANlib). For the adapter tabs.
    CANAdapter* adapter(Adapter type) const { return adapterOf(type); }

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

    // Starts receiving (the current adapter hands its reads to the client)
    // unless that runs; stops it (and the rate report). Once stop_rx has
    // returned nothing more is routed, unless it was called from a router.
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
    // read ends the run). Emitted on the adapter's reader thread.
    void ReceiveFailed(const QString& text);

private:
    AdapterResult transmit(quint32 pgn, int pri, int sa, int da, const QByteArray& data, int size, bool wait);
    void _set_client_by_saved_config();
    // The adapter of a kind; null for Kvaser without its driver.
    CANAdapter* adapterOf(Adapter adapter) const { return m_adapters[std::size_t(adapter)].get(); }
    CANAdapter* current() const { return adapterOf(m_adapter.load()); }
    // One read handed over by the adapter.
    void handleRead(const AdapterRead& read);
    // Has the adapter handing its reads over stop (under m_rxMutex).
    void endDeliveryLocked();
    void handleRawFrame(const CanFrame& frame);
    void noteFailure(const QString& text, const char* file = __builtin_FILE(), int line = __builtin_LINE());

    std::atomic<Adapter> m_adapter { Adapter::RP1210 };
    mutable std::mutex m_resultMutex;
    AdapterResult m_connectionResult = AdapterResult::neverConnected();
    std::atomic<bool> m_claimLost { false };

    std::mutex m_rxMutex; // start_rx and stop_rx
    std::atomic<bool> m_rxAlive { false };
    // Takes the batches of the adapter that receives.
    struct RxSink final : ReadSink {
        explicit RxSink(CANClient& c)
            : client(c)
        {
        }
        std::size_t deliver(std::vector<AdapterRead>& batch) override;
        CANClient& client;
    };
    RxSink m_rxSink { *this };
    CANAdapter* m_rxDelivering = nullptr; // under m_rxMutex

    // Repeated receive failures are logged once, then once a minute with a count.
    RepeatedLog m_rxFailures;
    std::atomic<bool> m_rxFailing { false }; // the last read failed

    // By AdapterType; last, so that they (and their readers) go first.
    std::array<std::unique_ptr<CANAdapter>, 3> m_adapters;
};

// The main client (connects, receives, routes, sends) and the generator's
// (connects and sends). Built on first use, on the GUI thread.
// The main and the generator's client of the bus side (backend()).
CANClient& TarvikClient();
CANClient& GeneratorClient();
