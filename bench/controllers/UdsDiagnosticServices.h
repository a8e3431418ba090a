#pragma once

// The diagnostic-session and Security Access services of a simulated
// controller's UDS server (ISO 14229-1), and the faults a test can script
// into its UDS answers.
//
// Services:
// - DiagnosticSessionControl (0x10): default (0x01), programming (0x02) and
//   extended (0x03) sessions; the positive reply carries P2server_max 50 ms
//   and P2*server_max 5000 ms. A change of session locks Security Access.
// - TesterPresent (0x3E, sub-function 0x00, 0x80 suppresses the reply).
// - ReadDataByIdentifier 0xF186: the active session.
// - SecurityAccess (0x27), levels 1 to 9 (requestSeed 2L-1, sendKey 2L),
//   outside the default session only: a fresh random 16-byte seed per
//   request; the expected key is AES-128-ECB of the seed under the
//   controller's 16-byte secret. A wrong key answers 0x35 (Invalid Key);
//   the attempt that reaches the limit answers 0x36 (Exceed Number Of
//   Attempts) and starts the lock-out delay, during which seed requests
//   answer 0x37 (Required Time Delay Not Expired). A key without a seed
//   answers 0x24, a key of another length 0x13. Also 0x37 until the
//   configured delay after a session change has passed.
// - The session time-out (S3server): without any request for the time-out,
//   a non-default session falls back to the default one and locks.
// Replies in the programming session are padded with 0x00, else 0xAA.
//
// Scripted faults, per service: an NRC answered instead of the reply, the
// reply lost, or a response-pending (0x78) first and the reply after a
// delay.
//
// All methods are thread-safe; the controller calls handle() and tick() on
// its own thread.

#include "UdsServer.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace bench {

constexpr uint8_t kSidDiagnosticSessionControl = 0x10;
constexpr uint8_t kSidSecurityAccess = 0x27;
constexpr uint8_t kSidTesterPresent = 0x3E;
constexpr uint16_t kDidActiveDiagnosticSession = 0xF186;

enum class UdsSession : uint8_t { Default = 0x01, Programming = 0x02, Extended = 0x03 };

struct UdsSecurityConfig {
    std::string secret = "TarvikBenchKey16"; // the AES-128 key: exactly 16 bytes
    int maxAttempts = 3; // wrong keys until the lock-out
    std::chrono::milliseconds lockoutDelay { 10000 };
    std::chrono::milliseconds sessionTimeout { 5000 }; // S3server
    std::chrono::milliseconds delayAfterSessionChange { 0 }; // seed requests answer 0x37 until then
    std::map<uint8_t, uint8_t> injectedNrc; // service -> NRC answered instead
    std::set<uint8_t> lostReplies; // services whose replies are lost
    std::map<uint8_t, std::chrono::milliseconds> pending; // service -> 0x78 first, the reply after this
    std::map<uint8_t, std::chrono::milliseconds> delayed; // service -> the reply only after this
    std::set<uint8_t> heldForRetry; // services whose replies wait for the same request again
};

// AES-128-ECB of a 16-byte block under a 16-byte key (OpenSSL EVP, no
// padding); nothing when the sizes are wrong or the computation fails.
std::optional<Bytes> aes128EcbBlock(const std::string& key, const Bytes& block);

class UdsDiagnosticServices {
public:
    using Clock = std::chrono::steady_clock;
    using Reply = std::function<void(const Bytes& payload)>;

    // Registers the services on `server`.
    UdsDiagnosticServices(UdsSecurityConfig config, UdsServer& server);

    // One request: applies the scripted faults and the session timer around
    // `server`. `reply` sends a payload now; `later` keeps one for tick().
    void handle(
        const UdsServer& server, const UdsRequest& request, Clock::time_point now, const Reply& reply);
    // Sends the replies that are due and runs the session time-out.
    void tick(Clock::time_point now, const std::function<void(uint8_t peer, const Bytes&)>& send);

    // The padding of the controller's replies in the current session.
    uint8_t padding() const;

    // State, for tests and the bench's own report.
    UdsSession session() const;
    int unlockedLevel() const; // 0: locked
    int failedAttempts() const;
    int seedsIssued() const;
    Bytes lastSeed() const; // the last seed given out
    std::vector<Bytes> issuedSeeds() const; // every seed given out
    int testerPresents() const; // tester-present requests handled
    int sessionTimeouts() const;

    // Changes that take effect with the next request.
    void setSecret(const std::string& secret);
    void setInjectedNrc(uint8_t sid, std::optional<uint8_t> nrc);
    void setReplyLost(uint8_t sid, bool lost);
    void setPending(uint8_t sid, std::optional<std::chrono::milliseconds> delay);
    // The replies of `sid` go out `delay` after the request (no 0x78).
    void setReplyDelay(uint8_t sid, std::optional<std::chrono::milliseconds> delay);
    // Each reply of `sid` goes out when the same request comes again from
    // the same peer, just after the controller took it: one try late, as a
    // slow controller's reply reaches a tool that asks again after its wait.
    // The new request's reply waits in turn. Turned off, the replies still
    // held are dropped.
    void setReplyHeldForRetry(uint8_t sid, bool held);
    // The controller restarted: default session, Security Access locked,
    // replies still due dropped.
    void restart();
    // When the next delayed reply is due.
    std::optional<Clock::time_point> nextDue() const;
    void setSessionTimeout(std::chrono::milliseconds timeout);
    void setLockout(int maxAttempts, std::chrono::milliseconds delay);

private:
    UdsReply sessionControl(const UdsRequest& request);
    UdsReply testerPresent(const UdsRequest& request);
    UdsReply securityAccess(const UdsRequest& request);
    void enterSessionLocked(UdsSession session);

    mutable std::mutex mutex; // guards everything below
    UdsSecurityConfig cfg;
    UdsSession current = UdsSession::Default;
    int unlocked = 0;
    int attempts = 0;
    int seeds = 0;
    int timeouts = 0;
    Bytes seed;
    std::vector<Bytes> issued; // for tests: the seeds given out
    int testerPresentCount = 0;
    int seedLevel = 0; // the level the seed was given for; 0: none
    Clock::time_point lastRequest {};
    Clock::time_point sessionEntered {};
    std::optional<Clock::time_point> lockedUntil;
    Clock::time_point now {}; // of the request being handled
    std::mt19937 random;

    struct Deferred {
        Clock::time_point due;
        uint8_t peer;
        Bytes payload;
    };
    std::vector<Deferred> deferred;
    std::map<std::pair<uint8_t, Bytes>, Bytes> heldForRetry; // (peer, request) -> its reply
};

} // namespace bench
