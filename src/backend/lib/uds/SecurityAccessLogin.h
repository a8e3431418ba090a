#pragma once

// The Security Access login: four stages in a fixed order, then a
// tester-present keep-alive until the login ends.
//
//   1 GenerateTesterPresent: the keep-alive (every TEST_PRESENT_SLEEP to the
//     session's target, or to the nine controller addresses when none was
//     known at the start) finds the controller; every reply's source becomes
//     a known target, and with none known the first to answer becomes the
//     session's target. The target is fixed for the whole login: the later
//     stages and the keep-alive address it alone, and it is the shared
//     state's `sessionUdsTarget` until the login ends.
//   2 GenerateDiagnosticSessionControl: the session (0x03 extended, 0x02
//     programming), then a read of 0xF186 that confirms it.
//   3 SendTPBeforeSA: three passes of tester present, so that the
//     controller's delay before a seed request has passed.
//   4 GenerateSecurityAccess: requestSeed (2L-1) and sendKey (2L) with the
//     key computed from each target's own seed (SecurityAccessKey.h); the
//     key's consecutive frames go as that controller's flow control allows
//     (block size, STmin).
//
// Every waiting stage takes only the replies to its own request (positive,
// or negative naming its service) from its own targets; other frames, such
// as the discovery read's reply, pass by.
//
// Each stage has a watchdog (time-out after three of its periods) and runs
// its requests as UdsExchanges in their non-blocking form; a failure emits
// SA_Failure with its text, a frame the adapter refuses Adpater_Failure with
// the adapter's text. The stages live on the GUI thread; the exchanges' routes
// hand each reply over to it (a queued call), so nothing waits on the
// receive thread and every decision is taken on the GUI thread, once.
//
// StopDIDAuthentication ends the login (keep-alive stopped, level cleared,
// StatusBarLogininfo("") emitted, typed key wiped); StopTesterPresent pauses
// the keep-alive and StartTesterPresent resumes it. The keep-alive is one
// entry of the program's periodic sender, whose one thread sends every
// pass, so two passes never overlap.

#include "core/PeriodicSender.h"
#include "uds/SecurityAccessKey.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"
#include "uds/UdsTimers.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The login's timings; tests shorten them before a login starts.
struct LoginTimings {
    std::chrono::milliseconds TEST_PRESENT_SLEEP = UdsTimers::Login::TEST_PRESENT_SLEEP;
    std::chrono::milliseconds PAUSE_BETWEEN_SA = UdsTimers::Login::PAUSE_BETWEEN_SA;
    std::chrono::milliseconds TP_BEFORE_SA_PASS = UdsTimers::Login::TP_BEFORE_SA_PASS;
    // Watchdog periods (ms); each stage times out after `checks` of them.
    int testerPresentPeriod = int(UdsTimers::Login::TESTER_PRESENT_PERIOD.count());
    int sessionControlPeriod = int(UdsTimers::Login::SESSION_CONTROL_PERIOD.count());
    int tpBeforeSaPeriod = int(UdsTimers::Login::TP_BEFORE_SA_PERIOD.count());
    int securityAccessPeriod = int(UdsTimers::Login::SECURITY_ACCESS_PERIOD.count());
    int checks = UdsTimers::Login::WATCHDOG_CHECKS;

    // The timings the next login uses (GUI thread).
    static LoginTimings& current();
};

// The login's outcome signals; one object for the run (`AnthSignals()`).
class AuthenticationSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void SA_Success();
    void SA_Failure(const QString& text);
    void Adpater_Failure(const QString& text);
};
AuthenticationSignals& AnthSignals();

class GenerateTesterPresent;

// What the stages of one login share.
struct LoginContext {
    SecretBytes key; // the typed key, UTF-8
    int level = 1;
    int session = 3;
    UdsLink link;
    LoginTimings timings;
    QPointer<GenerateTesterPresent> owner;
    // The session's one target: the one known when the login started, else
    // the first controller that answers the keep-alive.
    std::optional<quint8> target;

    quint8 requestSeed() const { return quint8(2 * level - 1); }
    quint8 sendKey() const { return quint8(2 * level); }
    // A refused frame: reported (Adpater_Failure) and logged.
    static void reportRefusal(const QString& text);
    // The target as a list of one (empty before it is fixed).
    std::vector<quint8> targets() const { return targetList(target); }
};

// A stage's watchdog: a repeating timer that reports a time-out on its
// `checks`-th tick unless stopped first.
class StageWatchdog : public QObject {
    Q_OBJECT

public:
    StageWatchdog(int period, int checks, std::function<void()> timeout, QObject* parent);
    void start(); // afresh
    void stop();
    bool isActive() const { return m_timer.isActive(); }

private:
    QTimer m_timer;
    int m_checks;
    int m_count = 0;
    std::function<void()> m_timeout;
};

// One stage of the login after the first. Replies reach onReply on the GUI
// thread while the stage runs.
// The keep-alive's request, tester present 3E 00 (its frames go out from
// the keep-alive's passes; stage 1 waits for its replies).
UdsRequest keepAliveRequest();
// One keep-alive pass: the request to each target; every refused frame is
// reported (Adpater_Failure).
void sendKeepAlivePass(const std::vector<quint8>& targets, const UdsLink& link);

class LoginStage : public QObject {
    Q_OBJECT

public:
    // The watchdog reports `timeoutText` after `checks` periods.
    LoginStage(std::shared_ptr<LoginContext> ctx, int period, const QString& timeoutText);
    ~LoginStage() override;

    // Ends the stage without a report: watchdog, exchange and timers stop.
    virtual void end();
    bool ended() const { return m_ended; }

protected:
    // Reports `text` (SA_Failure, logged at ERROR) and ends the stage.
    void fail(const QString& text);
    // Runs `request` to `targets` in place of the stage's exchange before;
    // its outcome reaches `outcome` on the GUI thread while the stage runs.
    // Refused frames are reported unless `reportRefusals` is false.
    // `standing`: its route also sees the application tester-present reply.
    void exchange(UdsRequest request, const std::vector<quint8>& targets,
        std::function<void(const UdsResult&)> outcome, bool standing = false, bool reportRefusals = true);
    // Runs `action` after `delay` on the GUI thread, unless the stage ended.
    void after(std::chrono::milliseconds delay, std::function<void()> action);

    std::shared_ptr<LoginContext> ctx;
    StageWatchdog watchdog;

private:
    std::atomic<bool> m_sending { true };
    std::unique_ptr<UdsPort> m_port;
    std::unique_ptr<UdsExchange> m_exchange;
    bool m_ended = false;
};

class GenerateDiagnosticSessionControl : public LoginStage {
    Q_OBJECT

public:
    explicit GenerateDiagnosticSessionControl(std::shared_ptr<LoginContext> ctx);

private:
    void onSession(const UdsResult& r);
    void confirm();
    void onConfirmation(const UdsResult& r);

    std::vector<quint8> targets;
};

class SendTPBeforeSA : public LoginStage {
    Q_OBJECT

public:
    explicit SendTPBeforeSA(std::shared_ptr<LoginContext> ctx);
    void end() override;
    int passes() const { return m_passes; }

private:
    void sendPass();
    void onReply(const UdsResult& r);

    std::vector<quint8> targets;
    QTimer sendLoop;
    int m_passes = 0;
};

class GenerateSecurityAccess : public LoginStage {
    Q_OBJECT

public:
    explicit GenerateSecurityAccess(std::shared_ptr<LoginContext> ctx);
    void end() override;

private:
    using Clock = std::chrono::steady_clock;
    void onSeed(const UdsResult& r);
    void sendKey(QByteArray seed);
    void onKeyReply(const UdsResult& r);
    // The failure text of an outcome that is no seed or key acceptance.
    void failOn(const UdsResult& r);
    void succeed();

    std::optional<quint8> target; // the session's target
    // The key's first frame goes no sooner than two Security Access pauses
    // after the seed request (after the request and after its flow control).
    Clock::time_point keyNotBefore;
    bool keyStarted = false;
};

class GenerateTesterPresent : public QObject {
    Q_OBJECT

public:
    // Starts a login: the keep-alive and its first-contact stage.
    GenerateTesterPresent(
        const QString& user_input_key, int security_level, int dsc_session, UdsLink link = UdsLink());
    ~GenerateTesterPresent() override;

    // StopDIDAuthentication: the login ends.
    void stopTPAndClearLogin();
    // StopTesterPresent and StartTesterPresent.
    void stopTesterPresent();
    void startTesterPresent();

    // The stage that runs after the first (null before and after).
    LoginStage* currentStage() const { return m_stage.data(); }
    bool keepAliveRunning() const;
    bool loginEnded() const { return m_ended; }

    // The next stage takes over (GUI thread).
    void handOver(LoginStage* next);

private:
    void onReply(const UdsResult& r);
    void onTimeout();
    // The keep-alive's entry (GUI thread): added with its first pass at once,
    // removed once a pass under way has finished.
    void startLoop();
    void stopLoop();

    std::shared_ptr<LoginContext> ctx;
    StageWatchdog watchdog;
    // Stage 1's wait for the first positive reply to the keep-alive.
    std::atomic<bool> m_sending { true };
    std::unique_ptr<UdsPort> m_port;
    std::unique_ptr<UdsExchange> m_firstContact;
    bool firstContact = false;
    bool m_ended = false;
    QPointer<LoginStage> m_stage;

    struct KeepAlive {
        std::mutex mutex;
        bool run = true;
        std::optional<quint8> target; // none: the nine controller addresses
    };
    std::shared_ptr<KeepAlive> keepAlive;
    PeriodicSender::Entry m_keepAliveEntry;
};

// Starts a login on the main client with the current timings: ends any
// login before (StopDIDAuthentication has usually done so) and returns the
// new one, which lives until the next login replaces it.
GenerateTesterPresent* startSecurityAccessLogin(
    const QString& key, int level, int session, UdsLink link = UdsLink());
// The login started last, if it still exists.
GenerateTesterPresent* currentSecurityAccessLogin();
