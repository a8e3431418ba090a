#include "uds/SecurityAccessLogin.h"

#include "Log.h"
#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

const DebugPrinting debug_print(true);

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// A positive tester-present reply: a single frame whose payload is 7E and
// the sub-function.
bool isTesterPresentPayload(const QByteArray& payload)
{
    return payload.size() == 2;
}

// A frame that says it is a tester-present reply (02 7E) but is too short
// to be read: the stage fails with the reason.
bool isBrokenTesterPresentReply(const QByteArray& frame)
{
    return frame.size() >= 2 && quint8(frame[0]) == 0x02
        && quint8(frame[1]) == quint8(UdsService::TesterPresent + UdsService::PositiveOffset);
}

// Security Access 67 2L: the key accepted.
QByteArray keyAccepted(quint8 sendKey)
{
    return bytes({ UdsService::SecurityAccess + UdsService::PositiveOffset, sendKey });
}

UdsRequest testerPresent()
{
    UdsRequest r = keepAliveRequest();
    r.matches = isTesterPresentPayload;
    r.malformedEnds = isBrokenTesterPresentReply;
    // Only a positive reply counts; a refusal waits for the next pass's reply.
    r.negativeEnds = false;
    return r;
}

} // namespace

UdsRequest keepAliveRequest()
{
    UdsRequest r;
    r.payload = bytes({ UdsService::TesterPresent, 0x00 });
    return r;
}

void sendKeepAlivePass(const std::vector<quint8>& targets, const UdsLink& link)
{
    static const QByteArray frame = keepAliveRequest().requestFrames().front();
    for (quint8 target : targets) {
        const AdapterResult sent = link.send(target, frame);
        if (!sent.ok())
            LoginContext::reportRefusal(link.text(sent));
    }
}

LoginTimings& LoginTimings::current()
{
    static LoginTimings timings;
    return timings;
}

AuthenticationSignals& AnthSignals()
{
    // Receivers connect with the hub as their context, so it lives on the
    // GUI thread whichever thread asks for it first.
    static AuthenticationSignals* hub = [] {
        auto* h = new AuthenticationSignals;
        if (QCoreApplication* app = QCoreApplication::instance(); app && h->thread() != app->thread())
            h->moveToThread(app->thread());
        return h;
    }();
    return *hub;
}

void LoginContext::reportRefusal(const QString& text)
{
    debug_print.debug(QStringLiteral("Fail to send: ") + text);
    emit AnthSignals().Adpater_Failure(text);
}

LoginOutcome::~LoginOutcome()
{
    if (secret) {
        SecretBytes::wipe(result.payload);
        SecretBytes::wipe(result.frame);
    }
}

namespace {

using Clock = UdsTimer::Clock;

// A job's interrupt ends its exchange at once; this bounds the wait should
// a send hang in the adapter.
constexpr std::chrono::milliseconds kStopWait { 3000 };

std::chrono::microseconds until(Clock::time_point deadline)
{
    return std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
        std::chrono::microseconds(0));
}

// A watchdog of `checks` periods of `period` ms.
Clock::duration watchdogOf(int period, int checks)
{
    return std::chrono::milliseconds(std::max(1, period)) * std::max(1, checks);
}

LoginReply outcomeOf(UdsResult::Kind kind)
{
    auto out = std::make_shared<LoginOutcome>();
    out->result.kind = kind;
    return out;
}

// Queues `work` for `owner` on `runner`, `line->stop()` its interrupt; `done`
// gets its outcome on the GUI thread while `owner` exists.
void postOn(SessionRunner& runner, QObject* owner, const std::shared_ptr<ExchangeLine>& line,
    std::function<LoginReply(ExchangeLine&)> work, std::function<void(const LoginOutcome&)> done)
{
    runner.post<LoginReply>(owner,
        std::function<LoginReply()>([line, work = std::move(work)] { return work(*line); }),
        std::function<void(const LoginReply&)>([done = std::move(done)](const LoginReply& r) { done(*r); }),
        [line] { line->stop(); });
}

// Interrupts `owner`'s running job and waits for it; drops its queued ones.
void endJobs(SessionRunner& runner, const QObject* owner, ExchangeLine& line)
{
    line.stop();
    if (!runner.cancel(owner, kStopWait))
        Log::warning(QStringLiteral("Unclosed thread: ") + runner.name()
            + QStringLiteral(". Alive: True. Daemon: False"));
}

} // namespace

// ---------------------------------------------------------------- stages

LoginStage::LoginStage(std::shared_ptr<LoginContext> context, int period, const QString& timeoutText)
    : ctx(std::move(context))
    , m_period(period)
    , m_timeoutText(timeoutText)
{
}

LoginStage::~LoginStage()
{
    endJobs();
}

void LoginStage::end()
{
    m_ended = true;
    endJobs();
}

void LoginStage::endJobs()
{
    ::endJobs(*ctx->runner, this, *m_line);
}

void LoginStage::fail(const QString& text)
{
    if (m_ended)
        return;
    end();
    debug_print.error(text);
    emit AnthSignals().SA_Failure(text);
}

LoginStage::Clock::duration LoginStage::watchdogLength() const
{
    return watchdogOf(m_period, ctx->timings.checks);
}

LoginStage::Clock::time_point LoginStage::watchdogEnd() const
{
    return Clock::now() + watchdogLength();
}

void LoginStage::post(
    std::function<LoginReply(ExchangeLine&)> work, std::function<void(const LoginOutcome&)> outcome)
{
    postOn(*ctx->runner, this, m_line, std::move(work),
        [this, outcome = std::move(outcome)](const LoginOutcome& o) {
            if (m_ended)
                return;
            switch (o.result.kind) {
            case UdsResult::Kind::Stopped:
                return;
            case UdsResult::Kind::TimeOut:
                fail(m_timeoutText);
                return;
            default:
                outcome(o);
                return;
            }
        });
}

void LoginStage::exchange(Request job, std::function<void(const LoginOutcome&)> outcome)
{
    UdsLinkPort::Options options;
    SessionRunner* runner = ctx->runner;
    QPointer<QObject> guard(this);
    options.refused = [runner, guard](const QString& text) {
        runner->deliver<QString>(guard, text, [](const QString& t) { LoginContext::reportRefusal(t); });
    };
    CANClient* client = &ctx->link.client();
    auto shared = std::make_shared<Request>(std::move(job));
    post(
        [shared, client, options](ExchangeLine& line) {
            Request& job = *shared;
            auto out = std::make_shared<LoginOutcome>();
            out->secret = job.request.secret;
            if (Clock::now() < job.notBefore) {
                if (!line.waitUntil(std::min(job.notBefore, job.deadline)))
                    return outcomeOf(UdsResult::Kind::Stopped);
                if (Clock::now() >= job.deadline)
                    return outcomeOf(UdsResult::Kind::TimeOut);
            }
            const Clock::time_point deadline = job.fresh ? Clock::now() + *job.fresh : job.deadline;
            UdsRequest request = std::move(job.request);
            if (job.key) {
                request.payload += job.key->bytes();
                job.key.reset();
            }
            request.deadline = deadline;
            request.timeout = until(deadline);
            UdsLinkPort port(*client, options);
            out->sentAt = Clock::now();
            UdsExchange exchange(port, std::move(request), job.targets, line.sending());
            out->result = line.run(exchange);
            if (out->result.kind == UdsResult::Kind::NotSent || job.targets.empty()) {
                // Nothing went: the stage waits for its watchdog.
                out->result.kind
                    = line.waitUntil(deadline) ? UdsResult::Kind::TimeOut : UdsResult::Kind::Stopped;
            }
            return out;
        },
        std::move(outcome));
}

// Stage 2 ----------------------------------------------------------------

GenerateDiagnosticSessionControl::GenerateDiagnosticSessionControl(std::shared_ptr<LoginContext> context)
    : LoginStage(std::move(context), LoginTimings::current().sessionControlPeriod,
        QStringLiteral("Diagnostic Session Control: timeout reached. Please try again."))
    , targets(ctx->targets())
{
    emit GlobalSignals().GUI.StopTesterPresent();
    Request job;
    const quint8 session = quint8(ctx->session);
    job.request.payload = bytes({ UdsService::DiagnosticSessionControl, session });
    // 50 S and the two timing fields; a 50 reply of another length cannot be read.
    job.request.matches = [session](const QByteArray& p) { return p.size() == 6 && quint8(p[1]) == session; };
    job.request.alsoFinal = [](const QByteArray& p) {
        return answersService(p, UdsService::DiagnosticSessionControl) && p.size() != 6;
    };
    job.targets = targets;
    deadline = watchdogEnd();
    job.deadline = deadline;
    exchange(std::move(job), [this](const LoginOutcome& o) { onSession(o.result); });
}

void GenerateDiagnosticSessionControl::onSession(const UdsResult& r)
{
    switch (r.kind) {
    case UdsResult::Kind::Positive: {
        emit GlobalSignals().GUI.StartTesterPresent();
        std::chrono::milliseconds pause(0);
        if (ctx->session == 2) {
            const auto reply = UdsReply::decode(r.payload);
            pause = std::chrono::milliseconds(reply ? reply->p2ServerMax() : 0);
        }
        confirm(pause);
        return;
    }
    case UdsResult::Kind::Negative:
        fail(QStringLiteral("Diagnostic Session Control: 0x") + QString::number(r.nrc, 16).toUpper()
            + QStringLiteral(" - ") + responseCodeText(r.nrc));
        return;
    default:
        fail(QStringLiteral("Diagnostic Session Control: Unknown response ") + byteString(r.frame));
        return;
    }
}

void GenerateDiagnosticSessionControl::confirm(std::chrono::milliseconds pause)
{
    Request job;
    job.request.payload = bytes({ UdsService::ReadDataByIdentifier, 0xF1, 0x86 });
    // Only the reply to the read of 0xF186 counts: a repeated session reply,
    // the discovery read's reply or any other exchange's frame passes by.
    job.request.matches
        = [](const QByteArray& p) { return p.size() >= 3 && quint8(p[1]) == 0xF1 && quint8(p[2]) == 0x86; };
    job.request.alsoFinal = [](const QByteArray& p) {
        return answersService(p, UdsService::ReadDataByIdentifier) && p.size() < 3;
    };
    job.targets = targets;
    // The pause counts against the session request's watchdog; the
    // confirmation starts the watchdog afresh.
    job.notBefore = Clock::now() + pause;
    job.deadline = deadline;
    job.fresh = watchdogLength();
    exchange(std::move(job), [this](const LoginOutcome& o) { onConfirmation(o.result); });
}

void GenerateDiagnosticSessionControl::onConfirmation(const UdsResult& r)
{
    QByteArray record;
    bool confirmed = false;
    if (r.kind == UdsResult::Kind::Positive) {
        record = r.payload.mid(3);
        confirmed = record.isEmpty() || record == QByteArray(1, char(ctx->session));
    }
    if (!confirmed) {
        fail(QStringLiteral("Diagnostic Session doesn't match. Expected: ") + QString::number(ctx->session)
            + QStringLiteral(", got: ") + byteString(record));
        return;
    }
    end();
    if (ctx->owner)
        ctx->owner->handOver(new SendTPBeforeSA(ctx));
}

// Stage 3 ----------------------------------------------------------------

SendTPBeforeSA::SendTPBeforeSA(std::shared_ptr<LoginContext> context)
    : LoginStage(std::move(context), LoginTimings::current().tpBeforeSaPeriod,
        QStringLiteral("TP before SA: timeout reached. Please try again."))
    , targets(ctx->targets())
{
    // One job: a pass every TP_BEFORE_SA_PASS from now, each its own
    // exchange whose wait lasts until the next pass; a positive reply (the
    // keep-alive's included) that comes after the third pass went hands
    // over. Send results are not checked.
    CANClient* client = &ctx->link.client();
    const Clock::duration interval = ctx->timings.TP_BEFORE_SA_PASS;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = watchdogEnd();
    post(
        [client, interval, start, deadline, targets = targets](ExchangeLine& line) {
            UdsLinkPort::Options options;
            options.standing = true;
            UdsLinkPort port(*client, options);
            for (int pass = 1;; ++pass) {
                const Clock::time_point passEnd = std::min(start + pass * interval, deadline);
                UdsRequest request = testerPresent();
                request.deadline = passEnd;
                request.timeout = until(passEnd);
                UdsExchange exchange(port, std::move(request), targets, line.sending());
                const UdsResult r = line.run(exchange);
                if (r.kind == UdsResult::Kind::Stopped || r.kind == UdsResult::Kind::Malformed
                    || (r.kind == UdsResult::Kind::Positive && pass > 2)) {
                    auto out = std::make_shared<LoginOutcome>();
                    out->result = r;
                    return out;
                }
                if (!line.waitUntil(passEnd))
                    return outcomeOf(UdsResult::Kind::Stopped);
                if (passEnd >= deadline)
                    return outcomeOf(UdsResult::Kind::TimeOut);
            }
        },
        [this](const LoginOutcome& o) { onReply(o.result); });
}

void SendTPBeforeSA::onReply(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Malformed) {
        fail(QStringLiteral("When converting TP response to UDS message") + r.error);
        return;
    }
    if (r.kind != UdsResult::Kind::Positive)
        return;
    end();
    if (ctx->owner)
        ctx->owner->handOver(new GenerateSecurityAccess(ctx));
}

// Stage 4 ----------------------------------------------------------------

GenerateSecurityAccess::GenerateSecurityAccess(std::shared_ptr<LoginContext> context)
    : LoginStage(std::move(context), LoginTimings::current().securityAccessPeriod,
        QStringLiteral("Security Access: timeout reached. Please try again."))
    , target(ctx->target)
{
    // No tester present between the frames of a key: a single frame that
    // arrives during a segmented request ends its reception (ISO 15765-2).
    // The Security Access requests themselves keep the session alive.
    emit GlobalSignals().GUI.StopTesterPresent();
    const quint8 requestSeed = ctx->requestSeed();
    const quint8 sendKeyId = ctx->sendKey();
    Request job;
    UdsRequest& request = job.request;
    request.payload = bytes({ UdsService::SecurityAccess, requestSeed });
    request.secret = true;
    // 67 2L-1 and the seed, in one frame or several; the tool's flow
    // control goes a pause after the request (and once more at a late
    // first frame).
    request.matches
        = [requestSeed](const QByteArray& p) { return p.size() > 2 && quint8(p[1]) == requestSeed; };
    request.alsoFinal = [sendKeyId](const QByteArray& p) {
        return answersService(p, UdsService::SecurityAccess)
            && p != keyAccepted(sendKeyId); // the key's acceptance, before any key
    };
    request.replyFlowControl = UdsRequest::ReplyFlowControl { IsoTp::flowControlFrame(0, 0),
        ctx->timings.PAUSE_BETWEEN_SA, ctx->timings.PAUSE_BETWEEN_SA, false };
    request.brokenEnds = true;
    job.targets = targetList(target);
    job.deadline = watchdogEnd();
    exchange(std::move(job), [this](const LoginOutcome& o) { onSeed(o); });
}

void GenerateSecurityAccess::end()
{
    const bool wasRunning = !ended();
    LoginStage::end();
    if (wasRunning && ctx->owner && !ctx->owner->loginEnded())
        emit GlobalSignals().GUI.StartTesterPresent();
}

void GenerateSecurityAccess::failOn(const UdsResult& r)
{
    const QString unknown = QStringLiteral("Security Access: Unknown response: ");
    switch (r.kind) {
    case UdsResult::Kind::Negative:
        fail(QStringLiteral("Security Access: 0x") + QString::number(r.nrc, 16) + QStringLiteral("- ")
            + responseCodeText(r.nrc));
        return;
    case UdsResult::Kind::Broken:
        fail(unknown + QStringLiteral("consecutive frame 0x") + QString::number(quint8(r.frame[0]), 16)
            + QStringLiteral(" out of sequence"));
        return;
    case UdsResult::Kind::Overflow:
        fail(QStringLiteral("Security Access: the controller cannot take the key (flow control ")
            + byteString(r.frame) + QStringLiteral(")"));
        return;
    default:
        // A first frame is named by its head: the seed's bytes stay out of the text.
        fail(unknown
            + byteString(IsoTp::frameType(r.frame) == IsoTp::FrameType::First ? r.frame.left(4) : r.frame));
        return;
    }
}

void GenerateSecurityAccess::onSeed(const LoginOutcome& o)
{
    if (o.result.kind != UdsResult::Kind::Positive) {
        failOn(o.result);
        return;
    }
    keyNotBefore = o.sentAt + 2 * ctx->timings.PAUSE_BETWEEN_SA;
    sendKey(o.result.payload.mid(2));
}

void GenerateSecurityAccess::sendKey(QByteArray seed)
{
    EncryptPassword key(ctx->key.bytes(), seed);
    SecretBytes::wipe(seed);
    if (key.data.isEmpty()) {
        fail(QStringLiteral("Security Access: the key cannot be computed (it must be 16 bytes)"));
        return;
    }
    const quint8 requestSeed = ctx->requestSeed();
    const quint8 sendKeyId = ctx->sendKey();
    Request job;
    UdsRequest& request = job.request;
    request.payload = bytes({ UdsService::SecurityAccess, sendKeyId });
    job.key = std::make_shared<SecretBytes>(std::move(key.data));
    request.secret = true;
    // 67 2L; a repeated seed reply passes by.
    request.matches = [sendKeyId](const QByteArray& p) { return p == keyAccepted(sendKeyId); };
    request.alsoFinal = [requestSeed](const QByteArray& p) {
        return answersService(p, UdsService::SecurityAccess)
            && !(p.size() > 2 && quint8(p[1]) == requestSeed);
    };
    // The first frame goes in turn after the seed request and its flow
    // control; the consecutive frames as the controller's flow control
    // allows. The watchdog starts afresh with the key.
    job.targets = targetList(target);
    job.notBefore = keyNotBefore;
    job.deadline = watchdogEnd();
    exchange(std::move(job), [this](const LoginOutcome& o) { onKeyReply(o.result); });
}

void GenerateSecurityAccess::onKeyReply(const UdsResult& r)
{
    if (r.kind != UdsResult::Kind::Positive) {
        failOn(r);
        return;
    }
    succeed();
}

void GenerateSecurityAccess::succeed()
{
    const QString level = QString::number(ctx->level);
    auto& hub = GlobalSignals();
    emit AnthSignals().SA_Success();
    emit hub.StatusBarLogininfo(QStringLiteral("Access Level: ") + level + QStringLiteral(" | "));
    GlobalVariables().setUserSecurityLevel(level);
    if (ctx->session != 2)
        emit hub.GUI.StartUserSession();
    debug_print.info(
        QStringLiteral("User successfully logged in with level ") + QString::number(ctx->requestSeed()));
    end();
    ctx->key.clear();
}

// Stage 1 ----------------------------------------------------------------

GenerateTesterPresent::GenerateTesterPresent(
    const QString& user_input_key, int security_level, int dsc_session, UdsLink link)
    : ctx(std::make_shared<LoginContext>())
    , keepAlive(std::make_shared<KeepAlive>())
{
    QByteArray key = user_input_key.toUtf8();
    ctx->key = SecretBytes(std::move(key));
    ctx->level = security_level;
    ctx->session = dsc_session;
    ctx->link = link;
    ctx->timings = LoginTimings::current();
    ctx->owner = this;
    ctx->runner = &backend().loginRunner();
    // The session's target is fixed now; discovery replies that come later
    // change only what the next login or tool starts with.
    ctx->target = currentUdsTarget();
    keepAlive->target = ctx->target;
    GlobalVariables().setSessionUdsTarget(
        ctx->target ? std::optional<int>(*ctx->target) : std::optional<int>());

    // The keep-alive's passes send the request; the job waits for the first
    // positive reply from the target (from any controller address when none
    // is known) until the stage's watchdog. Every reply's source becomes a
    // known target at once, on the receive thread.
    UdsLinkPort::Options options;
    options.standing = true;
    options.addresses = POSSIBLE_CONTROLLER_ADDRESSES();
    options.seen = [](quint8 source) { GlobalVariables().addUdsAddress(source); };
    // The wait and its port, the wait going first.
    struct FirstContact {
        UdsLinkPort port;
        std::unique_ptr<UdsExchange> wait;
    };
    auto firstContactWait
        = std::make_shared<FirstContact>(FirstContact { UdsLinkPort(link.client(), options), nullptr });
    UdsRequest request = testerPresent();
    request.sentElsewhere = true;
    const auto deadline = Clock::now() + watchdogOf(ctx->timings.testerPresentPeriod, ctx->timings.checks);
    request.deadline = deadline;
    request.timeout = until(deadline);
    firstContactWait->wait = std::make_unique<UdsExchange>(
        firstContactWait->port, std::move(request), targetOrFallback(ctx->target), m_line->sending());
    // Listening before the first pass goes: its reply is not missed.
    firstContactWait->wait->listen();
    auto& gui = GlobalSignals().GUI;
    connect(
        &gui, &GUISignalsContainer::StopDIDAuthentication, this, &GenerateTesterPresent::stopTPAndClearLogin);
    connect(&gui, &GUISignalsContainer::StopTesterPresent, this, &GenerateTesterPresent::stopTesterPresent);
    connect(&gui, &GUISignalsContainer::StartTesterPresent, this, &GenerateTesterPresent::startTesterPresent);
    connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, [this] { stopLoop(); });
    startLoop();
    postOn(
        *ctx->runner, this, m_line,
        [firstContactWait](ExchangeLine& line) {
            const std::vector<UdsResult> all = line.results(*firstContactWait->wait);
            firstContactWait->wait.reset(); // the route goes with the wait
            auto out = std::make_shared<LoginOutcome>();
            // The first positive reply, else a reply too short to read.
            out->result = UdsExchange::summary(all);
            for (const UdsResult& r : all)
                if (r.kind == UdsResult::Kind::Malformed && !out->result.decided())
                    out->result = r;
            return out;
        },
        [this](const LoginOutcome& o) { onOutcome(o.result); });
}

GenerateTesterPresent::~GenerateTesterPresent()
{
    endFirstContact();
    stopLoop();
    if (!m_ended)
        GlobalVariables().setSessionUdsTarget(std::nullopt);
}

void GenerateTesterPresent::endFirstContact()
{
    ::endJobs(*ctx->runner, this, *m_line);
}

bool GenerateTesterPresent::keepAliveRunning() const
{
    std::lock_guard<std::mutex> l(keepAlive->mutex);
    return keepAlive->run;
}

void GenerateTesterPresent::startLoop()
{
    {
        std::lock_guard<std::mutex> l(keepAlive->mutex);
        keepAlive->run = true;
    }
    if (m_keepAliveEntry)
        return;
    auto state = keepAlive;
    const UdsLink link = ctx->link;
    m_keepAliveEntry = backend().periodic().add(QStringLiteral("login keep-alive"),
        std::chrono::duration_cast<PeriodicSender::Duration>(ctx->timings.TEST_PRESENT_SLEEP), [state, link] {
            // Not between the frames of a segmented request: one under way
            // holds the pass back, without holding up the sender's other entries.
            std::unique_lock<std::mutex> segmented(segmentedRequestLock(), std::try_to_lock);
            if (!segmented.owns_lock())
                return false;
            std::vector<quint8> targets;
            {
                std::lock_guard<std::mutex> l(state->mutex);
                if (!state->run)
                    return true;
                targets = targetOrFallback(state->target);
            }
            sendKeepAlivePass(targets, link);
            return true;
        });
}

void GenerateTesterPresent::stopLoop()
{
    {
        std::lock_guard<std::mutex> l(keepAlive->mutex);
        keepAlive->run = false;
    }
    m_keepAliveEntry.reset();
}

void GenerateTesterPresent::stopTesterPresent()
{
    if (m_ended)
        return;
    stopLoop();
}

void GenerateTesterPresent::startTesterPresent()
{
    if (m_ended)
        return;
    startLoop();
}

void GenerateTesterPresent::onOutcome(const UdsResult& r)
{
    switch (r.kind) {
    case UdsResult::Kind::Positive:
    case UdsResult::Kind::Malformed:
        onReply(r);
        return;
    case UdsResult::Kind::Stopped:
        return;
    default:
        onTimeout();
        return;
    }
}

void GenerateTesterPresent::onReply(const UdsResult& r)
{
    if (firstContact || m_ended)
        return;
    if (r.kind == UdsResult::Kind::Malformed) {
        const QString text = QStringLiteral("When converting TP response to UDS message") + r.error;
        debug_print.error(text);
        emit AnthSignals().SA_Failure(text);
        return;
    }
    firstContact = true;
    if (!ctx->target) {
        // No target was known: the first controller to answer is the session's.
        ctx->target = r.target;
        {
            std::lock_guard<std::mutex> l(keepAlive->mutex);
            keepAlive->target = ctx->target;
        }
        GlobalVariables().setSessionUdsTarget(r.target);
    }
    handOver(new GenerateDiagnosticSessionControl(ctx));
}

void GenerateTesterPresent::onTimeout()
{
    if (firstContact || m_ended)
        return;
    stopLoop();
    const QString text = QStringLiteral("Tester Present error: timeout reached. Please try again.");
    debug_print.error(text);
    emit AnthSignals().SA_Failure(text);
}

void GenerateTesterPresent::handOver(LoginStage* next)
{
    if (m_stage) {
        m_stage->end();
        m_stage->deleteLater();
    }
    next->setParent(this);
    m_stage = next;
    if (m_ended)
        next->end();
}

void GenerateTesterPresent::stopTPAndClearLogin()
{
    if (m_ended)
        return;
    m_ended = true;
    endFirstContact();
    if (m_stage) {
        m_stage->end();
        m_stage->deleteLater();
        m_stage = nullptr;
    }
    stopLoop();
    ctx->key.clear();
    GlobalVariables().setSessionUdsTarget(std::nullopt);
    GlobalVariables().setUserSecurityLevel(QString());
    emit GlobalSignals().StatusBarLogininfo(QString());
}

namespace {

QPointer<GenerateTesterPresent>& lastLogin()
{
    static QPointer<GenerateTesterPresent> login;
    return login;
}

} // namespace

GenerateTesterPresent* startSecurityAccessLogin(const QString& key, int level, int session, UdsLink link)
{
    if (GenerateTesterPresent* old = lastLogin()) {
        old->stopTPAndClearLogin();
        old->deleteLater();
    }
    lastLogin() = new GenerateTesterPresent(key, level, session, link);
    return lastLogin();
}

GenerateTesterPresent* currentSecurityAccessLogin()
{
    return lastLogin();
}
