#include "uds/FlashingSequence.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "bus/CANClient.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "uds/UdsLink.h"

#include <QDate>
#include <QPointer>

#include <deque>

namespace {

const DebugPrinting debug_print(true);

constexpr quint8 PROGRAMMING_DATE_DID_HI = 0xF1;
constexpr quint8 PROGRAMMING_DATE_DID_LO = 0x99;
constexpr quint16 ERASE_MEMORY_ROUTINE = 0xFF00;
constexpr quint16 CHECK_MEMORY_ROUTINE = 0x0202;

const QByteArray TESTER_PRESENT = QByteArray::fromHex("023E005555555555");

bool containsError(const QString& text)
{
    return text.contains(QLatin1String("error"), Qt::CaseInsensitive);
}

bool isTesterPresentReply(const QByteArray& payload)
{
    return payload.size() == 2 && quint8(payload.at(0)) == 0x7E && payload.at(1) == 0;
}

// Every reply but the controller's Tester Present reply ends the step: the
// request's own as decided, any other as Other, a broken frame as Malformed.
void endOnEveryReply(UdsRequest& request)
{
    request.alsoFinal = [](const QByteArray& payload) { return !isTesterPresentReply(payload); };
    request.malformedEnds = [](const QByteArray&) { return true; };
}

// The exchanges' clock: the sequence's (FlashingTimings::clock).
class SequenceClock : public UdsTimer {
public:
    explicit SequenceClock(std::function<std::chrono::microseconds()> clock)
        : m_clock(std::move(clock))
    {
    }
    Clock::time_point now() const override
    {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(m_clock()));
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        const auto left = until - now();
        if (left > Clock::duration::zero())
            wake.wait_for(lock, left, done);
    }

private:
    std::function<std::chrono::microseconds()> m_clock;
};

QString hexUpper(qint64 v)
{
    return QString::number(v, 16).toUpper();
}

} // namespace

FlashingTimings& FlashingTimings::current()
{
    static FlashingTimings timings;
    return timings;
}

FlashingSignalsClass& AllSignal()
{
    static FlashingSignalsClass* hub = new FlashingSignalsClass;
    return *hub;
}

// ---------------------------------------------------------------------------

ProcessTimer::ProcessTimer(const FlashingTimings& timings, QObject* parent)
    : QObject(parent)
    , m_timeout(timings.TIMEOUT)
{
    m_timer.setInterval(timings.CHECK_TIMEOUT_FREQ);
    connect(&m_timer, &QTimer::timeout, this, &ProcessTimer::checkIfTimeout);
}

void ProcessTimer::StartTimer()
{
    m_lastActive = MonotonicClock::now();
    m_timer.start();
}

void ProcessTimer::StopTimer()
{
    m_timer.stop();
}

void ProcessTimer::updateActiveTime()
{
    m_lastActive = MonotonicClock::now();
}

void ProcessTimer::updateStage(const QString& stage)
{
    m_stage = stage;
}

void ProcessTimer::updateProcess(const QString& process)
{
    m_process = process;
    debug_print.info(m_stage + QStringLiteral(" -> ") + process);
}

void ProcessTimer::updatePercent(int percent)
{
    if (percent == m_percent)
        return;
    m_percent = percent;
    if (percent % 10 == 0)
        debug_print.info(QStringLiteral("Transfer Data ") + QString::number(percent) + QStringLiteral("%"));
}

void ProcessTimer::checkIfTimeout()
{
    if (MonotonicClock::now() - m_lastActive <= m_timeout)
        return;
    m_timer.stop();
    emit AllSignal().UpdateResultLabel(QStringLiteral("Error - Timeout after ") + QString::number(m_timeout)
        + QStringLiteral(" seconds: ") + m_stage + QStringLiteral(" -> ") + m_process
        + QStringLiteral(" -> Transfer Data: ") + QString::number(m_percent) + QStringLiteral("%"));
    emit AllSignal().HideCloseButton(false);
}

// ---------------------------------------------------------------------------

// The sequence's sending path to its target: every frame of the exchanges
// and the Tester Presents goes through it. A frame the adapter takes counts
// as sent and feeds the watchdog. A frame refused with a full transmit queue
// is held and sent again after TX_QUEUE_SLEEP, for at most txQueueLimit; the
// frames handed over while one is held wait behind it, in order. The
// exchange paces the consecutive frames of a segmented request; a held one
// still keeps, from the consecutive frame that went out before it, the
// separation time of the controller's last flow control (the path reads the
// flow controls on their way to the exchange). Replies reach the exchanges
// queued on the GUI thread.
class FlashingSequence::SendPath : public UdsPort {
public:
    explicit SendPath(FlashingSequence& owner)
        : m_owner(owner)
        , m_listen(owner.m_client, listenOptions(owner))
    {
    }

    AdapterResult send(quint8 target, const QByteArray& frame) override
    {
        if (m_owner.m_cut)
            return AdapterResult::success(); // nothing reaches the bus any more
        if (!m_held.empty() || waitFor(frame) > std::chrono::microseconds(0)) {
            m_held.push_back({ target, frame, false });
            resendLater(waitFor(m_held.front().frame));
            return AdapterResult::success();
        }
        const AdapterResult sent = attempt(target, frame);
        if (sent.ok() || !hold(sent))
            return sent;
        m_held.push_back({ target, frame, true });
        resendLater(m_owner.m_timings.TX_QUEUE_SLEEP);
        return AdapterResult::success();
    }

    QString text(const AdapterResult& result) const override { return m_listen.text(result); }

    std::unique_ptr<Listening> listen(const std::vector<quint8>& targets, Listener listener) override
    {
        return m_listen.listen(
            targets, [this, listener = std::move(listener)](quint8 source, const QByteArray& f) {
                if (const auto fc = IsoTp::parseFlowControl(f);
                    fc && fc->status == IsoTp::FlowStatus::ContinueToSend)
                    m_separation = fc->separation;
                listener(source, f);
            });
    }

    // Frames still held are dropped.
    void clear()
    {
        m_held.clear();
        m_refusedSince.reset();
        ++m_generation;
        m_resendScheduled = false;
    }

private:
    struct Held {
        quint8 target;
        QByteArray frame;
        bool refused; // already tried: it goes as soon as the adapter takes it
    };

    static UdsLinkPort::Options listenOptions(FlashingSequence& owner)
    {
        UdsLinkPort::Options o;
        o.deliverOn = &owner;
        o.registered = [](qint64 router) { emit AllSignal().AddFunctionID(router); };
        return o;
    }

    // How long `frame` must still wait for the separation time.
    std::chrono::microseconds waitFor(const QByteArray& frame) const
    {
        if (!m_lastConsecutiveAt || IsoTp::frameType(frame) != IsoTp::FrameType::Consecutive)
            return std::chrono::microseconds(0);
        return std::max(std::chrono::microseconds(0), *m_lastConsecutiveAt + m_separation - m_owner.now());
    }

    AdapterResult attempt(quint8 target, const QByteArray& frame)
    {
        const AdapterResult sent = UdsLink(m_owner.m_client).send(target, frame);
        if (sent.ok()) {
            m_refusedSince.reset();
            ++m_owner.m_framesSent;
            m_owner.m_timer.updateActiveTime();
            switch (IsoTp::frameType(frame)) {
            case IsoTp::FrameType::First:
                m_lastConsecutiveAt.reset(); // a new request
                break;
            case IsoTp::FrameType::Consecutive:
                m_lastConsecutiveAt = m_owner.now();
                break;
            default:
                break;
            }
        }
        // Every send, taken or not, counts for the rate display.
        emit AllSignal().UpdateMessageRateValue();
        return sent;
    }

    // Whether the refused frame is held to be sent again.
    bool hold(const AdapterResult& sent)
    {
        const double t = MonotonicClock::now();
        const auto limit = std::chrono::duration<double>(m_owner.m_timings.txQueueLimit).count();
        if (sent.kind() == AdapterResult::Kind::TransmitQueueFull
            && (!m_refusedSince || t - *m_refusedSince < limit)) {
            if (!m_refusedSince)
                m_refusedSince = t;
            Log::warning(QStringLiteral("Warning: ") + text(sent) + QStringLiteral(", wait for ")
                + QString::number(std::chrono::duration<double>(m_owner.m_timings.TX_QUEUE_SLEEP).count()));
            return true;
        }
        m_refusedSince.reset();
        return false;
    }

    void resendLater(std::chrono::microseconds delay)
    {
        if (m_resendScheduled)
            return;
        m_resendScheduled = true;
        const quint64 generation = m_generation;
        m_owner.schedule(delay, [this, generation] {
            if (generation != m_generation)
                return;
            m_resendScheduled = false;
            resend();
        });
    }

    void resend()
    {
        while (!m_held.empty() && !m_owner.m_cut) {
            Held& next = m_held.front();
            if (!next.refused) {
                if (const auto wait = waitFor(next.frame); wait > std::chrono::microseconds(0)) {
                    resendLater(wait);
                    return;
                }
            }
            const AdapterResult sent = attempt(next.target, next.frame);
            if (sent.ok()) {
                m_held.pop_front();
                continue;
            }
            if (hold(sent)) {
                next.refused = true;
                resendLater(m_owner.m_timings.TX_QUEUE_SLEEP);
                return;
            }
            m_held.clear();
            m_owner.sendFailed(text(sent));
            return;
        }
    }

    FlashingSequence& m_owner;
    UdsLinkPort m_listen;
    std::deque<Held> m_held;
    // The consecutive frame that went out last in the current request, and
    // the separation time of the controller's last flow control.
    std::optional<std::chrono::microseconds> m_lastConsecutiveAt;
    std::chrono::microseconds m_separation { 0 };
    std::optional<double> m_refusedSince; // monotonic seconds of the first refusal in a row
    bool m_resendScheduled = false;
    quint64 m_generation = 0; // raised by clear(): a pending resend dies
};

// ---------------------------------------------------------------------------

FlashingSequence::FlashingSequence(
    CANClient& client, quint8 target, FlashImage::Image image, FlashingTimings timings, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_target(target)
    , m_image(std::move(image))
    , m_timings(timings)
    , m_timer(timings)
{
    m_sendPath = std::make_unique<SendPath>(*this);
    m_clock = std::make_unique<SequenceClock>([this] { return now(); });
    // The watchdog's text goes through the result line like every other:
    // it stops this sequence too.
    connect(&AllSignal(), &FlashingSignalsClass::UpdateResultLabel, this, [this](const QString& text) {
        if (containsError(text) && running())
            stop();
    });
    // An adapter that fails to receive hears no reply: the flashing ends at
    // once with the adapter's text instead of waiting for the watchdog.
    connect(
        &m_client, &CANClient::ReceiveFailed, this,
        [this](const QString& text) {
            if (running() && !m_cut)
                report(QStringLiteral("Error when receiving replies: ") + text);
        },
        Qt::QueuedConnection);
}

FlashingSequence::~FlashingSequence()
{
    m_cut = true;
    m_exchange.reset();
}

QByteArray FlashingSequence::programmingDate(const QDate& date)
{
    return date.toString(QStringLiteral("ddMMyyyy")).toLatin1();
}

bool FlashingSequence::running() const
{
    return m_step != Step::Ready && m_step != Step::Succeeded && m_step != Step::Failed
        && m_step != Step::Stopped;
}

void FlashingSequence::report(const QString& text)
{
    emit AllSignal().UpdateResultLabel(text);
    // The hub's connection stops a running sequence; one that has not started
    // or has ended only shows the text.
}

void FlashingSequence::process(const QString& text)
{
    m_timer.updateProcess(text);
}

void FlashingSequence::stop()
{
    if (!running())
        return;
    m_step = Step::Stopped;
    ++m_generation;
    m_timer.StopTimer();
    m_exchange.reset();
    m_sendPath->clear();
    emit AllSignal().RemoveAllRouters();
    emit stopped();
}

void FlashingSequence::cutSendingPath()
{
    m_cut = true;
    m_exchange.reset();
    m_sendPath->clear();
}

void FlashingSequence::cutOff(const QString& why)
{
    if (running()) {
        const QString head = QStringLiteral("Flashing of 0x") + hexUpper(m_target)
            + QStringLiteral(" cut off (") + why + QStringLiteral(")");
        if (m_erased) {
            Log::warning(head + QStringLiteral(" at block ") + QString::number(currentBlock())
                + QStringLiteral(" / ") + QString::number(blockCount()) + QStringLiteral(" (")
                + m_timer.process() + QStringLiteral(", ") + QString::number(m_timer.percent())
                + QStringLiteral(" %): the download did not end; the controller may now hold no complete "
                                 "program and must be flashed again."));
        } else {
            Log::warning(
                head + QStringLiteral(" before the first erase: the controller's program is unchanged."));
        }
    }
    cutSendingPath();
    stop();
}

std::chrono::microseconds FlashingSequence::now() const
{
    if (m_timings.clock)
        return m_timings.clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void FlashingSequence::schedule(std::chrono::microseconds delay, std::function<void()> action)
{
    QPointer<FlashingSequence> self(this);
    auto guarded = [self, action = std::move(action)] {
        if (self)
            action();
    };
    if (m_timings.timer) {
        m_timings.timer(this, delay, std::move(guarded));
        return;
    }
    // Whole milliseconds, rounded up: never sooner than asked.
    const int ms = int((delay.count() + 999) / 1000);
    QTimer::singleShot(ms, Qt::PreciseTimer, this, std::move(guarded));
}

void FlashingSequence::after(std::chrono::milliseconds delay, std::function<void()> action)
{
    const quint64 generation = m_generation;
    schedule(delay, [this, generation, action = std::move(action)] {
        if (generation == m_generation && running())
            action();
    });
}

// --- sending ---------------------------------------------------------------

void FlashingSequence::exchange(UdsRequest request, std::function<void(const UdsResult&)> onReply)
{
    m_exchange.reset();
    if (m_cut)
        return;
    if (request.frames.empty() && (request.payload.isEmpty() || request.payload.size() > ISO_TP_MAX_LENGTH)) {
        report(QStringLiteral("Error when sending request: a request of ")
            + QString::number(request.payload.size()) + QStringLiteral(" bytes cannot be framed"));
        return;
    }
    m_exchange = std::make_unique<UdsExchange>(
        *m_sendPath, std::move(request), std::vector<quint8> { m_target }, m_sending, *m_clock);
    const quint64 generation = m_generation;
    const UdsExchange* current = m_exchange.get();
    m_exchange->begin(
        [this, generation, current, onReply = std::move(onReply)](const UdsResult& r) {
            if (generation != m_generation || m_exchange.get() != current || !running() || m_cut)
                return;
            onReply(r);
        },
        [this, generation](const UdsResult& r) {
            if (generation == m_generation && running())
                sendFailed(r.sendError);
        },
        [this](std::chrono::microseconds delay, std::function<void()> work) {
            schedule(delay, std::move(work));
        });
}

void FlashingSequence::sendFailed(const QString& code)
{
    m_sendPath->clear();
    report((m_step == Step::Transfer ? QStringLiteral("Error when sending TransferData request: ")
                                     : QStringLiteral("Error when sending request: "))
        + code);
}

void FlashingSequence::sendTesterPresent()
{
    const AdapterResult sent = m_sendPath->send(m_target, TESTER_PRESENT);
    if (!sent.ok())
        sendFailed(m_sendPath->text(sent));
}

// --- the steps -------------------------------------------------------------

void FlashingSequence::start()
{
    if (m_step != Step::Ready || m_image.blocks.empty())
        return;
    m_step = Step::Date;
    m_timer.StartTimer();
    report(QString());
    debug_print.info(QStringLiteral("Node ID: 0x") + hexUpper(m_target));
    m_timer.updateStage(QStringLiteral("Flashing"));
    // The login's keep-alive stops before the first segmented request: a
    // single frame of it between a first and a consecutive frame would end
    // the controller's reception of the request (ISO 15765-2). From here the
    // sequence sends its own Tester Presents between requests.
    emit GlobalSignals().GUI.StopTesterPresent();
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] { startProgrammingDateDID(); });
}

void FlashingSequence::startProgrammingDateDID()
{
    process(QStringLiteral("Update Flashing Date"));
    m_step = Step::Date;
    UdsRequest request;
    request.payload.append(char(UdsService::WriteDataByIdentifier));
    request.payload.append(char(PROGRAMMING_DATE_DID_HI));
    request.payload.append(char(PROGRAMMING_DATE_DID_LO));
    request.payload.append(programmingDate(QDate::currentDate()));
    request.matches = [](const QByteArray& payload) {
        const UdsOutcome o = classifyReply(payload, UdsService::WriteDataByIdentifier);
        return o.reply && o.reply->did
            && *o.reply->did == quint16((PROGRAMMING_DATE_DID_HI << 8) | PROGRAMMING_DATE_DID_LO);
    };
    endOnEveryReply(request);
    exchange(std::move(request), [this](const UdsResult& r) { onDateReply(r); });
}

void FlashingSequence::onDateReply(const UdsResult& r)
{
    m_exchange.reset();
    switch (r.kind) {
    case UdsResult::Kind::Positive:
        emit AllSignal().DoneProgrammingDate();
        startRoutineControl();
        return;
    case UdsResult::Kind::Negative:
        report(QStringLiteral("Error: negative response for programmingDateDataIdentifier: ")
            + responseCodeText(r.nrc));
        return;
    case UdsResult::Kind::Malformed:
        report(QStringLiteral("Error when send programmingDateDataIdentifier: ") + r.error);
        return;
    default:
        report(QStringLiteral("Error - Programming Date unknown response: ") + byteString(r.frame));
        return;
    }
}

void FlashingSequence::startRoutineControl()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        ++m_block;
        const int n = m_block + 1;
        const int total = blockCount();
        emit blockStarted(n, total, n == 1);
        debug_print.info(QStringLiteral("------ Sending data blocks: ") + QString::number(n)
            + QStringLiteral(" / ") + QString::number(total) + QStringLiteral(" ------"));
        emit AllSignal().UpdateStepperStatus(1);
        process(QStringLiteral("StartRoutine"));
        m_blockNumber = quint8(n);
        emit GlobalSignals().GUI.StopTesterPresent();
        m_step = Step::Erase;
        m_erased = true;
        UdsRequest request;
        request.payload = QByteArray::fromHex("3101FF0001") + QByteArray(1, char(m_blockNumber));
        exchange(routineRequest(std::move(request), ERASE_MEMORY_ROUTINE),
            [this](const UdsResult& r) { onRoutineReply(r); });
    });
}

UdsRequest FlashingSequence::routineRequest(UdsRequest request, quint16 routine)
{
    // 71 01 RID: the started routine's own reply; any other routine reply
    // or negative reply ends the step.
    request.matches = [routine](const QByteArray& payload) {
        const UdsOutcome o = classifyReply(payload, UdsService::RoutineControl);
        return o.reply && o.reply->did && *o.reply->did == routine
            && o.reply->subFunction.value_or(0) == 0x01;
    };
    request.alsoFinal = [](const QByteArray& payload) {
        const quint8 sid = quint8(payload.at(0));
        return sid == UdsService::NegativeResponse
            || sid == UdsService::RoutineControl + UdsService::PositiveOffset;
    };
    request.pending = [this] {
        report(QStringLiteral("Waiting for controller (Max. 4): ") + QString::number(m_waitCount));
        ++m_waitCount;
    };
    return request;
}

void FlashingSequence::onRoutineReply(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Negative) {
        report(QStringLiteral("Error when trying to start routine: ") + responseCodeText(r.nrc));
        return;
    }
    if (r.kind != UdsResult::Kind::Positive) {
        report(QStringLiteral("Error - Routine Control unknown response: ") + byteString(r.frame));
        return;
    }
    m_waitCount = 1;
    m_exchange.reset();
    if (m_step == Step::Erase) {
        report(QString());
        emit AllSignal().DoneRoutineControl();
        startRequestDownload();
    } else {
        emit AllSignal().DoneEndRoutineControl();
        sendNextBlock();
    }
}

void FlashingSequence::startRequestDownload()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        sendTesterPresent();
        if (!running())
            return;
        emit AllSignal().UpdateStepperStatus(2);
        process(QStringLiteral("RequestDownload"));
        const FlashImage::Block& b = m_image.blocks[std::size_t(m_block)];
        m_step = Step::RequestDownload;
        UdsRequest request;
        request.payload = QByteArray::fromHex("340044");
        const quint32 size = quint32(b.data.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            request.payload.append(char(b.address >> shift));
        for (int shift = 24; shift >= 0; shift -= 8)
            request.payload.append(char(size >> shift));
        // 74 LFI M...: the high nibble of the length format gives M's bytes.
        request.matches = [](const QByteArray& payload) {
            const UdsOutcome o = classifyReply(payload, UdsService::RequestDownload);
            const int lengthBytes = o.reply ? (o.reply->subFunction.value_or(0) >> 4) : 0;
            return lengthBytes >= 1 && lengthBytes <= 4 && o.reply->data.size() >= lengthBytes;
        };
        endOnEveryReply(request);
        exchange(std::move(request), [this](const UdsResult& r) { onDownloadReply(r); });
    });
}

void FlashingSequence::onDownloadReply(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Negative) {
        report(QStringLiteral("Error - Request Download negative response: ") + responseCodeText(r.nrc));
        return;
    }
    if (r.kind != UdsResult::Kind::Positive) {
        report(QStringLiteral("Error: Request Download unknown response: ") + byteString(r.frame));
        return;
    }
    const UdsOutcome o = classifyReply(r.payload, UdsService::RequestDownload);
    const int lengthBytes = o.reply->subFunction.value_or(0) >> 4;
    qint64 maxLength = 0;
    for (int i = 0; i < lengthBytes; ++i)
        maxLength = (maxLength << 8) | quint8(o.reply->data.at(i));
    m_exchange.reset();
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this, maxLength] {
        emit AllSignal().DoneRequestDownload(int(std::min<qint64>(maxLength, 0x7FFFFFFF)));
        startTransferData(int(std::min<qint64>(maxLength, 0x7FFFFFFF)));
    });
}

void FlashingSequence::startTransferData(int maxNumberOfBlockLength)
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this, maxNumberOfBlockLength] {
        debug_print.info(QStringLiteral("Max number of messages in one transfer request: 0x")
            + hexUpper(maxNumberOfBlockLength));
        QString why;
        auto requests = FlashImage::generate_uds_messages(
            m_image.blocks[std::size_t(m_block)].data, maxNumberOfBlockLength, &why);
        if (!requests) {
            report(QStringLiteral("Error when trying to transfer data: ") + why);
            return;
        }
        sendTesterPresent();
        if (!running())
            return;
        m_requests = std::move(*requests);
        m_request = 0;
        m_answered = 0;
        emit AllSignal().UpdateProgressBar(0);
        m_timer.updatePercent(0);
        emit AllSignal().UpdateStepperStatus(3);
        process(QStringLiteral("TransferData"));
        m_step = Step::Transfer;
        sendTransferRequest();
    });
}

void FlashingSequence::sendTransferRequest()
{
    FlashImage::Request& r = m_requests[m_request];
    UdsRequest request;
    // 36 counter data, framed when the block's requests were made.
    request.frames = std::move(r.frames);
    request.framesSegmented = true;
    const quint8 counter = r.counter;
    request.matches = [counter](const QByteArray& payload) {
        return payload.size() >= 2 && quint8(payload.at(1)) == counter;
    };
    endOnEveryReply(request);
    exchange(std::move(request), [this](const UdsResult& reply) { onTransferReply(reply); });
}

void FlashingSequence::onTransferReply(const UdsResult& r)
{
    if (r.kind != UdsResult::Kind::Positive) {
        transferFailed(r);
        return;
    }
    m_exchange.reset();
    ++m_answered;
    const int percent = int(qint64(m_answered) * 100 / qint64(m_requests.size()));
    emit AllSignal().UpdateProgressBar(percent);
    m_timer.updatePercent(percent);
    // The reply to a Tester Present after the pause releases the next request.
    auto release = [this] {
        UdsRequest request;
        request.payload = QByteArray::fromHex("3E00");
        request.matches = isTesterPresentReply;
        // While the release is awaited, a TransferData reply still ends the
        // step; a response pending of it is waited out.
        request.alsoFinal = [](const QByteArray& payload) {
            return classifyReply(payload, UdsService::TransferData).kind != UdsOutcome::Kind::Pending;
        };
        request.malformedEnds = [](const QByteArray&) { return true; };
        exchange(std::move(request), [this](const UdsResult& reply) { onReleaseReply(reply); });
    };
    if (m_timings.pauseAfterTransfer.count() > 0)
        after(m_timings.pauseAfterTransfer, release);
    else
        release();
}

void FlashingSequence::onReleaseReply(const UdsResult& r)
{
    if (r.kind != UdsResult::Kind::Positive) {
        transferFailed(r);
        return;
    }
    m_exchange.reset();
    ++m_request;
    if (m_request < m_requests.size()) {
        sendTransferRequest();
        return;
    }
    emit AllSignal().DoneTransferData();
    startRequestTransferExit();
}

// A reply that ends the TransferData step, of the request or of the Tester
// Present that releases the next one: its meaning for TransferData.
void FlashingSequence::transferFailed(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Malformed) {
        report(QStringLiteral("Transfer Data response error: ") + r.error);
        return;
    }
    const QByteArray payload = IsoTp::singleFramePayload(r.frame).value_or(QByteArray());
    const UdsOutcome o = classifyReply(payload, UdsService::TransferData);
    if (o.kind == UdsOutcome::Kind::Negative)
        report(QStringLiteral("Error - Transfer Data negative response: ") + o.text());
    else
        report(QStringLiteral("Error - Transfer Data unknown response: ") + byteString(r.frame));
}

void FlashingSequence::startRequestTransferExit()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        sendTesterPresent();
        if (!running())
            return;
        emit AllSignal().UpdateStepperStatus(4);
        process(QStringLiteral("RequestTransferExit"));
        m_step = Step::Exit;
        UdsRequest request;
        request.payload = QByteArray(1, char(UdsService::RequestTransferExit));
        endOnEveryReply(request);
        exchange(std::move(request), [this](const UdsResult& r) { onExitReply(r); });
    });
}

void FlashingSequence::onExitReply(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Negative) {
        report(QStringLiteral("Error in Request Transfer Exit: ") + responseCodeText(r.nrc));
        return;
    }
    if (r.kind != UdsResult::Kind::Positive) {
        report(QStringLiteral("Error - Request Transfer Exit unknown response: ") + byteString(r.frame));
        return;
    }
    m_exchange.reset();
    emit AllSignal().DoneRequestTransferExit();
    endCurrentRoutine();
}

void FlashingSequence::endCurrentRoutine()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        sendTesterPresent();
        if (!running())
            return;
        emit AllSignal().UpdateStepperStatus(5);
        process(QStringLiteral("EndRoutine"));
        m_step = Step::Check;
        UdsRequest request;
        request.payload = QByteArray::fromHex("3101020201") + QByteArray(1, char(m_blockNumber));
        exchange(routineRequest(std::move(request), CHECK_MEMORY_ROUTINE),
            [this](const UdsResult& r) { onRoutineReply(r); });
    });
}

void FlashingSequence::sendNextBlock()
{
    sendTesterPresent();
    if (!running())
        return;
    emit AllSignal().UpdateStepperStatus(6);
    process(QStringLiteral("Done"));
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        if (m_block + 1 < blockCount()) {
            startRoutineControl();
            return;
        }
        m_allChecked = true;
        emit resetStarted();
        m_timer.updateStage(QStringLiteral("ECU Reset"));
        process(QStringLiteral("Wait for ECU Reset"));
        startECUReset();
    });
}

void FlashingSequence::startECUReset()
{
    m_step = Step::Reset;
    UdsRequest request;
    request.payload = QByteArray::fromHex("1101");
    // Only 51 01 or 7F 11 NN are the reset's replies.
    request.matches = [](const QByteArray& payload) {
        const UdsOutcome o = classifyReply(payload, UdsService::ECUReset);
        return o.reply && o.reply->subFunction.value_or(0) == 0x01;
    };
    endOnEveryReply(request);
    exchange(std::move(request), [this](const UdsResult& r) { onResetReply(r); });
}

void FlashingSequence::onResetReply(const UdsResult& r)
{
    m_exchange.reset();
    if (r.kind == UdsResult::Kind::Malformed) {
        report(QStringLiteral("Error when parsing ECU Reset response: ") + r.error);
        emit AllSignal().DoneECUReset(false);
        endFlashing(false);
        return;
    }
    QString text;
    if (r.kind == UdsResult::Kind::Negative) {
        text = QStringLiteral("Error: ECU Reset negative response: ") + responseCodeText(r.nrc);
    } else if (r.kind == UdsResult::Kind::Positive) {
        text = QStringLiteral("Successfully reset ECU");
        emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
        emit GlobalSignals().StatusBarLogininfo(QString());
    } else {
        text = QStringLiteral("Error: ECU Reset unknown response ") + byteString(r.frame)
            + QStringLiteral(".");
    }
    const bool success = !text.contains(QLatin1String("Error"));
    // The outcome decides the end; the stop rule must not end it first.
    m_step = success ? Step::Succeeded : Step::Failed;
    m_timer.StopTimer();
    report(text);
    emit AllSignal().DoneECUReset(success);
    endFlashing(success);
}

void FlashingSequence::endFlashing(bool success)
{
    m_step = success ? Step::Succeeded : Step::Failed;
    ++m_generation;
    m_timer.StopTimer();
    m_exchange.reset();
    if (success) {
        process(QStringLiteral("Done"));
        debug_print.info(QStringLiteral("Restart to connect to controller, you may close the window."));
        m_client.disconnect();
        emit GlobalSignals().StartConnectionHandlerLoop();
    } else {
        process(QStringLiteral("ECU Reset failed"));
    }
    emit finished(success);
}
