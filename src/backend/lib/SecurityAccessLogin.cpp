#include "SecurityAccessLogin.h"

#include "Backend.h"
#include "CANClient.h"
#include "DebugPrinting.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "UdsFrames.h"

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

const QByteArray& testerPresentRequest()
{
    static const QByteArray frame = fill_bytes(bytes({ 0x02, UdsService::TesterPresent, 0x00 }));
    return frame;
}

const QByteArray& programmingTesterPresentReply()
{
    static const QByteArray frame = bytes({ 0x02, 0x7E, 0x00, 0, 0, 0, 0, 0 });
    return frame;
}

// A positive tester-present reply: a single frame of length 2 whose payload
// decodes to service 0x7E. Sets `error` when it says 0x7E but cannot be read.
bool isTesterPresentReply(const QByteArray& frame, QString* error)
{
    if (frame.isEmpty() || quint8(frame[0]) != 0x02)
        return false;
    if (frame.size() < 2 || quint8(frame[1]) != 0x7E)
        return false;
    QString why;
    const auto payload = IsoTp::singleFramePayload(frame, &why);
    const auto reply = payload ? UdsReply::decode(*payload, &why) : std::nullopt;
    if (!reply) {
        *error = why;
        return false;
    }
    return reply->sid == 0x7E;
}

// A single frame that answers a request of service `sid`: its positive
// reply (sid + 0x40) or a negative reply naming it. Every other frame is
// another exchange's (the discovery read, another tool's reply) and a
// waiting stage lets it pass.
std::optional<QByteArray> ownReplyPayload(const QByteArray& frame, quint8 sid)
{
    const auto payload = IsoTp::singleFramePayload(frame);
    if (!payload || payload->isEmpty())
        return std::nullopt;
    const quint8 first = quint8(payload->at(0));
    if (first == quint8(sid + UdsService::PositiveOffset))
        return payload;
    if (first == UdsService::NegativeResponse && payload->size() >= 2 && quint8(payload->at(1)) == sid)
        return payload;
    return std::nullopt;
}

} // namespace

// Hands a reply from the receive thread to the stage with its identifier on
// the GUI thread; a stage that has gone by then gets nothing.
class StageDelivery {
public:
    static std::map<qint64, std::function<void(const J1939Message&)>>& registry()
    {
        static std::map<qint64, std::function<void(const J1939Message&)>> stages; // GUI thread only
        return stages;
    }
    static UdsReplyRoute::Callback forward(qint64 id)
    {
        return [id](const J1939Message& reply) {
            QMetaObject::invokeMethod(
                &AnthSignals(),
                [id, reply] {
                    auto it = registry().find(id);
                    if (it != registry().end())
                        it->second(reply);
                },
                Qt::QueuedConnection);
        };
    }
};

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

bool LoginContext::send(quint8 target, const QByteArray& frame) const
{
    const AdapterResult sent = link.send(target, frame);
    if (sent.ok())
        return true;
    const QString text = link.text(sent);
    debug_print.debug(QStringLiteral("Fail to send: ") + text);
    emit AnthSignals().Adpater_Failure(text);
    return false;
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
    , m_id(newUdsRouterId())
{
    StageDelivery::registry()[m_id] = [this](const J1939Message& m) {
        if (!m_ended)
            onReply(m);
    };
}

LoginStage::~LoginStage()
{
    StageDelivery::registry().erase(m_id);
}

void LoginStage::end()
{
    m_ended = true;
    watchdog.stop();
    m_route.reset();
}

void LoginStage::fail(const QString& text)
{
    if (m_ended)
        return;
    end();
    debug_print.error(text);
    emit AnthSignals().SA_Failure(text);
}

UdsReplyRoute LoginStage::route(const std::vector<quint8>& addresses, bool standing)
{
    auto& client = ctx->link.client();
    return standing ? UdsReplyRoute::constant(client, addresses, StageDelivery::forward(m_id), m_id)
                    : UdsReplyRoute::regular(client, addresses, StageDelivery::forward(m_id), m_id);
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
    m_route = route(targets, false);
    emit GlobalSignals().GUI.StopTesterPresent();
    const QByteArray request
        = fill_bytes(bytes({ 0x02, UdsService::DiagnosticSessionControl, ctx->session }));
    for (quint8 t : targets)
        ctx->send(t, request);
    watchdog.start();
}

void GenerateDiagnosticSessionControl::onReply(const J1939Message& reply)
{
    const QByteArray frame = reply.data();
    if (confirming) {
        onConfirmation(frame);
        return;
    }
    if (frame == programmingTesterPresentReply())
        return;
    const auto payload = ownReplyPayload(frame, UdsService::DiagnosticSessionControl);
    if (!payload)
        return;
    if (payload->size() == 6) {
        const auto r = UdsReply::decode(*payload);
        if (!r || r->sid != 0x50 || r->subFunction != quint8(ctx->session) || positive)
            return;
        positive = true;
        emit GlobalSignals().GUI.StartTesterPresent();
        if (ctx->session == 2)
            after(std::chrono::milliseconds(r->p2ServerMax()), [this] { confirm(); });
        else
            confirm();
        return;
    }
    if (quint8(payload->at(0)) == UdsService::NegativeResponse && payload->size() >= 3) {
        const quint8 nrc = quint8(payload->at(2));
        // Response pending: the final answer is still to come, within the watchdog.
        if (nrc == NRC_RESPONSE_PENDING)
            return;
        fail(QStringLiteral("Diagnostic Session Control: 0x") + QString::number(nrc, 16).toUpper()
            + QStringLiteral(" - ") + responseCodeText(nrc));
        return;
    }
    fail(QStringLiteral("Diagnostic Session Control: Unknown response ") + byteString(frame));
}

void GenerateDiagnosticSessionControl::confirm()
{
    m_route.reset();
    watchdog.start();
    confirming = true;
    m_route = route(targets, false);
    const QByteArray request = fill_bytes(bytes({ 0x03, UdsService::ReadDataByIdentifier, 0xF1, 0x86 }));
    for (quint8 t : targets)
        ctx->send(t, request);
}

void GenerateDiagnosticSessionControl::onConfirmation(const QByteArray& frame)
{
    static const QByteArray repeatedProgramming = bytes({ 0x06, 0x50, 0x02, 0x00, 0xC8, 0x01, 0xEA, 0x00 });
    if (frame == programmingTesterPresentReply() || frame == repeatedProgramming)
        return;
    // Only the reply to the read of 0xF186 counts: a repeated session reply,
    // the discovery read's reply or any other exchange's frame passes by.
    const auto payload = ownReplyPayload(frame, UdsService::ReadDataByIdentifier);
    if (!payload)
        return;
    QByteArray record;
    bool confirmed = false;
    if (quint8(payload->at(0)) == UdsService::NegativeResponse) {
        // Response pending: the final answer is still to come, within the watchdog.
        if (payload->size() >= 3 && quint8(payload->at(2)) == NRC_RESPONSE_PENDING)
            return;
    } else if (const auto r = UdsReply::decode(*payload)) {
        if (r->did != 0xF186)
            return; // the reply to another identifier's read
        record = r->data;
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
    m_route = route(targets, true);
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
    for (quint8 t : targets)
        ctx->link.send(t, testerPresentRequest()); // results not checked
    ++m_passes;
}

void SendTPBeforeSA::onReply(const J1939Message& reply)
{
    QString error;
    const bool positive = isTesterPresentReply(reply.data(), &error);
    if (!error.isEmpty()) {
        fail(QStringLiteral("When converting TP response to UDS message") + error);
        return;
    }
    if (!positive || m_passes <= 2
        || std::find(targets.begin(), targets.end(), reply.source()) == targets.end())
        return;
    end();
    if (ctx->owner)
        ctx->owner->handOver(new GenerateSecurityAccess(ctx));
}

// Stage 4 ----------------------------------------------------------------

GenerateSecurityAccess::GenerateSecurityAccess(std::shared_ptr<LoginContext> context)
    : LoginStage(std::move(context), LoginTimings::current().securityAccessPeriod,
        QStringLiteral("Security Access: timeout reached. Please try again."))
    , targets(ctx->targets())
{
    m_route = route(targets, false);
    // No tester present between the frames of a key: a single frame that
    // arrives during a segmented request ends its reception (ISO 15765-2).
    // The Security Access requests themselves keep the session alive.
    emit GlobalSignals().GUI.StopTesterPresent();
    const QByteArray seedRequest
        = fill_bytes(bytes({ 0x02, UdsService::SecurityAccess, ctx->requestSeed() }));
    const QByteArray flowControl = IsoTp::flowControlFrame(0, 0);
    for (quint8 t : targets) {
        state[t] = std::make_unique<Target>();
        queue([this, t, seedRequest] { ctx->send(t, seedRequest); });
        queue([this, t, flowControl] {
            if (state[t]->flowControl.onFixedTime())
                ctx->send(t, flowControl);
        });
    }
    watchdog.start();
}

void GenerateSecurityAccess::end()
{
    const bool wasRunning = !ended();
    pending.clear();
    state.clear(); // wipes the seeds collected
    LoginStage::end();
    if (wasRunning && ctx->owner && !ctx->owner->loginEnded())
        emit GlobalSignals().GUI.StartTesterPresent();
}

void GenerateSecurityAccess::queue(std::function<void()> action)
{
    pending.push_back(std::move(action));
    if (!queueRunning)
        runQueue();
}

void GenerateSecurityAccess::runQueue()
{
    if (ended() || pending.empty()) {
        queueRunning = false;
        return;
    }
    queueRunning = true;
    auto action = std::move(pending.front());
    pending.erase(pending.begin());
    action();
    after(ctx->timings.PAUSE_BETWEEN_SA, [this] { runQueue(); });
}

void GenerateSecurityAccess::onReply(const J1939Message& reply)
{
    const QByteArray frame = reply.data();
    auto it = state.find(reply.source());
    if (frame.isEmpty() || it == state.end())
        return;
    Target& target = *it->second;
    const quint8 source = reply.source();
    const QString unknown = QStringLiteral("Security Access: Unknown response: ");
    switch (IsoTp::frameType(frame)) {
    case IsoTp::FrameType::FlowControl: {
        // The controller's flow control for the key; any other is ignored.
        const auto fc = IsoTp::parseFlowControl(frame);
        if (!fc || !target.key || !target.key->takeFlowControl(*fc, Clock::now()))
            return;
        if (target.key->aborted()) {
            fail(QStringLiteral("Security Access: the controller cannot take the key (flow control ")
                + byteString(frame) + QStringLiteral(")"));
            return;
        }
        pumpKey(source);
        return;
    }
    case IsoTp::FrameType::First: {
        // Only the seed's reply; another service's segmented reply passes by.
        if (frame.size() < 3
            || quint8(frame[2]) != quint8(UdsService::SecurityAccess + UdsService::PositiveOffset)
            || target.keySent)
            return;
        if (target.seed.onFrame(frame) != IsoTp::Reassembler::Result::Started
            || target.seed.payload().left(2) != bytes({ 0x67, ctx->requestSeed() })) {
            target.seed.clear();
            fail(unknown + byteString(frame.left(4)));
            return;
        }
        switch (target.flowControl.onFirstFrame()) {
        case IsoTp::BlindFlowControl::Action::SendNow:
            ctx->send(source, IsoTp::flowControlFrame(0, 0));
            break;
        case IsoTp::BlindFlowControl::Action::CheckLater:
            after(ctx->timings.PAUSE_BETWEEN_SA, [this, source] {
                auto s = state.find(source);
                if (s != state.end() && s->second->flowControl.onCheck())
                    ctx->send(source, IsoTp::flowControlFrame(0, 0));
            });
            break;
        case IsoTp::BlindFlowControl::Action::Nothing:
            break;
        }
        return;
    }
    case IsoTp::FrameType::Consecutive: {
        if (!target.seed.inProgress())
            return; // no seed being received: another exchange's frame
        target.flowControl.onConsecutive();
        const auto result = target.seed.onFrame(frame);
        if (result == IsoTp::Reassembler::Result::SequenceError) {
            fail(unknown + QStringLiteral("consecutive frame 0x") + QString::number(quint8(frame[0]), 16)
                + QStringLiteral(" out of sequence"));
            return;
        }
        if (result == IsoTp::Reassembler::Result::Complete) {
            QByteArray seed = target.seed.payload().mid(2);
            target.seed.clear();
            sendKey(source, std::move(seed));
        }
        return;
    }
    case IsoTp::FrameType::Single:
        break;
    case IsoTp::FrameType::Invalid:
        return;
    }
    const auto payload = ownReplyPayload(frame, UdsService::SecurityAccess);
    if (!payload)
        return; // tester present, the discovery read, another tool's reply
    const quint8 sid = quint8(payload->at(0));
    if (sid == UdsService::NegativeResponse) {
        if (payload->size() < 3) {
            fail(unknown + byteString(frame));
            return;
        }
        const quint8 nrc = quint8(payload->at(2));
        if (nrc == NRC_RESPONSE_PENDING)
            return;
        fail(QStringLiteral("Security Access: 0x") + QString::number(nrc, 16) + QStringLiteral("- ")
            + responseCodeText(nrc));
        return;
    }
    if (*payload == bytes({ 0x67, ctx->sendKey() })) {
        if (!target.keySent)
            return;
        target.accepted = true;
        for (const auto& [address, t] : state)
            if (t->keySent && !t->accepted)
                return;
        succeed();
        return;
    }
    if (payload->size() > 2 && quint8(payload->at(1)) == ctx->requestSeed()) {
        if (target.keySent)
            return; // a repeated seed reply
        // A short seed in one frame.
        QByteArray seed = payload->mid(2);
        sendKey(source, std::move(seed));
        return;
    }
    fail(unknown + byteString(frame));
}

void GenerateSecurityAccess::sendKey(quint8 target, QByteArray seed)
{
    Target& t = *state.at(target);
    if (t.keySent) {
        SecretBytes::wipe(seed);
        return;
    }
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
    t.keySent = true;
    QByteArray payload = bytes({ UdsService::SecurityAccess, ctx->sendKey() }) + key.data.bytes();
    std::vector<QByteArray> frames = IsoTp::segment(payload);
    SecretBytes::wipe(payload);
    // The first frame goes in turn with the other targets' frames; the
    // consecutive frames as the controller's flow control allows.
    t.key = std::make_unique<IsoTp::ConsecutiveSender>(std::move(frames));
    queue([this, target] {
        auto s = state.find(target);
        if (s == state.end() || !s->second->key)
            return;
        IsoTp::ConsecutiveSender& key = *s->second->key;
        // Waiting for the flow control from before the send on, so that
        // one that comes at once is taken.
        key.firstFrameSent(Clock::now());
        if (ctx->send(target, key.firstFrame()))
            key.frameSent(Clock::now());
    });
}

// Sends the key's consecutive frames that are due and sets a timer for the
// next one; after a block it waits for the controller's next flow control.
void GenerateSecurityAccess::pumpKey(quint8 target)
{
    auto s = state.find(target);
    if (ended() || s == state.end() || !s->second->key)
        return;
    Target& t = *s->second;
    IsoTp::ConsecutiveSender& key = *t.key;
    while (auto frame = key.takeDue(Clock::now())) {
        SecretBytes secret(std::move(*frame));
        ctx->send(target, secret.bytes());
        key.frameSent(Clock::now());
    }
    const auto due = key.nextDue();
    if (!due || t.pumpScheduled)
        return;
    t.pumpScheduled = true;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    QTimer::singleShot(std::max(wait, std::chrono::milliseconds(0)), Qt::PreciseTimer, this, [this, target] {
        auto s = state.find(target);
        if (s == state.end())
            return;
        s->second->pumpScheduled = false;
        pumpKey(target);
    });
}

void GenerateSecurityAccess::succeed()
{
    m_route.reset();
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
    , m_id(newUdsRouterId())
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

    StageDelivery::registry()[m_id] = [this](const J1939Message& m) { onReply(m); };
    // Every reply's source becomes a known target at once, on the receive thread.
    auto forward = StageDelivery::forward(m_id);
    m_route = UdsReplyRoute::constant(
        link.client(), POSSIBLE_CONTROLLER_ADDRESSES(),
        [forward](const J1939Message& m) {
            GlobalVariables().addUdsAddress(m.source());
            forward(m);
        },
        m_id);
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
    StageDelivery::registry().erase(m_id);
    stopLoop();
    if (!m_ended)
        GlobalVariables().setSessionUdsTarget(std::nullopt);
}

bool GenerateTesterPresent::keepAliveRunning() const
{
    std::lock_guard<std::mutex> l(keepAlive->mutex);
    return keepAlive->run;
}

namespace {

// One keep-alive pass: tester present to each target.
void sendKeepAlivePass(const std::vector<quint8>& targets, const UdsLink& link)
{
    for (quint8 target : targets) {
        const AdapterResult sent = link.send(target, testerPresentRequest());
        if (!sent.ok()) {
            const QString text = link.text(sent);
            debug_print.debug(QStringLiteral("Fail to send: ") + text);
            emit AnthSignals().Adpater_Failure(text);
        }
    }
}

} // namespace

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

void GenerateTesterPresent::onReply(const J1939Message& reply)
{
    if (firstContact || m_ended)
        return;
    if (ctx->target && reply.source() != *ctx->target)
        return; // another controller's reply
    QString error;
    const bool positive = isTesterPresentReply(reply.data(), &error);
    if (!error.isEmpty()) {
        m_route.reset();
        watchdog.stop();
        const QString text = QStringLiteral("When converting TP response to UDS message") + error;
        debug_print.error(text);
        emit AnthSignals().SA_Failure(text);
        return;
    }
    if (!positive)
        return;
    firstContact = true;
    if (!ctx->target) {
        // No target was known: the first controller to answer is the session's.
        ctx->target = reply.source();
        {
            std::lock_guard<std::mutex> l(keepAlive->mutex);
            keepAlive->target = ctx->target;
        }
        GlobalVariables().setSessionUdsTarget(reply.source());
    }
    m_route.reset();
    watchdog.stop();
    handOver(new GenerateDiagnosticSessionControl(ctx));
}

void GenerateTesterPresent::onTimeout()
{
    if (firstContact || m_ended)
        return;
    m_route.reset();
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
    m_route.reset();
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
