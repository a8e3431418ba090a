#pragma once

// The download conversation that reprograms one controller from a flash
// image, after the flashing login has put it into the programming session
// and unlocked it:
//
//   1 WriteDataByIdentifier 0xF199, today as DDMMYYYY (needs 6E F1 99)
//   for each block, in file order:
//     2 RoutineControl startRoutine 0xFF00 (erase), option record 01 NN
//     3 RequestDownload 0x34 00 44, the block's address and size
//     4 TransferData requests within the controller's maxNumberOfBlockLength,
//       each positive reply followed at once by a Tester Present, whose reply
//       releases the next request once the pause after transfer has passed
//     5 RequestTransferExit
//     6 RoutineControl startRoutine 0x0202 (check), option record 01 NN
//   8 ECUReset hardReset (only 51 01 or 7F 11 NN are its replies)
//   9 on success: the adapter disconnected and the connection loop started
//
// The login's keep-alive is paused at the start: its single frames must not
// fall between the frames of a segmented request.
//
// Threads: the conversation is one job on the flashing session runner
// (Backend::flashingRunner()), written straight through with the blocking
// exchange (UdsExchange::run()). Each request is one exchange that takes
// only its own request's reply, paces a segmented request by the
// controller's flow control (block size; a consecutive frame is due the
// separation time after the previous frame was handed to the adapter, on
// the sequence's clock: the steady clock, to the microsecond, the last
// PACING_POLL of each wait, plus how late the runner's recent sleeps
// ended, polled rather than slept) and waits out a response
// pending (0x78) without sending the request again; the two routines say
// so with "Waiting for controller (Max. 4): n". Replies come on the
// receive thread. Every frame goes through the sequence's sending path: a
// frame the adapter refuses with a full transmit queue is sent again after
// TX_QUEUE_SLEEP, for at most txQueueLimit, and the job waits for it, so a
// consecutive frame still goes no sooner than the separation time after
// the one before it. The path counts the frames the adapter takes and
// each of them feeds the watchdog.
//
// What the window shows (texts, process and stage texts, stepper stage,
// progress, block started, reset started, the reset's outcome) reaches the
// GUI thread as typed events, queued in order and applied only while the
// sequence object exists and runs. The sequence object lives on the GUI
// thread: start() posts the job; stop() turns the sending switch off,
// which ends the job's current wait at once, and once it has returned no
// frame of the job reaches the bus.
//
// Every status and failure text goes through the result line
// (AllSignal().UpdateResultLabel); a text containing "error" stops the
// sequence: routes removed, watchdog stopped, nothing more sent. The
// watchdog (ProcessTimer, GUI thread) stops it when no frame was taken by
// the adapter for TIMEOUT seconds; so does an adapter that fails to
// receive (CANClient::ReceiveFailed).

#include "uds/FlashImage.h"
#include "uds/UdsExchange.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"
#include "uds/UdsTimers.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CANClient;
class SessionRunner;

// The sequence's timings; tests shorten them before a flashing starts.
struct FlashingTimings {
    // Pause at the start of each step.
    std::chrono::milliseconds TIME_BETWEEN_GUI_UPDATE = UdsTimers::Flashing::TIME_BETWEEN_GUI_UPDATE;
    // Pause from the Tester Present sent after each positive TransferData
    // reply to the next request (which that Tester Present's reply releases).
    std::chrono::milliseconds pauseAfterTransfer = UdsTimers::Flashing::PAUSE_AFTER_TRANSFER;
    double TIMEOUT = UdsTimers::Flashing::TIMEOUT_SECONDS; // seconds without a frame taken by the adapter
    int CHECK_TIMEOUT_FREQ = int(UdsTimers::Flashing::CHECK_TIMEOUT_FREQ.count()); // watchdog period, ms
    std::chrono::milliseconds TX_QUEUE_SLEEP = UdsTimers::Flashing::TX_QUEUE_SLEEP;
    std::chrono::milliseconds txQueueLimit = UdsTimers::Flashing::TX_QUEUE_LIMIT;

    // The clock and the waits of the sequence's pauses, of the separation
    // time between consecutive frames and of the resends after a full
    // transmit queue. None: the steady clock and paced waits
    // (UdsTimer::pacing()). Tests run the
    // sequence on a clock they move by hand and read the schedule of the
    // sends off it. It outlives the sequence's job.
    UdsTimer* timer = nullptr;

    static FlashingTimings& current();
};

// The flashing's signal hub, one object for the run (`AllSignal()`), shared
// by the flashing window, its sequence and the login in flashing use
// (named apart from the session watchdog's AllSignalsClass).
class FlashingSignalsClass : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // The target controller address, set by the window.
    std::atomic<int> SelectedAddr { 0 };
    // Frames handed to the adapter, taken or not: the window's message rate
    // reads it once a second (UpdateMessageRateValue tells of each one).
    std::atomic<quint64> framesHandedOver { 0 };

signals:
    void UpdateProgressBar(int percent);
    void UpdateStepperStatus(int stage); // 1 to 6
    void UpdateResultLabel(const QString& text);
    void OpenCtrlFlashWin();
    void CloseCtrlFlashWin();
    void UpdateMessageRateValue();
    void UpdateMessageRateLabel(int rate);
    void HideCloseButton(bool hide);
    void DoneProgrammingDate();
    void DoneRoutineControl();
    void DoneRequestDownload(int maxNumberOfBlockLength);
    void DoneTransferData();
    void DoneRequestTransferExit();
    void DoneEndRoutineControl();
    void DoneECUReset(bool success);
    void AddFunctionID(qint64 id);
    void RemoveAllRouters();
    void StartMsgRateThread();
    void StopMsgRateThread();
    void SaveFilePath();
};
FlashingSignalsClass& AllSignal();

// The watchdog: every CHECK_TIMEOUT_FREQ ms, a time-out when no frame was
// taken by the adapter for TIMEOUT seconds (monotonic clock).
class ProcessTimer : public QObject {
    Q_OBJECT

public:
    explicit ProcessTimer(const FlashingTimings& timings, QObject* parent = nullptr);

    void StartTimer();
    void StopTimer();
    bool isActive() const { return m_timer.isActive(); }
    void updateActiveTime();
    void updateStage(const QString& stage);
    void updateProcess(const QString& process);
    void updatePercent(int percent);
    void checkIfTimeout();

    QString stage() const { return m_stage; }
    QString process() const { return m_process; }
    int percent() const { return m_percent; }
    // The time of the last frame taken (monotonic seconds), written by the
    // sending path on the flashing runner's thread.
    std::shared_ptr<std::atomic<double>> activity() const { return m_lastActive; }

private:
    const double m_timeout;
    QTimer m_timer;
    const std::shared_ptr<std::atomic<double>> m_lastActive = std::make_shared<std::atomic<double>>(0);
    QString m_stage = QStringLiteral("File Upload");
    QString m_process = QStringLiteral("Wait for user");
    int m_percent = 0;
};

class FlashingSequence : public QObject {
    Q_OBJECT

public:
    enum class Step {
        Ready,
        Date,
        Erase,
        RequestDownload,
        Transfer,
        Exit,
        Check,
        Reset,
        Succeeded,
        Failed,
        Stopped
    };

    // The job runs on `runner` (Backend::flashingRunner()).
    FlashingSequence(CANClient& client, SessionRunner& runner, quint8 target, FlashImage::Image image,
        FlashingTimings timings = FlashingTimings::current(), QObject* parent = nullptr);
    ~FlashingSequence() override;

    // Start Flashing: the watchdog starts and the job is posted.
    void start();
    // The stop rule: the job interrupted, routes removed, watchdog stopped,
    // nothing more sent.
    void stop();
    // Nothing of this sequence reaches the bus any more (the window closes).
    void cutSendingPath();
    // The flashing ends because the window closes or the program ends: a
    // download under way is logged as cut off (`why` says by what), then
    // nothing more is sent and the stop rule runs.
    void cutOff(const QString& why);
    // An erase went out and the last block's check has not passed: the
    // controller may hold no complete program.
    bool programMayBeIncomplete() const;

    Step step() const { return m_step; }
    bool running() const;
    quint8 target() const { return m_target; }
    int blockCount() const { return int(m_blockCount); }
    int currentBlock() const { return m_block + 1; }
    ProcessTimer& timer() { return m_timer; }
    // Frames the adapter took, for the rate display and tests. Any thread.
    quint64 framesSent() const;

    // The programming date of `date` as the eight ASCII digits DDMMYYYY.
    static QByteArray programmingDate(const QDate& date);

signals:
    // A block starts (n from 1); `first` for the first block of the run.
    void blockStarted(int n, int total, bool first);
    // The last block's check passed: the reset follows.
    void resetStarted();
    // The sequence ended: the reset's outcome.
    void finished(bool success);
    // The stop rule ran (an error text or the watchdog).
    void stopped();

private:
    class SendPath;
    class Run;
    struct Event;
    struct Outcome;

    // Reports a text on the result line; one containing "error" stops.
    void report(const QString& text);
    // GUI thread: what the job reported.
    void apply(const Event& event);
    void onResetReply(const UdsResult& r);
    void endFlashing(bool success);

    CANClient& m_client;
    SessionRunner& m_runner;
    const quint8 m_target;
    const std::size_t m_blockCount;
    ProcessTimer m_timer;
    Step m_step = Step::Ready;
    bool m_cut = false;
    int m_block = -1; // index of the current block, as the job reported it
    // The job's state, shared with the runner's thread.
    const std::shared_ptr<Run> m_run;
};
