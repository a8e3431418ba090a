#include "uds/SecurityAccessLogin.h"

#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"
#include "uds/UdsFrames.h"

#include <QCoreApplication>
#include <QMetaObject>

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

StageWatchdog::StageWatchdog(int period, int checks, std::function<void()> timeout, QObject* parent)
    : QObject(parent)
    , m_checks(std::max(1, checks))
    , m_timeout(std::move(timeout))
{
    m_timer.setInterval(std::max(1, period));
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (++m_count < m_checks)
            return;
        stop();
        m_timeout();
    });
}

void StageWatchdog::start()
{
    m_count = 0;
    m_timer.start();
}

void StageWatchdog::stop()
{
    m_timer.stop();
    m_count = 0;
}

// ---------------------------------------------------------------- stages

LoginStage::LoginStage(std::shared_ptr<LoginContext> context, int period, const QString& timeoutText)
    : ctx(std::move(context))
    , watchdog(
          period, ctx->timings.checks, [this, timeoutText] { fail(timeoutText); }, this)
{
}

LoginStage::~LoginStage()
{
    m_exchange.reset();
}

void LoginStage::end()
{
    m_ended = true;
    watchdog.stop();
    m_exchange.reset();
}

void LoginStage::fail(const QString& text)
{
    if (m_ended)
        return;
    end();
    debug_print.error(text);
    emit AnthSignals().SA_Failure(text);
}

void LoginStage::exchange(UdsRequest request, const std::vector<quint8>& targets,
    std::function<void(const UdsResult&)> outcome, bool standing, bool reportRefusals)
{
    UdsLinkPort::Options options;
    options.standing = standing;
    options.deliverOn = this;
    std::unique_ptr<UdsPort> port = std::make_unique<UdsLinkPort>(ctx->link.client(), options);
    auto next = std::make_unique<UdsExchange>(*port, std::move(request), targets, m_sending);
    next->begin(
        [this, outcome = std::move(outcome)](const UdsResult& r) {
            if (!m_ended)
                outcome(r);
        },
        reportRefusals ? [](const UdsResult& r) { LoginContext::reportRefusal(r.sendError); }
                       : std::function<void(const UdsResult&)>(),
        qtLater(this));
    // The one before goes once this one listens, so no reply falls between.
    std::swap(m_exchange, next);
    std::swap(m_port, port);
    next.reset();
    port.reset();
}

void LoginStage::after(std::chrono::milliseconds delay, std::function<void()> action)
{
    QTimer::singleShot(delay, this, [this, action = std::move(action)] {
        if (!m_ended)
            action();
    });
}

// Stage 2 ----------------------------------------------------------------

GenerateDiagnosticSessionControl::GenerateDiagnosticSessionControl(std::shared_ptr<LoginContext> context)
    : LoginStage(std::move(context), LoginTimings::current().sessionControlPeriod,
        QStringLiteral("Diagnostic Session Control: timeout reached. Please try again."))
    , targets(ctx->targets())
{
    emit GlobalSignals().GUI.StopTesterPresent();
    UdsRequest request;
    const quint8 session = quint8(ctx->session);
    request.payload = bytes({ UdsService::DiagnosticSessionControl, session });
    // 50 S and the two timing fields; a 50 reply of another length cannot be read.
    request.matches = [session](const QByteArray& p) { return p.size() == 6 && quint8(p[1]) == session; };
    request.alsoFinal = [](const QByteArray& p) {
        return answersService(p, UdsService::DiagnosticSessionControl) && p.size() != 6;
    };
    exchange(std::move(request), targets, [this](const UdsResult& r) { onSession(r); });
    watchdog.start();
}

void GenerateDiagnosticSessionControl::onSession(const UdsResult& r)
{
    switch (r.kind) {
    case UdsResult::Kind::Positive: {
        emit GlobalSignals().GUI.StartTesterPresent();
        if (ctx->session == 2) {
            const auto reply = UdsReply::decode(r.payload);
            after(std::chrono::milliseconds(reply ? reply->p2ServerMax() : 0), [this] { confirm(); });
        } else {
            confirm();
        }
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

void GenerateDiagnosticSessionControl::confirm()
{
    watchdog.start();
    UdsRequest request;
    request.payload = bytes({ UdsService::ReadDataByIdentifier, 0xF1, 0x86 });
    // Only the reply to the read of 0xF186 counts: a repeated session reply,
    // the discovery read's reply or any other exchange's frame passes by.
    request.matches
        = [](const QByteArray& p) { return p.size() >= 3 && quint8(p[1]) == 0xF1 && quint8(p[2]) == 0x86; };
    request.alsoFinal = [](const QByteArray& p) {
        return answersService(p, UdsService::ReadDataByIdentifier) && p.size() < 3;
    };
    exchange(std::move(request), targets, [this](const UdsResult& r) { onConfirmation(r); });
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
    sendLoop.setInterval(int(ctx->timings.TP_BEFORE_SA_PASS.count()));
    connect(&sendLoop, &QTimer::timeout, this, &SendTPBeforeSA::sendPass);
    sendPass();
    sendLoop.start();
    watchdog.start();
}

void SendTPBeforeSA::end()
{
    sendLoop.stop();
    LoginStage::end();
}

void SendTPBeforeSA::sendPass()
{
    // Each pass is one exchange; a reply that comes after the third pass
    // went out hands over. Send results are not checked.
    exchange(
        testerPresent(), targets, [this](const UdsResult& r) { onReply(r); }, true, false);
    ++m_passes;
}

void SendTPBeforeSA::onReply(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Malformed) {
        fail(QStringLiteral("When converting TP response to UDS message") + r.error);
        return;
    }
    if (r.kind != UdsResult::Kind::Positive || m_passes <= 2)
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
    UdsRequest request;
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
    keyNotBefore = Clock::now() + 2 * ctx->timings.PAUSE_BETWEEN_SA;
    exchange(std::move(request), targetList(target), [this](const UdsResult& r) { onSeed(r); });
    watchdog.start();
}

void GenerateSecurityAccess::end()
{
    const bool wasRunning = !ended();
    LoginStage::end(); // wipes the seed collected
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

void GenerateSecurityAccess::onSeed(const UdsResult& r)
{
    if (r.kind != UdsResult::Kind::Positive) {
        failOn(r);
        return;
    }
    sendKey(r.payload.mid(2));
}

void GenerateSecurityAccess::sendKey(QByteArray seed)
{
    EncryptPassword key(ctx->key.bytes(), seed);
    SecretBytes::wipe(seed);
    if (key.data.isEmpty()) {
        fail(QStringLiteral("Security Access: the key cannot be computed (it must be 16 bytes)"));
        return;
    }
    if (!keyStarted) {
        keyStarted = true;
        watchdog.start();
    }
    const quint8 requestSeed = ctx->requestSeed();
    const quint8 sendKeyId = ctx->sendKey();
    auto request = std::make_shared<UdsRequest>();
    request->payload = bytes({ UdsService::SecurityAccess, sendKeyId }) + key.data.bytes();
    request->secret = true;
    // 67 2L; a repeated seed reply passes by.
    request->matches = [sendKeyId](const QByteArray& p) { return p == keyAccepted(sendKeyId); };
    request->alsoFinal = [requestSeed](const QByteArray& p) {
        return answersService(p, UdsService::SecurityAccess)
            && !(p.size() > 2 && quint8(p[1]) == requestSeed);
    };
    // The first frame goes in turn after the seed request and its flow
    // control; the consecutive frames as the controller's flow control allows.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(keyNotBefore - Clock::now());
    after(std::max(wait, std::chrono::milliseconds(0)), [this, request] {
        exchange(std::move(*request), targetList(target), [this](const UdsResult& r) { onKeyReply(r); });
    });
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
    , watchdog(
          LoginTimings::current().testerPresentPeriod, LoginTimings::current().checks,
          [this] { onTimeout(); }, this)
    , keepAlive(std::make_shared<KeepAlive>())
{
    QByteArray key = user_input_key.toUtf8();
    ctx->key = SecretBytes(std::move(key));
    ctx->level = security_level;
    ctx->session = dsc_session;
    ctx->link = link;
    ctx->timings = LoginTimings::current();
    ctx->owner = this;
    // The session's target is fixed now; discovery replies that come later
    // change only what the next login or tool starts with.
    ctx->target = currentUdsTarget();
    keepAlive->target = ctx->target;
    GlobalVariables().setSessionUdsTarget(
        ctx->target ? std::optional<int>(*ctx->target) : std::optional<int>());

    // The keep-alive's passes send the request; this waits for the first
    // positive reply from the target (from any controller address when none
    // is known). Every reply's source becomes a known target at once, on the
    // receive thread.
    UdsLinkPort::Options options;
    options.standing = true;
    options.deliverOn = this;
    options.addresses = POSSIBLE_CONTROLLER_ADDRESSES();
    options.seen = [](quint8 source) { GlobalVariables().addUdsAddress(source); };
    m_port = std::make_unique<UdsLinkPort>(link.client(), options);
    UdsRequest request = testerPresent();
    request.sentElsewhere = true;
    m_firstContact = std::make_unique<UdsExchange>(
        *m_port, std::move(request), targetOrFallback(ctx->target), m_sending);
    m_firstContact->begin([this](const UdsResult& r) { onReply(r); });
    auto& gui = GlobalSignals().GUI;
    connect(
        &gui, &GUISignalsContainer::StopDIDAuthentication, this, &GenerateTesterPresent::stopTPAndClearLogin);
    connect(&gui, &GUISignalsContainer::StopTesterPresent, this, &GenerateTesterPresent::stopTesterPresent);
    connect(&gui, &GUISignalsContainer::StartTesterPresent, this, &GenerateTesterPresent::startTesterPresent);
    connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this, [this] { stopLoop(); });
    startLoop();
    watchdog.start();
}

GenerateTesterPresent::~GenerateTesterPresent()
{
    m_firstContact.reset();
    stopLoop();
    if (!m_ended)
        GlobalVariables().setSessionUdsTarget(std::nullopt);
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

void GenerateTesterPresent::onReply(const UdsResult& r)
{
    if (firstContact || m_ended)
        return;
    if (r.kind == UdsResult::Kind::Malformed) {
        m_firstContact.reset();
        watchdog.stop();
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
    m_firstContact.reset();
    watchdog.stop();
    handOver(new GenerateDiagnosticSessionControl(ctx));
}

void GenerateTesterPresent::onTimeout()
{
    if (firstContact || m_ended)
        return;
    m_firstContact.reset();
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
    m_firstContact.reset();
    watchdog.stop();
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
