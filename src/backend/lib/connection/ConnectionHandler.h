#pragma once

// Keeps the main bus connection alive on a thread of its own: waits until
// asked to connect, connects the chosen adapter through the main CAN client,
// opens the driver filters (adapters that have them), claims the tool's
// address 0xF9, then polls the controllers (UDS discovery and software
// identification) for as long as frames arrive. Five seconds of silence
// reset the connection and it starts over; a failed connect is retried
// every 0.05 s.
//
// This class is the state machine and its thread. What it decides on goes
// to pure parts beside it: AddressClaim (the claim frames and the outcome of
// another node's claim), SoftwareIdentification (the replies of the poll),
// DiscoveryRoster (the controllers listed) and ConnectionStatusTexts (each
// status text with its ConnectionState, sent on `StatusBarUpdate` and
// `ConnectionStatusChanged`).
//
// Elapsed time is on the monotonic clock, and every pause goes through one
// function, so tests can run the machine on a clock they move by hand.
//
// A handler serves one client in one use. In generator use it only
// connects: one attempt at a time across all generator handlers, for the
// generator's saved adapter type with the protocol its adapter answers for
// that use, and, once asked to keep connecting, an attempt every
// GENERATOR_CONNECT_PERIOD on its thread until one succeeds or it is
// stopped. It registers no router and follows no hub signal.

#include "J1939Message.h"
#include "adapters/AdapterResult.h"
#include "adapters/CANAdapter.h"
#include "bus/AddressClaim.h"
#include "bus/ClaimAnswerBudget.h"
#include "connection/DiscoveryRoster.h"
#include "connection/SoftwareIdentification.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

class CANClient;
class UDSConfigSettings;
class UDSMessageRouter;

class ConnectionHandler : public QObject {
    Q_OBJECT

public:
    enum State {
        Start = 0,
        ConnectAdapter = 16,
        SetFilters = 17,
        WaitToClaim = 18,
        ClaimAddress = 19,
        RequestAddresses = 24,
        RequestSystem = 32,
        ReadSystem = 33,
    };

    using Seconds = std::chrono::duration<double>;
    // The loop's pauses, each named by what it waits for.
    // The claim holds once no other node has contested it for this long.
    static constexpr Seconds CLAIM_CONTEST_WINDOW { 0.25 };
    // A claim that did not go out (or was lost) is tried again after this.
    static constexpr Seconds CLAIM_RETRY_PAUSE { 0.25 };
    // Driver filters that did not open: the connection starts over after this.
    static constexpr Seconds FILTER_RETRY_PAUSE { 0.25 };
    // A driver library that cannot be used is looked at again after this.
    static constexpr Seconds UNUSABLE_DRIVER_RETRY { 0.25 };
    // Between two requests of a poll round, so the controllers' answers
    // do not collide.
    static constexpr Seconds TIME_BETWEEN_REQUESTS { 0.01 };
    // Between two poll rounds: the time the controllers have to answer.
    static constexpr Seconds TIME_BETWEEN_FEDA_LOOPS { 1.5 };
    // Before the claim, each of three looks for a first frame of the bus...
    static constexpr Seconds FIRST_FRAME_CHECK { 0.1 };
    // ...and after three without one, this before the silence check.
    static constexpr Seconds NO_FRAME_GRACE { 2.0 };
    // A step the loop does not know: this, then a reset.
    static constexpr Seconds UNKNOWN_STEP_PAUSE { 0.1 };
    // Before a failed connect is retried: CONNECT_PERIOD (0.05 s); waiting
    // to be asked to connect, the loop sleeps until it is. Silence that
    // resets the connection: RX_TIMEOUT (5 s).

    // Generator use: between two connect attempts.
    static constexpr Seconds GENERATOR_CONNECT_PERIOD { 0.25 };

    static constexpr int MAX_BUFFER_SIZE = 16;

    static inline const QString& EFAN_SYSTEM = SoftwareIdentification::EFAN_SYSTEM;
    static inline const QString& BTMS_SYSTEM = SoftwareIdentification::BTMS_SYSTEM;
    static inline const QString& ECP_SYSTEM = SoftwareIdentification::ECP_SYSTEM;
    static inline const QString& MCP_SYSTEM = SoftwareIdentification::MCP_SYSTEM;
    static inline const QString& HARNEL_SYSTEM = SoftwareIdentification::HARNEL_SYSTEM;

    // The standing UDS router of main use, under this identifier: each UDS
    // reply from a controller address makes its source a known address and
    // the one UDS target. The constructor registers one; each call makes a
    // new one, so whoever removed it by its identifier can put it back.
    static inline const QString UDS_ADDRESSES_ROUTER_ID = QStringLiteral("RequestUDSAddresses");
    static std::shared_ptr<const UDSMessageRouter> udsAddressesRouter();

    using SoftwareId = SoftwareIdentification::SoftwareId;
    // SoftwareIdentification::parse, for the readers of the loop's replies.
    static SoftwareId parseSoftwareIdentification(quint8 source, const QByteArray& data);

    // Main use: registers the routers on `client` and connects the hub slots.
    explicit ConnectionHandler(CANClient& client, QObject* parent = nullptr);
    // `use` with its settings (null: the program's store).
    ConnectionHandler(
        CANClient& client, AdapterUse use, UDSConfigSettings* settings, QObject* parent = nullptr);
    ~ConnectionHandler() override;

    AdapterUse use() const { return m_use; }

    // Runs (or resumes) the loop thread; stops it after its current step.
    void start();
    void stop();
    // Main use: resets, then keeps connecting from now on. Generator use:
    // keeps connecting until an attempt succeeds (unless that runs).
    void startConnect();
    // Generator use: one connection attempt, on the calling thread, under
    // the lock of all generator connections.
    AdapterResult connectOnce();
    // Stops receiving, disconnects, forgets the poll's findings and returns
    // to Start. Carried out by the loop thread between two steps while it
    // runs; at once otherwise.
    void reset();

    int state() const;
    bool isRunning() const { return m_threadFlag.load(); }
    bool isThreadAlive() const { return m_threadAlive.load(); }
    // Stops the loop and waits for its thread to end.
    void shutdown();

    // Pauses of the loop: waits `seconds` (interrupted by stop or a reset
    // request). Tests replace it with one that moves a manual clock.
    void setPause(std::function<void(double seconds)> pause) { m_pause = std::move(pause); }

signals:
    // Generator use: an attempt begins; it ended with `code`, and on a
    // success the connected adapter's `vendor` name.
    void attemptStarted();
    void attemptEnded(double code, bool success, const QString& vendor);

private:
    void loop();
    void generatorLoop();
    UDSConfigSettings& settings() const;
    void runStep(int state);
    void checkRxTimeout();
    void resetNow();
    void setState(int state);
    void pause(Seconds duration);
    // In Start: waits until asked to connect (or to stop or reset).
    void waitForConnectRequest();

    void ConnectAdapterState();
    void SetFiltersState();
    void WaitToClaimState();
    void ClaimAddressState();
    void RequestUDSAddresses();
    void RequestSystemInfo();
    void ReadSystemInfo();
    void UpdateSystemInfo(const QString& system, const QString& pn, const QString& rev);
    void onConnectResult(const AdapterResult& result);

    // Receive-thread callbacks.
    void onAnyFrame();
    void onSoftwareIdentification(const J1939Message& msg);
    static void ReadUDSAddresses(const J1939Message& msg);
    void onAddressClaim(const J1939Message& msg);
    void onRequest(const J1939Message& msg);
    void sendOwnClaim();
    AdapterResult send(const AddressClaim::Frame& frame);
    static AddressClaim ownClaim();

    CANClient& m_client;
    const AdapterUse m_use;
    UDSConfigSettings* const m_settings; // null: uds_config()
    std::function<void(double)> m_pause;

    mutable std::mutex m_lock; // guards the fields below
    int m_state = Start;
    double m_lastRx = 0;
    std::deque<J1939Message> m_fedaBuffer;
    QString m_partNumStr;
    DiscoveryRoster m_roster; // the controllers listed in the status text
    bool m_roundEndsLogin = false; // the last round found a new part number
    QString m_listedSystem; // system and revision of the list shown
    QString m_listedRev;
    bool m_resetRequested = false;
    bool m_claimContested = false;

    std::atomic<bool> m_threadFlag { false };
    std::atomic<bool> m_connectAdapterFlag { false };
    std::atomic<bool> m_threadAlive { false };
    std::atomic<std::thread::id> m_loopThreadId {}; // the running loop's thread
    std::atomic<bool> m_claimed { false };
    std::atomic<bool> m_sameNameSeen { false }; // logged once per connection
    ClaimAnswerBudget m_claimAnswers; // frames sent in answer to the bus
    std::mutex m_threadMutex; // start, stop and shutdown
    std::thread m_thread;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
};

// The one main-use connection handler of the program, over TarvikClient (backend()).
ConnectionHandler& ConnectionManager();
