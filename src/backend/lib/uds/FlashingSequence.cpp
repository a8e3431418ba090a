#include "uds/FlashingSequence.h"

#include "Log.h"
#include "MonotonicClock.h"
#include "bus/CANClient.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"

#include <QDate>
#include <QPointer>

#include <map>

namespace {

const DebugPrinting debug_print(true);

constexpr quint8 PROGRAMMING_DATE_DID_HI = 0xF1;
constexpr quint8 PROGRAMMING_DATE_DID_LO = 0x99;
constexpr quint16 ERASE_MEMORY_ROUTINE = 0xFF00;
constexpr quint16 CHECK_MEMORY_ROUTINE = 0x0202;

const QByteArray TESTER_PRESENT = QByteArray::fromHex("023E005555555555");

// Route callbacks run on the receive thread; they hand the frame to the GUI
// thread, where the sequence that owns the route (if it still exists) takes it.
std::map<qint64, std::function<void(const QByteArray&)>>& deliveries()
{
    static std::map<qint64, std::function<void(const QByteArray&)>> d; // GUI thread only
    return d;
}

UdsReplyRoute::Callback forward(qint64 id)
{
    return [id](const J1939Message& reply) {
        const QByteArray frame = reply.data();
        QMetaObject::invokeMethod(
            &AllSignal(),
            [id, frame] {
                auto it = deliveries().find(id);
                if (it != deliveries().end())
                    it->second(frame);
            },
            Qt::QueuedConnection);
    };
}

bool containsError(const QString& text)
{
    return text.contains(QLatin1String("error"), Qt::CaseInsensitive);
}

bool isTesterPresentReply(const std::optional<QByteArray>& payload)
{
    return payload && payload->size() == 2 && quint8(payload->at(0)) == 0x7E && payload->at(1) == 0;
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

FlashingSequence::FlashingSequence(
    CANClient& client, quint8 target, FlashImage::Image image, FlashingTimings timings, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_target(target)
    , m_image(std::move(image))
    , m_timings(timings)
    , m_timer(timings)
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
    m_route.reset();
    if (m_routeId)
        deliveries().erase(m_routeId);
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
    m_route.reset();
    if (m_routeId)
        deliveries().erase(m_routeId);
    m_routeId = 0;
    m_queue.clear();
    m_segmented.reset();
    emit AllSignal().RemoveAllRouters();
    emit stopped();
}

void FlashingSequence::cutSendingPath()
{
    m_cut = true;
    m_queue.clear();
    m_segmented.reset();
    m_route.reset();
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

void FlashingSequence::listen(Step step)
{
    m_step = step;
    if (m_routeId)
        deliveries().erase(m_routeId);
    m_routeId = newUdsRouterId();
    const qint64 id = m_routeId;
    deliveries()[id] = [this, id](const QByteArray& frame) { onFrame(id, frame); };
    m_route = UdsReplyRoute::regular(m_client, { m_target }, forward(id), id);
    emit AllSignal().AddFunctionID(id);
}

void FlashingSequence::onFrame(qint64 route, const QByteArray& frame)
{
    // Only the current step's route is heard; a frame that came on a route
    // already replaced is late.
    if (route != m_routeId || !running() || m_cut)
        return;
    switch (m_step) {
    case Step::Date:
        onDateReply(frame);
        break;
    case Step::Erase:
    case Step::Check:
        onRoutineReply(frame);
        break;
    case Step::RequestDownload:
        onDownloadReply(frame);
        break;
    case Step::Transfer:
        onTransferReply(frame);
        break;
    case Step::Exit:
        onExitReply(frame);
        break;
    case Step::Reset:
        onResetReply(frame);
        break;
    default:
        break;
    }
}

// --- sending ---------------------------------------------------------------

void FlashingSequence::enqueue(const QByteArray& frame, std::optional<std::chrono::microseconds> separation)
{
    if (m_cut)
        return;
    m_queue.push_back({ frame, separation });
    pump();
}

void FlashingSequence::pump()
{
    if (m_pumpScheduled)
        return;
    const UdsLink link(m_client);
    auto pumpAfter = [this](std::chrono::microseconds delay) {
        m_pumpScheduled = true;
        const quint64 generation = m_generation;
        schedule(delay, [this, generation] {
            m_pumpScheduled = false;
            if (generation == m_generation)
                pump();
        });
    };
    while (!m_queue.empty() && !m_cut) {
        const Outgoing next = m_queue.front();
        // A consecutive frame keeps the separation time of its flow control
        // from the one before it, also across a block's flow control.
        if (next.separation && m_lastConsecutiveAt) {
            const std::chrono::microseconds due = *m_lastConsecutiveAt + *next.separation;
            const std::chrono::microseconds t = now();
            if (t < due) {
                pumpAfter(due - t);
                return;
            }
        }
        const AdapterResult sent = link.send(m_target, next.frame);
        emit AllSignal().UpdateMessageRateValue();
        if (sent.ok()) {
            m_queue.pop_front();
            m_refusedSince.reset();
            ++m_framesSent;
            m_timer.updateActiveTime();
            if (next.separation)
                m_lastConsecutiveAt = now();
            continue;
        }
        const QString code = link.text(sent);
        const double t = MonotonicClock::now();
        if (sent.kind() == AdapterResult::Kind::TransmitQueueFull
            && (!m_refusedSince
                || t - *m_refusedSince < std::chrono::duration<double>(m_timings.txQueueLimit).count())) {
            if (!m_refusedSince)
                m_refusedSince = t;
            Log::warning(QStringLiteral("Warning: ") + code + QStringLiteral(", wait for ")
                + QString::number(std::chrono::duration<double>(m_timings.TX_QUEUE_SLEEP).count()));
            pumpAfter(m_timings.TX_QUEUE_SLEEP);
            return;
        }
        m_queue.clear();
        m_refusedSince.reset();
        report((m_step == Step::Transfer ? QStringLiteral("Error when sending TransferData request: ")
                                         : QStringLiteral("Error when sending request: "))
            + code);
        return;
    }
}

void FlashingSequence::sendRequest(const QByteArray& payload)
{
    std::vector<QByteArray> frames = IsoTp::segment(payload);
    if (frames.empty()) {
        report(QStringLiteral("Error when sending request: a request of ") + QString::number(payload.size())
            + QStringLiteral(" bytes cannot be framed"));
        return;
    }
    if (frames.size() == 1) {
        m_segmented.reset();
        enqueue(frames.front());
        return;
    }
    m_segmented = std::make_unique<IsoTp::ConsecutiveSender>(std::move(frames));
    m_lastConsecutiveAt.reset();
    enqueue(m_segmented->firstFrame());
}

bool FlashingSequence::onFlowControl(const QByteArray& frame)
{
    if (!m_segmented || m_segmented->finished())
        return false;
    const auto fc = IsoTp::parseFlowControl(frame);
    if (!fc)
        return false;
    const std::vector<QByteArray> released = m_segmented->onFlowControl(*fc);
    if (m_segmented->aborted()) {
        m_segmented.reset();
        return false;
    }
    for (const QByteArray& f : released)
        enqueue(f, fc->separation);
    return true;
}

void FlashingSequence::sendTesterPresent()
{
    enqueue(TESTER_PRESENT);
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
    listen(Step::Date);
    QByteArray payload;
    payload.append(char(UdsService::WriteDataByIdentifier));
    payload.append(char(PROGRAMMING_DATE_DID_HI));
    payload.append(char(PROGRAMMING_DATE_DID_LO));
    payload.append(programmingDate(QDate::currentDate()));
    sendRequest(payload);
}

void FlashingSequence::onDateReply(const QByteArray& frame)
{
    if (onFlowControl(frame))
        return;
    QString why;
    const auto payload = IsoTp::singleFramePayload(frame, &why);
    if (isTesterPresentReply(payload))
        return;
    if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl)
        return; // a flow control that no request waits for
    if (!payload) {
        report(QStringLiteral("Error when send programmingDateDataIdentifier: ") + why);
        return;
    }
    const UdsOutcome o = classifyReply(*payload, UdsService::WriteDataByIdentifier);
    if (o.kind == UdsOutcome::Kind::Pending)
        return; // waited out; the request is not sent again
    if (o.kind == UdsOutcome::Kind::Negative) {
        report(QStringLiteral("Error: negative response for programmingDateDataIdentifier: ") + o.text());
        return;
    }
    if (o.kind == UdsOutcome::Kind::Positive && o.reply->did
        && *o.reply->did == quint16((PROGRAMMING_DATE_DID_HI << 8) | PROGRAMMING_DATE_DID_LO)) {
        m_route.reset();
        emit AllSignal().DoneProgrammingDate();
        startRoutineControl();
        return;
    }
    report(QStringLiteral("Error - Programming Date unknown response: ") + byteString(frame));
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
        listen(Step::Erase);
        m_erased = true;
        enqueue(QByteArray::fromHex("063101FF0001") + QByteArray(1, char(m_blockNumber))
            + QByteArray(1, REQUEST_STUFF_BYTES));
    });
}

void FlashingSequence::onRoutineReply(const QByteArray& frame)
{
    if (frame.size() < 4)
        return;
    const auto payload = IsoTp::singleFramePayload(frame);
    if (isTesterPresentReply(payload) || !payload || payload->isEmpty())
        return;
    const quint8 sid = quint8(payload->at(0));
    if (sid != UdsService::NegativeResponse && sid != UdsService::RoutineControl + UdsService::PositiveOffset)
        return;
    const UdsOutcome o = classifyReply(*payload, UdsService::RoutineControl);
    if (o.kind == UdsOutcome::Kind::Pending) {
        report(QStringLiteral("Waiting for controller (Max. 4): ") + QString::number(m_waitCount));
        ++m_waitCount;
        return;
    }
    if (o.kind == UdsOutcome::Kind::Negative) {
        report(QStringLiteral("Error when trying to start routine: ") + o.text());
        return;
    }
    const quint16 expected = m_step == Step::Erase ? ERASE_MEMORY_ROUTINE : CHECK_MEMORY_ROUTINE;
    if (o.kind != UdsOutcome::Kind::Positive || !o.reply->did || *o.reply->did != expected
        || o.reply->subFunction.value_or(0) != 0x01) {
        report(QStringLiteral("Error - Routine Control unknown response: ") + byteString(frame));
        return;
    }
    m_waitCount = 1;
    m_route.reset();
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
        emit AllSignal().UpdateStepperStatus(2);
        process(QStringLiteral("RequestDownload"));
        const FlashImage::Block& b = m_image.blocks[std::size_t(m_block)];
        listen(Step::RequestDownload);
        QByteArray payload = QByteArray::fromHex("340044");
        const quint32 size = quint32(b.data.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            payload.append(char(b.address >> shift));
        for (int shift = 24; shift >= 0; shift -= 8)
            payload.append(char(size >> shift));
        sendRequest(payload);
    });
}

void FlashingSequence::onDownloadReply(const QByteArray& frame)
{
    if (onFlowControl(frame))
        return;
    const auto payload = IsoTp::singleFramePayload(frame);
    if (isTesterPresentReply(payload))
        return;
    if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl && !payload)
        return;
    const UdsOutcome o = payload ? classifyReply(*payload, UdsService::RequestDownload) : UdsOutcome {};
    if (o.kind == UdsOutcome::Kind::Pending)
        return;
    if (o.kind == UdsOutcome::Kind::Negative) {
        report(QStringLiteral("Error - Request Download negative response: ") + o.text());
        return;
    }
    // 74 LFI M...: the high nibble of the length format gives M's bytes.
    const int lengthBytes
        = o.kind == UdsOutcome::Kind::Positive ? (o.reply->subFunction.value_or(0) >> 4) : 0;
    if (o.kind != UdsOutcome::Kind::Positive || lengthBytes < 1 || lengthBytes > 4
        || o.reply->data.size() < lengthBytes) {
        report(QStringLiteral("Error: Request Download unknown response: ") + byteString(frame));
        return;
    }
    qint64 maxLength = 0;
    for (int i = 0; i < lengthBytes; ++i)
        maxLength = (maxLength << 8) | quint8(o.reply->data.at(i));
    m_route.reset();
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
        m_requests = std::move(*requests);
        m_request = 0;
        m_answered = 0;
        emit AllSignal().UpdateProgressBar(0);
        m_timer.updatePercent(0);
        emit AllSignal().UpdateStepperStatus(3);
        process(QStringLiteral("TransferData"));
        listen(Step::Transfer);
        sendTransferRequest();
    });
}

void FlashingSequence::sendTransferRequest()
{
    const FlashImage::Request& r = m_requests[m_request];
    m_awaitReply = true;
    m_awaitRelease = false;
    if (r.frames.size() == 1) {
        m_segmented.reset();
        enqueue(r.frames.front());
        return;
    }
    m_segmented = std::make_unique<IsoTp::ConsecutiveSender>(r.frames);
    m_lastConsecutiveAt.reset();
    enqueue(m_segmented->firstFrame());
}

void FlashingSequence::onTransferReply(const QByteArray& frame)
{
    if (onFlowControl(frame))
        return;
    QString why;
    const auto payload = IsoTp::singleFramePayload(frame, &why);
    if (isTesterPresentReply(payload)) {
        if (!m_awaitRelease)
            return; // the reply to a Tester Present that releases nothing
        m_awaitRelease = false;
        ++m_request;
        if (m_request < m_requests.size()) {
            sendTransferRequest();
            return;
        }
        m_route.reset();
        emit AllSignal().DoneTransferData();
        startRequestTransferExit();
        return;
    }
    if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl)
        return; // a flow control that no request waits for
    if (!payload) {
        report(QStringLiteral("Transfer Data response error: ") + why);
        return;
    }
    const UdsOutcome o = classifyReply(*payload, UdsService::TransferData);
    if (o.kind == UdsOutcome::Kind::Pending)
        return;
    if (o.kind == UdsOutcome::Kind::Negative) {
        report(QStringLiteral("Error - Transfer Data negative response: ") + o.text());
        return;
    }
    if (o.kind != UdsOutcome::Kind::Positive || !m_awaitReply
        || o.reply->subFunction.value_or(0) != m_requests[m_request].counter) {
        report(QStringLiteral("Error - Transfer Data unknown response: ") + byteString(frame));
        return;
    }
    m_awaitReply = false;
    ++m_answered;
    const int percent = int(qint64(m_answered) * 100 / qint64(m_requests.size()));
    emit AllSignal().UpdateProgressBar(percent);
    m_timer.updatePercent(percent);
    auto release = [this] {
        m_awaitRelease = true;
        sendTesterPresent();
    };
    if (m_timings.pauseAfterTransfer.count() > 0)
        after(m_timings.pauseAfterTransfer, release);
    else
        release();
}

void FlashingSequence::startRequestTransferExit()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        sendTesterPresent();
        emit AllSignal().UpdateStepperStatus(4);
        process(QStringLiteral("RequestTransferExit"));
        listen(Step::Exit);
        enqueue(QByteArray::fromHex("0137555555555555"));
    });
}

void FlashingSequence::onExitReply(const QByteArray& frame)
{
    const auto payload = IsoTp::singleFramePayload(frame);
    if (isTesterPresentReply(payload))
        return;
    if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl)
        return;
    const UdsOutcome o = payload ? classifyReply(*payload, UdsService::RequestTransferExit) : UdsOutcome {};
    if (o.kind == UdsOutcome::Kind::Pending)
        return;
    if (o.kind == UdsOutcome::Kind::Negative) {
        report(QStringLiteral("Error in Request Transfer Exit: ") + o.text());
        return;
    }
    if (o.kind != UdsOutcome::Kind::Positive) {
        report(QStringLiteral("Error - Request Transfer Exit unknown response: ") + byteString(frame));
        return;
    }
    m_route.reset();
    emit AllSignal().DoneRequestTransferExit();
    endCurrentRoutine();
}

void FlashingSequence::endCurrentRoutine()
{
    after(m_timings.TIME_BETWEEN_GUI_UPDATE, [this] {
        sendTesterPresent();
        emit AllSignal().UpdateStepperStatus(5);
        process(QStringLiteral("EndRoutine"));
        listen(Step::Check);
        enqueue(QByteArray::fromHex("06310102020"
                                    "1")
            + QByteArray(1, char(m_blockNumber)) + QByteArray(1, REQUEST_STUFF_BYTES));
    });
}

void FlashingSequence::sendNextBlock()
{
    sendTesterPresent();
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
    listen(Step::Reset);
    enqueue(QByteArray::fromHex("0211015555555555"));
}

void FlashingSequence::onResetReply(const QByteArray& frame)
{
    QString why;
    const auto payload = IsoTp::singleFramePayload(frame, &why);
    if (isTesterPresentReply(payload))
        return;
    if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl)
        return;
    if (!payload) {
        m_route.reset();
        report(QStringLiteral("Error when parsing ECU Reset response: ") + why);
        emit AllSignal().DoneECUReset(false);
        endFlashing(false);
        return;
    }
    const UdsOutcome o = classifyReply(*payload, UdsService::ECUReset);
    if (o.kind == UdsOutcome::Kind::Pending)
        return; // waited out silently
    QString text;
    if (o.kind == UdsOutcome::Kind::Negative) {
        text = QStringLiteral("Error: ECU Reset negative response: ") + o.text();
    } else if (o.kind == UdsOutcome::Kind::Positive && o.reply->subFunction.value_or(0) == 0x01) {
        text = QStringLiteral("Successfully reset ECU");
        emit GlobalSignals().GUI.DisableLogoutMenuAction(true);
        emit GlobalSignals().StatusBarLogininfo(QString());
    } else {
        text = QStringLiteral("Error: ECU Reset unknown response ") + byteString(frame) + QStringLiteral(".");
    }
    m_route.reset();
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
    m_route.reset();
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
