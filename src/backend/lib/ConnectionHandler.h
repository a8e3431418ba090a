#pragma once

// Keeps the main bus connection alive on a thread of its own: waits until
// asked to connect, connects the chosen adapter through the main CAN client,
// opens the RP1210 filters, claims the tool's address 0xF9, then polls the
// controllers (UDS discovery and software identification) for as long as
// frames arrive. Five seconds of silence reset the connection and it starts
// over; a failed connect is retried every 0.05 s.
//
// Elapsed time is on the monotonic clock, and every pause goes through one
// function, so tests can run the machine on a clock they move by hand.

#include "ClaimAnswerBudget.h"
#include "DiscoveryRoster.h"
#include "J1939Message.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

class CANClient;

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

    static constexpr double ADDRESS_CLAIM_PERIOD = 0.25;
    static constexpr double TIME_BETWEEN_REQUESTS = 0.01;
    static constexpr double TIME_BETWEEN_FEDA_LOOPS = 1.5;
    static constexpr quint32 ADDRESS_CLAIM_PGN = 0xEE00;
    static constexpr int MAX_BUFFER_SIZE = 16;

    static inline const QString EFAN_SYSTEM = QStringLiteral("E-Fan");
    static inline const QString BTMS_SYSTEM = QStringLiteral("BTMS");
    static inline const QString ECP_SYSTEM = QStringLiteral("ECP");
    static inline const QString MCP_SYSTEM = QStringLiteral("MCP");
    static inline const QString HARNEL_SYSTEM = QStringLiteral("Harnel");

    // One software-identification reply as read.
    struct SoftwareId {
        QString pn;
        QString rev;
        QString system;
        // Set for replies from the E-Fan addresses: old (one field) or new form.
        std::optional<bool> oldEfan;
    };
    static SoftwareId parseSoftwareIdentification(quint8 source, const QByteArray& data);

    // Registers the routers on `client` and connects the hub slots.
    explicit ConnectionHandler(CANClient& client, QObject* parent = nullptr);
    ~ConnectionHandler() override;

    // Runs (or resumes) the loop thread; stops it after its current step.
    void start();
    void stop();
    // Resets, then keeps connecting from now on.
    void startConnect();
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

private:
    void loop();
    void runStep(int state);
    void checkRxTimeout();
    void resetNow();
    void setState(int state);
    void pause(double seconds);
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
    void onConnectResult(double result);

    // Receive-thread callbacks.
    void onAnyFrame();
    void onSoftwareIdentification(const J1939Message& msg);
    void ReadUDSAddresses(const J1939Message& msg);
    void onAddressClaim(const J1939Message& msg);
    void onRequest(const J1939Message& msg);
    void sendOwnClaim();

    CANClient& m_client;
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

// The one connection handler of the program, over TarvikClient (backend()).
ConnectionHandler& ConnectionManager();
