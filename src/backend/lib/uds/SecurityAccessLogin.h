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
// Threads: the stage objects live on the GUI thread and take every
// decision there, once. Each request and its wait run as a job on the
// login's session runner (Backend::loginRunner) in the blocking form of
// UdsExchange: the stage's watchdog (three of its periods) is the wait's
// deadline, so a silent controller ends in the stage's time-out text. The
// outcome reaches the stage on the GUI thread as a typed value, queued,
// only while the stage exists and runs; a refused frame is reported there
// too (Adpater_Failure with the adapter's text), and a failure emits
// SA_Failure with its text. The pauses within a stage (P2server_max, the
// Security Access spacing, the passes before Security Access) run in the
// jobs as well, bounded by the same deadline.
//
// StopDIDAuthentication ends the login (keep-alive stopped, level cleared,
// StatusBarLogininfo("") emitted, typed key wiped): the running job is
// interrupted at once and waited for, the queued ones dropped, so nothing
// of the login is sent after it. StopTesterPresent pauses the keep-alive and
// StartTesterPresent resumes it. The keep-alive is one entry of the
// program's periodic sender, whose one thread sends every pass, so two
// passes never overlap.

#include "core/PeriodicSender.h"
#include "uds/ExchangeLine.h"
#include "uds/SecurityAccessKey.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"
#include "uds/UdsTimers.h"

#include <QObject>
#include <QPointer>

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
class SessionRunner;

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
    // Where the stages' jobs run (Backend::loginRunner).
    SessionRunner* runner = nullptr;

    quint8 requestSeed() const { return quint8(2 * level - 1); }
    quint8 sendKey() const { return quint8(2 * level); }
    // A refused frame: reported (Adpater_Failure) and logged.
    static void reportRefusal(const QString& text);
    // The target as a list of one (empty before it is fixed).
    std::vector<quint8> targets() const { return targetList(target); }
};

// A job's outcome on its way to the GUI thread: one copy, shared, so that a
// seed in it is wiped when the last holder lets go.
struct LoginOutcome {
    UdsResult result;
    UdsTimer::Clock::time_point sentAt {}; // when the request went
    bool secret = false;
    LoginOutcome() = default;
    LoginOutcome(const LoginOutcome&) = delete;
    LoginOutcome& operator=(const LoginOutcome&) = delete;
    ~LoginOutcome();
};
using LoginReply = std::shared_ptr<LoginOutcome>;

// The keep-alive's request, tester present 3E 00 (its frames go out from
// the keep-alive's passes; stage 1 waits for its replies).
UdsRequest keepAliveRequest();
// One keep-alive pass: the request to each target; every refused frame is
// reported (Adpater_Failure).
void sendKeepAlivePass(const std::vector<quint8>& targets, const UdsLink& link);

// One stage of the login after the first.
class LoginStage : public QObject {
    Q_OBJECT

public:
    using Clock = UdsTimer::Clock;

    // The watchdog: `timeoutText` after `checks` periods of `period` ms.
    LoginStage(std::shared_ptr<LoginContext> ctx, int period, const QString& timeoutText);
    ~LoginStage() override;

    // Ends the stage without a report: its running job is interrupted and
    // waited for, its queued ones dropped.
    virtual void end();
    bool ended() const { return m_ended; }

protected:
    // One request of the stage as a job on the login's runner.
    struct Request {
        UdsRequest request; // timeout and deadline come from below
        // Key bytes appended to the payload on the runner's thread; wiped
        // when the job lets go of them.
        std::shared_ptr<SecretBytes> key;
        std::vector<quint8> targets;
        Clock::time_point notBefore {}; // the request goes no sooner
        Clock::time_point deadline {}; // the stage's watchdog
        // The watchdog starts afresh when the request goes, for this long.
        std::optional<Clock::duration> fresh;
    };

    // Reports `text` (SA_Failure, logged at ERROR) and ends the stage.
    void fail(const QString& text);
    // The end of the stage's watchdog started now.
    Clock::time_point watchdogEnd() const;
    Clock::duration watchdogLength() const;
    // Runs `request` as a job; its outcome reaches `outcome` on the GUI
    // thread while the stage runs (a time-out fails the stage with its
    // text), and so does each refused frame (Adpater_Failure). A job that
    // sent nothing waits for its deadline.
    void exchange(Request request, std::function<void(const LoginOutcome&)> outcome);
    // Runs `work` as a job on the stage's line, with the same delivery.
    void post(
        std::function<LoginReply(ExchangeLine&)> work, std::function<void(const LoginOutcome&)> outcome);

    std::shared_ptr<LoginContext> ctx;

private:
    void endJobs();

    const int m_period;
    const QString m_timeoutText;
    const std::shared_ptr<ExchangeLine> m_line = std::make_shared<ExchangeLine>();
    bool m_ended = false;
};

class GenerateDiagnosticSessionControl : public LoginStage {
    Q_OBJECT

public:
    explicit GenerateDiagnosticSessionControl(std::shared_ptr<LoginContext> ctx);

private:
    void onSession(const UdsResult& r);
    // The read of 0xF186, `pause` after the session reply.
    void confirm(std::chrono::milliseconds pause);
    void onConfirmation(const UdsResult& r);

    Clock::time_point deadline; // the session request's watchdog

    std::vector<quint8> targets;
};

class SendTPBeforeSA : public LoginStage {
    Q_OBJECT

public:
    explicit SendTPBeforeSA(std::shared_ptr<LoginContext> ctx);

private:
    void onReply(const UdsResult& r);

    std::vector<quint8> targets;
};

class GenerateSecurityAccess : public LoginStage {
    Q_OBJECT

public:
    explicit GenerateSecurityAccess(std::shared_ptr<LoginContext> ctx);
    void end() override;

private:
    void onSeed(const LoginOutcome& o);
    void sendKey(QByteArray seed);
    void onKeyReply(const UdsResult& r);
    // The failure text of an outcome that is no seed or key acceptance.
    void failOn(const UdsResult& r);
    void succeed();

    std::optional<quint8> target; // the session's target
    // The key's first frame goes no sooner than two Security Access pauses
    // after the seed request (after the request and after its flow control).
    Clock::time_point keyNotBefore;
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
    void onOutcome(const UdsResult& r);
    void onReply(const UdsResult& r);
    void onTimeout();
    // Ends the wait for the first contact: its job interrupted and waited for.
    void endFirstContact();
    // The keep-alive's entry (GUI thread): added with its first pass at once,
    // removed once a pass under way has finished.
    void startLoop();
    void stopLoop();

    std::shared_ptr<LoginContext> ctx;
    // Stage 1's wait for the first positive reply to the keep-alive: it
    // listens before the first pass goes, and waits as a job.
    const std::shared_ptr<ExchangeLine> m_line = std::make_shared<ExchangeLine>();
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
