#pragma once

// A repeating timer that gives a request a fixed time to be answered. Each
// tick counts one check; after `retryTimes` checks the tracker reports a
// time-out, or, when it was built with a retry notification, asks its owner
// to retry and starts the next round, up to `retryTimes` rounds.
//
// Timing with the defaults (1500 ms, 3): without retries the time-out comes
// on tick 3 (4.5 s after start); with retries the retry notification comes
// on ticks 3, 6 and 9 and the time-out on tick 10 (15 s).
//
// When the retries are used up the time-out is notified before the reset, so
// a restart from the handler is stopped again; without retries the reset
// comes first and a restart from the handler stands.
//
// A tracker belongs to the thread that built it (the GUI thread); its
// notifications run there.

#include <QTimer>

#include <functional>

// Default tracker interval in ms.
inline constexpr int CHECK_PROGRESS_FREQ = 1500;
// Default number of checks per round and of rounds.
inline constexpr int MAX_CHECK_TIMES = 3;

class TaskTracker : public QTimer {
    Q_OBJECT

public:
    // A notification of the owner, typically `[this] { emit someSignal(); }`.
    using Notification = std::function<void()>;

    // Nothing runs until `start()`. Retry mode is on when `retrySignal` is
    // given, and stays as built.
    explicit TaskTracker(Notification timeoutSignal, Notification retrySignal = {},
        int waitTime = CHECK_PROGRESS_FREQ, int retryTimes = MAX_CHECK_TIMES, QObject* parent = nullptr);

    // The watched request was answered: stop and reset.
    void finishedTask();
    // Stop and set both counters back to 1.
    void reset();
    // Replace a notification, then reset. A replaced retry notification is
    // used only by a tracker built in retry mode.
    void changeTimeoutSignal(Notification signal);
    void changeRetrySignal(Notification signal);

    // One tick: count a check and decide.
    void checkProgress();

    bool retryAfterTimeout() const { return retryAfterTimeout_; }
    int waitTime() const { return waitTime_; }
    int retryTimes() const { return retryTimes_; }
    int numOfChecks() const { return numOfChecks_; }
    int numOfRetries() const { return numOfRetries_; }

private:
    void timeoutTask();
    void resetAfterTimeout();

    Notification timeoutSignal_;
    Notification retrySignal_;
    const bool retryAfterTimeout_;
    const int waitTime_;
    const int retryTimes_;
    int numOfChecks_ = 1;
    int numOfRetries_ = 1;
};
