#include "uds/FlashingSequence.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "PreciseWaits.h"
#include "bus/CANClient.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "uds/SessionRunner.h"
#include "uds/UdsLink.h"

#include <QDate>
#include <QPointer>

#include <condition_variable>
#include <mutex>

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
    *m_lastActive = MonotonicClock::now();
    m_timer.start();
}

void ProcessTimer::StopTimer()
{
    m_timer.stop();
}

void ProcessTimer::updateActiveTime()
{
    *m_lastActive = MonotonicClock::now();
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
    if (MonotonicClock::now() - m_lastActive->load() <= m_timeout)
        return;
    m_timer.stop();
    emit AllSignal().UpdateResultLabel(QStringLiteral("Error - Timeout after ") + QString::number(m_timeout)
        + QStringLiteral(" seconds: ") + m_stage + QStringLiteral(" -> ") + m_process
        + QStringLiteral(" -> Transfer Data: ") + QString::number(m_percent) + QStringLiteral("%"));
    emit AllSignal().HideCloseButton(false);
}

// ---------------------------------------------------------------------------

// The sequence's sending path to its target: every frame of the exchanges
// and the Tester Presents goes through it, on the flashing runner's thread.
// A frame the adapter takes counts as sent and feeds the watchdog. A frame
// refused with a full transmit queue is sent again after TX_QUEUE_SLEEP,
// for at most txQueueLimit, the caller waiting meanwhile: the frames after
// it follow in order, and the exchange counts a consecutive frame's
// separation time from the moment the adapter was handed the frame before
// it (the attempt it took). The sending switch
// is turned off under the path's lock: once cut() has returned, no send is
// under way and none follows.
class FlashingSequence::SendPath : public UdsPort {
public:
    SendPath(CANClient& client, UdsTimer& timer, const FlashingTimings& timings,
        std::shared_ptr<std::atomic<double>> activity)
        : m_client(client)
        , m_listen(client, listenOptions())
        , m_timer(timer)
        , m_txQueueSleep(timings.TX_QUEUE_SLEEP)
        , m_txQueueLimit(timings.txQueueLimit)
        , m_activity(std::move(activity))
    {
    }

    AdapterResult send(quint8 target, const QByteArray& frame) override
    {
        std::unique_lock<std::mutex> g(m_lock);
        std::optional<UdsTimer::Clock::time_point> refusedSince; // the first refusal in a row
        for (;;) {
            if (!m_sending)
                return AdapterResult::success(); // nothing reaches the bus any more
            // The watchdog's activity is the moment the frame was handed
            // over, read before the send: a clock read after it could come
            // later than a watchdog check that already saw the frame go.
            const auto handed = m_timer.now();
            const double handedAt = MonotonicClock::now();
            const AdapterResult sent = UdsLink(m_client).send(target, frame);
            if (sent.ok()) {
                m_takenAt = handed;
                ++m_framesSent;
                *m_activity = handedAt;
            }
            // Every send, taken or not, counts for the rate display.
            AllSignal().framesHandedOver.fetch_add(1, std::memory_order_relaxed);
            emit AllSignal().UpdateMessageRateValue();
            if (sent.ok() || !hold(sent, refusedSince))
                return sent;
            waitFor(g, m_txQueueSleep);
        }
    }

    QString text(const AdapterResult& result) const override { return m_listen.text(result); }

    std::optional<UdsTimer::Clock::time_point> lastTakenAt() const override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_takenAt;
    }

    std::unique_ptr<Listening> listen(const std::vector<quint8>& targets, Listener listener) override
    {
        return m_listen.listen(targets, std::move(listener));
    }

    // Waits `d` on the sequence's clock; false when the switch went off.
    bool pause(std::chrono::microseconds d)
    {
        std::unique_lock<std::mutex> g(m_lock);
        waitFor(g, d);
        return m_sending;
    }

    // The sending switch off: a wait under way ends at once.
    void cut()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_sending = false;
        }
        m_wake.notify_all();
    }

    bool sending() const { return m_sending; }
    const std::atomic<bool>& sendingSwitch() const { return m_sending; }
    quint64 framesSent() const { return m_framesSent; }

private:
    static UdsLinkPort::Options listenOptions()
    {
        UdsLinkPort::Options o;
        o.registered = [](qint64 router) { emit AllSignal().AddFunctionID(router); };
        return o;
    }

    void waitFor(std::unique_lock<std::mutex>& g, std::chrono::microseconds d)
    {
        if (d <= std::chrono::microseconds(0))
            return;
        const auto until = m_timer.now() + d;
        while (m_sending && m_timer.now() < until)
            m_timer.waitUntil(g, m_wake, until, [this] { return !m_sending; });
    }

    // Whether the refused frame is sent again.
    bool hold(const AdapterResult& sent, std::optional<UdsTimer::Clock::time_point>& since)
    {
        const auto now = m_timer.now();
        if (sent.kind() == AdapterResult::Kind::TransmitQueueFull
            && (!since || now - *since < m_txQueueLimit)) {
            if (!since)
                since = now;
            Log::warning(QStringLiteral("Warning: ") + text(sent) + QStringLiteral(", wait for ")
                + QString::number(std::chrono::duration<double>(m_txQueueSleep).count()));
            return true;
        }
        return false;
    }

    CANClient& m_client;
    UdsLinkPort m_listen;
    UdsTimer& m_timer;
    const std::chrono::microseconds m_txQueueSleep;
    const std::chrono::microseconds m_txQueueLimit;
    const std::shared_ptr<std::atomic<double>> m_activity;
    mutable std::mutex m_lock; // held across each send: the switch goes off between sends
    std::optional<UdsTimer::Clock::time_point> m_takenAt; // the last frame taken was handed over
    std::condition_variable m_wake; // the switch went off
    std::atomic<bool> m_sending { true };
    std::atomic<quint64> m_framesSent { 0 };
};

// ---------------------------------------------------------------------------

// What the job reports to the GUI thread.
struct FlashingSequence::Event {
    enum class Kind {
        Text, // the result line: `text`
        Info, // a log line of the module's own: `text` (in order with the process texts)
        Process, // the watchdog's process text: `text`
        Stage, // the watchdog's stage text: `text`
        Stepper, // UpdateStepperStatus(`value`)
        Progress, // the block's progress, `value` percent
        Step, // the step under way: `step`
        BlockStarted, // block `value` of `total` starts
        ResetStarted,
        StopTesterPresent,
        DoneProgrammingDate,
        DoneRoutineControl,
        DoneRequestDownload, // maxNumberOfBlockLength `value`
        DoneTransferData,
        DoneRequestTransferExit,
        DoneEndRoutineControl,
    };
    Kind kind = Kind::Text;
    QString text;
    int value = 0;
    int total = 0;
    Step step = Step::Ready;
};

// The job's end: the reset's reply when the conversation got that far.
struct FlashingSequence::Outcome {
    std::optional<UdsResult> reset;
};

// The download conversation, run as one job on the flashing runner.
class FlashingSequence::Run {
public:
    Run(CANClient& client, SessionRunner& runner, QObject* owner, quint8 target, FlashImage::Image image,
        const FlashingTimings& timings, std::shared_ptr<std::atomic<double>> activity)
        : m_runner(runner)
        , m_owner(owner)
        , m_target(target)
        , m_image(std::move(image))
        , m_timings(timings)
        , m_timer(timings.timer ? *timings.timer : UdsTimer::pacing())
        , m_path(client, m_timer, timings, std::move(activity))
    {
    }

    Outcome work();
    // The sending switch off and the running exchange woken. Any thread.
    void interrupt()
    {
        m_path.cut();
        std::lock_guard<std::mutex> g(m_exchangeLock);
        if (m_exchange)
            m_exchange->wake();
    }
    quint64 framesSent() const { return m_path.framesSent(); }

    std::atomic<bool> erased { false }; // the first erase went out
    std::atomic<bool> allChecked { false }; // the last block's check passed

private:
    void show(Event event)
    {
        m_runner.deliver<Event>(m_owner, std::move(event), [owner = m_owner](const Event& e) {
            auto* seq = static_cast<FlashingSequence*>(owner.data());
            if (seq && seq->running())
                seq->apply(e);
        });
    }
    void show(Event::Kind kind, int value = 0)
    {
        Event e;
        e.kind = kind;
        e.value = value;
        show(std::move(e));
    }
    void show(Event::Kind kind, const QString& text)
    {
        Event e;
        e.kind = kind;
        e.text = text;
        show(std::move(e));
    }
    void report(const QString& text) { show(Event::Kind::Text, text); }
    void process(const QString& text) { show(Event::Kind::Process, text); }
    void setStep(Step step)
    {
        m_step = step;
        Event e;
        e.kind = Event::Kind::Step;
        e.step = step;
        show(std::move(e));
    }
    bool pause(std::chrono::microseconds d) { return m_path.pause(d); }

    // Sends `request` to the target and waits for its outcome; nothing when
    // the job ends here (the switch went off, or a failure was reported).
    std::optional<UdsResult> exchange(UdsRequest request);
    bool sendTesterPresent();
    // A frame the adapter refused for good: the step's error text.
    void sendFailed(const QString& code);

    bool programmingDate();
    bool downloadBlock(int index);
    bool transferData(int maxNumberOfBlockLength, const QByteArray& data);
    // A RoutineControl request of `routine` with its reply handling.
    UdsRequest routineRequest(UdsRequest request, quint16 routine);
    bool routineReplied(const UdsResult& r);
    void transferFailed(const UdsResult& r);

    SessionRunner& m_runner;
    const QPointer<QObject> m_owner;
    const quint8 m_target;
    const FlashImage::Image m_image;
    const FlashingTimings m_timings;
    UdsTimer& m_timer;
    SendPath m_path;
    Step m_step = Step::Ready; // the job's own view, for the send failure text
    std::atomic<int> m_waitCount { 1 };
    std::mutex m_exchangeLock;
    UdsExchange* m_exchange = nullptr; // the one under way
};

std::optional<UdsResult> FlashingSequence::Run::exchange(UdsRequest request)
{
    if (!m_path.sending())
        return std::nullopt;
    if (request.frames.empty() && (request.payload.isEmpty() || request.payload.size() > ISO_TP_MAX_LENGTH)) {
        report(QStringLiteral("Error when sending request: a request of ")
            + QString::number(request.payload.size()) + QStringLiteral(" bytes cannot be framed"));
        return std::nullopt;
    }
    // The watchdog ends a wait that gets no reply.
    request.timeout = UdsRequest::NO_DEADLINE;
    UdsExchange exchange(m_path, std::move(request), { m_target }, m_path.sendingSwitch(), m_timer);
    {
        std::lock_guard<std::mutex> g(m_exchangeLock);
        m_exchange = &exchange;
    }
    const UdsResult r = exchange.run().front();
    {
        std::lock_guard<std::mutex> g(m_exchangeLock);
        m_exchange = nullptr;
    }
    if (r.kind == UdsResult::Kind::Stopped || !m_path.sending())
        return std::nullopt;
    if (r.kind == UdsResult::Kind::NotSent) {
        sendFailed(r.sendError);
        return std::nullopt;
    }
    return r;
}

void FlashingSequence::Run::sendFailed(const QString& code)
{
    report((m_step == Step::Transfer ? QStringLiteral("Error when sending TransferData request: ")
                                     : QStringLiteral("Error when sending request: "))
        + code);
}

bool FlashingSequence::Run::sendTesterPresent()
{
    const AdapterResult sent = m_path.send(m_target, TESTER_PRESENT);
    if (!sent.ok()) {
        sendFailed(m_path.text(sent));
        return false;
    }
    return m_path.sending();
}

FlashingSequence::Outcome FlashingSequence::Run::work()
{
    // The separation times of down to 100 us are waited for on this thread.
    const PreciseWaits precise;
    Outcome out;
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE) || !programmingDate())
        return out;
    for (int b = 0; b < int(m_image.blocks.size()); ++b)
        if (!downloadBlock(b))
            return out;
    allChecked = true;
    show(Event::Kind::ResetStarted);
    show(Event::Kind::Stage, QStringLiteral("ECU Reset"));
    process(QStringLiteral("Wait for ECU Reset"));
    setStep(Step::Reset);
    UdsRequest request;
    request.payload = QByteArray::fromHex("1101");
    // Only 51 01 or 7F 11 NN are the reset's replies.
    request.matches = [](const QByteArray& payload) {
        const UdsOutcome o = classifyReply(payload, UdsService::ECUReset);
        return o.reply && o.reply->subFunction.value_or(0) == 0x01;
    };
    endOnEveryReply(request);
    out.reset = exchange(std::move(request));
    return out;
}

bool FlashingSequence::Run::programmingDate()
{
    process(QStringLiteral("Update Flashing Date"));
    setStep(Step::Date);
    UdsRequest request;
    request.payload.append(char(UdsService::WriteDataByIdentifier));
    request.payload.append(char(PROGRAMMING_DATE_DID_HI));
    request.payload.append(char(PROGRAMMING_DATE_DID_LO));
    request.payload.append(FlashingSequence::programmingDate(QDate::currentDate()));
    request.matches = [](const QByteArray& payload) {
        const UdsOutcome o = classifyReply(payload, UdsService::WriteDataByIdentifier);
        return o.reply && o.reply->did
            && *o.reply->did == quint16((PROGRAMMING_DATE_DID_HI << 8) | PROGRAMMING_DATE_DID_LO);
    };
    endOnEveryReply(request);
    const auto r = exchange(std::move(request));
    if (!r)
        return false;
    switch (r->kind) {
    case UdsResult::Kind::Positive:
        show(Event::Kind::DoneProgrammingDate);
        return true;
    case UdsResult::Kind::Negative:
        report(QStringLiteral("Error: negative response for programmingDateDataIdentifier: ")
            + responseCodeText(r->nrc));
        return false;
    case UdsResult::Kind::Malformed:
        report(QStringLiteral("Error when send programmingDateDataIdentifier: ") + r->error);
        return false;
    default:
        report(QStringLiteral("Error - Programming Date unknown response: ") + byteString(r->frame));
        return false;
    }
}

UdsRequest FlashingSequence::Run::routineRequest(UdsRequest request, quint16 routine)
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
    // On the receive thread, while the exchange runs.
    request.pending = [this] {
        report(QStringLiteral("Waiting for controller (Max. 4): ") + QString::number(m_waitCount++));
    };
    return request;
}

bool FlashingSequence::Run::routineReplied(const UdsResult& r)
{
    if (r.kind == UdsResult::Kind::Negative) {
        report(QStringLiteral("Error when trying to start routine: ") + responseCodeText(r.nrc));
        return false;
    }
    if (r.kind != UdsResult::Kind::Positive) {
        report(QStringLiteral("Error - Routine Control unknown response: ") + byteString(r.frame));
        return false;
    }
    m_waitCount = 1;
    return true;
}

bool FlashingSequence::Run::downloadBlock(int index)
{
    const FlashImage::Block& block = m_image.blocks[std::size_t(index)];
    const int n = index + 1;
    const int total = int(m_image.blocks.size());

    // Erase.
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE))
        return false;
    Event started;
    started.kind = Event::Kind::BlockStarted;
    started.value = n;
    started.total = total;
    show(std::move(started));
    show(Event::Kind::Info,
        QStringLiteral("------ Sending data blocks: ") + QString::number(n) + QStringLiteral(" / ")
            + QString::number(total) + QStringLiteral(" ------"));
    show(Event::Kind::Stepper, 1);
    process(QStringLiteral("StartRoutine"));
    const quint8 blockNumber = quint8(n); // option record 01 NN
    show(Event::Kind::StopTesterPresent);
    setStep(Step::Erase);
    erased = true;
    {
        UdsRequest request;
        request.payload = QByteArray::fromHex("3101FF0001") + QByteArray(1, char(blockNumber));
        const auto r = exchange(routineRequest(std::move(request), ERASE_MEMORY_ROUTINE));
        if (!r || !routineReplied(*r))
            return false;
    }
    report(QString());
    show(Event::Kind::DoneRoutineControl);

    // RequestDownload.
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE) || !sendTesterPresent())
        return false;
    show(Event::Kind::Stepper, 2);
    process(QStringLiteral("RequestDownload"));
    setStep(Step::RequestDownload);
    int maxNumberOfBlockLength = 0;
    {
        UdsRequest request;
        request.payload = QByteArray::fromHex("340044");
        const quint32 size = quint32(block.data.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            request.payload.append(char(block.address >> shift));
        for (int shift = 24; shift >= 0; shift -= 8)
            request.payload.append(char(size >> shift));
        // 74 LFI M...: the high nibble of the length format gives M's bytes.
        request.matches = [](const QByteArray& payload) {
            const UdsOutcome o = classifyReply(payload, UdsService::RequestDownload);
            const int lengthBytes = o.reply ? (o.reply->subFunction.value_or(0) >> 4) : 0;
            return lengthBytes >= 1 && lengthBytes <= 4 && o.reply->data.size() >= lengthBytes;
        };
        endOnEveryReply(request);
        const auto r = exchange(std::move(request));
        if (!r)
            return false;
        if (r->kind == UdsResult::Kind::Negative) {
            report(QStringLiteral("Error - Request Download negative response: ") + responseCodeText(r->nrc));
            return false;
        }
        if (r->kind != UdsResult::Kind::Positive) {
            report(QStringLiteral("Error: Request Download unknown response: ") + byteString(r->frame));
            return false;
        }
        const UdsOutcome o = classifyReply(r->payload, UdsService::RequestDownload);
        const int lengthBytes = o.reply->subFunction.value_or(0) >> 4;
        qint64 maxLength = 0;
        for (int i = 0; i < lengthBytes; ++i)
            maxLength = (maxLength << 8) | quint8(o.reply->data.at(i));
        maxNumberOfBlockLength = int(std::min<qint64>(maxLength, 0x7FFFFFFF));
    }
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE))
        return false;
    show(Event::Kind::DoneRequestDownload, maxNumberOfBlockLength);

    if (!transferData(maxNumberOfBlockLength, block.data))
        return false;
    show(Event::Kind::DoneTransferData);

    // RequestTransferExit.
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE) || !sendTesterPresent())
        return false;
    show(Event::Kind::Stepper, 4);
    process(QStringLiteral("RequestTransferExit"));
    setStep(Step::Exit);
    {
        UdsRequest request;
        request.payload = QByteArray(1, char(UdsService::RequestTransferExit));
        endOnEveryReply(request);
        const auto r = exchange(std::move(request));
        if (!r)
            return false;
        if (r->kind == UdsResult::Kind::Negative) {
            report(QStringLiteral("Error in Request Transfer Exit: ") + responseCodeText(r->nrc));
            return false;
        }
        if (r->kind != UdsResult::Kind::Positive) {
            report(QStringLiteral("Error - Request Transfer Exit unknown response: ") + byteString(r->frame));
            return false;
        }
    }
    show(Event::Kind::DoneRequestTransferExit);

    // Check.
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE) || !sendTesterPresent())
        return false;
    show(Event::Kind::Stepper, 5);
    process(QStringLiteral("EndRoutine"));
    setStep(Step::Check);
    {
        UdsRequest request;
        request.payload = QByteArray::fromHex("3101020201") + QByteArray(1, char(blockNumber));
        const auto r = exchange(routineRequest(std::move(request), CHECK_MEMORY_ROUTINE));
        if (!r || !routineReplied(*r))
            return false;
    }
    show(Event::Kind::DoneEndRoutineControl);

    // The block is done.
    if (!sendTesterPresent())
        return false;
    show(Event::Kind::Stepper, 6);
    process(QStringLiteral("Done"));
    return pause(m_timings.TIME_BETWEEN_GUI_UPDATE);
}

bool FlashingSequence::Run::transferData(int maxNumberOfBlockLength, const QByteArray& data)
{
    if (!pause(m_timings.TIME_BETWEEN_GUI_UPDATE))
        return false;
    show(Event::Kind::Info,
        QStringLiteral("Max number of messages in one transfer request: 0x")
            + hexUpper(maxNumberOfBlockLength));
    QString why;
    auto requests = FlashImage::generate_uds_messages(data, maxNumberOfBlockLength, &why);
    if (!requests) {
        report(QStringLiteral("Error when trying to transfer data: ") + why);
        return false;
    }
    if (!sendTesterPresent())
        return false;
    show(Event::Kind::Progress, 0);
    show(Event::Kind::Stepper, 3);
    process(QStringLiteral("TransferData"));
    setStep(Step::Transfer);
    int answered = 0;
    for (FlashImage::Request& r : *requests) {
        UdsRequest request;
        // 36 counter data, framed when the block's requests were made.
        request.frames = std::move(r.frames);
        request.framesSegmented = true;
        const quint8 counter = r.counter;
        request.matches = [counter](const QByteArray& payload) {
            return payload.size() >= 2 && quint8(payload.at(1)) == counter;
        };
        endOnEveryReply(request);
        const auto reply = exchange(std::move(request));
        if (!reply)
            return false;
        if (reply->kind != UdsResult::Kind::Positive) {
            transferFailed(*reply);
            return false;
        }
        ++answered;
        show(Event::Kind::Progress, int(qint64(answered) * 100 / qint64(requests->size())));
        // One Tester Present at once, then the pause: its reply releases the
        // next request once the pause has passed.
        const auto releaseDue = m_timer.now() + m_timings.pauseAfterTransfer;
        UdsRequest release;
        release.payload = QByteArray::fromHex("3E00");
        release.matches = isTesterPresentReply;
        // While the release is awaited, a TransferData reply still ends the
        // step; a response pending of it is waited out.
        release.alsoFinal = [](const QByteArray& payload) {
            return classifyReply(payload, UdsService::TransferData).kind != UdsOutcome::Kind::Pending;
        };
        release.malformedEnds = [](const QByteArray&) { return true; };
        const auto released = exchange(std::move(release));
        if (!released)
            return false;
        if (released->kind != UdsResult::Kind::Positive) {
            transferFailed(*released);
            return false;
        }
        const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(releaseDue - m_timer.now());
        if (rest.count() > 0 && !pause(rest))
            return false;
    }
    return true;
}

// A reply that ends the TransferData step, of the request or of the Tester
// Present that releases the next one: its meaning for TransferData.
void FlashingSequence::Run::transferFailed(const UdsResult& r)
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

// ---------------------------------------------------------------------------

FlashingSequence::FlashingSequence(CANClient& client, SessionRunner& runner, quint8 target,
    FlashImage::Image image, FlashingTimings timings, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_runner(runner)
    , m_target(target)
    , m_blockCount(image.blocks.size())
    , m_timer(timings)
    , m_run(
          std::make_shared<Run>(client, runner, this, target, std::move(image), timings, m_timer.activity()))
{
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
    m_run->interrupt();
    // The job holds its own state; it ends at once, and is waited for a
    // bounded time so that it does not outlive the window by much.
    m_runner.cancel(this, std::chrono::seconds(2));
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

bool FlashingSequence::programMayBeIncomplete() const
{
    return m_run->erased && !m_run->allChecked;
}

quint64 FlashingSequence::framesSent() const
{
    return m_run->framesSent();
}

void FlashingSequence::report(const QString& text)
{
    emit AllSignal().UpdateResultLabel(text);
    // The hub's connection stops a running sequence; one that has not started
    // or has ended only shows the text.
}

void FlashingSequence::apply(const Event& e)
{
    FlashingSignalsClass& hub = AllSignal();
    switch (e.kind) {
    case Event::Kind::Text:
        report(e.text);
        return;
    case Event::Kind::Info:
        debug_print.info(e.text);
        return;
    case Event::Kind::Process:
        m_timer.updateProcess(e.text);
        return;
    case Event::Kind::Stage:
        m_timer.updateStage(e.text);
        return;
    case Event::Kind::Stepper:
        emit hub.UpdateStepperStatus(e.value);
        return;
    case Event::Kind::Progress:
        emit hub.UpdateProgressBar(e.value);
        m_timer.updatePercent(e.value);
        return;
    case Event::Kind::Step:
        m_step = e.step;
        return;
    case Event::Kind::BlockStarted:
        m_block = e.value - 1;
        emit blockStarted(e.value, e.total, e.value == 1);
        return;
    case Event::Kind::ResetStarted:
        emit resetStarted();
        return;
    case Event::Kind::StopTesterPresent:
        emit GlobalSignals().GUI.StopTesterPresent();
        return;
    case Event::Kind::DoneProgrammingDate:
        emit hub.DoneProgrammingDate();
        return;
    case Event::Kind::DoneRoutineControl:
        emit hub.DoneRoutineControl();
        return;
    case Event::Kind::DoneRequestDownload:
        emit hub.DoneRequestDownload(e.value);
        return;
    case Event::Kind::DoneTransferData:
        emit hub.DoneTransferData();
        return;
    case Event::Kind::DoneRequestTransferExit:
        emit hub.DoneRequestTransferExit();
        return;
    case Event::Kind::DoneEndRoutineControl:
        emit hub.DoneEndRoutineControl();
        return;
    }
}

void FlashingSequence::stop()
{
    if (!running())
        return;
    m_step = Step::Stopped;
    m_timer.StopTimer();
    m_run->interrupt();
    emit AllSignal().RemoveAllRouters();
    emit stopped();
}

void FlashingSequence::cutSendingPath()
{
    m_cut = true;
    m_run->interrupt();
}

void FlashingSequence::cutOff(const QString& why)
{
    if (running()) {
        const QString head = QStringLiteral("Flashing of 0x") + hexUpper(m_target)
            + QStringLiteral(" cut off (") + why + QStringLiteral(")");
        if (m_run->erased) {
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

void FlashingSequence::start()
{
    if (m_step != Step::Ready || m_blockCount == 0)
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
    const std::shared_ptr<Run> run = m_run;
    m_runner.post<Outcome>(
        this, [run] { return run->work(); },
        [this](const Outcome& outcome) {
            if (outcome.reset && running())
                onResetReply(*outcome.reset);
        },
        [run] { run->interrupt(); });
}

void FlashingSequence::onResetReply(const UdsResult& r)
{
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
    m_timer.StopTimer();
    if (success) {
        m_timer.updateProcess(QStringLiteral("Done"));
        debug_print.info(QStringLiteral("Restart to connect to controller, you may close the window."));
        m_client.disconnect();
        emit GlobalSignals().StartConnectionHandlerLoop();
    } else {
        m_timer.updateProcess(QStringLiteral("ECU Reset failed"));
    }
    emit finished(success);
}
