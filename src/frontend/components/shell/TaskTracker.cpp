#include "shell/TaskTracker.h"

#include <utility>

TaskTracker::TaskTracker(
    Notification timeoutSignal, Notification retrySignal, int waitTime, int retryTimes, QObject* parent)
    : QTimer(parent)
    , timeoutSignal_(std::move(timeoutSignal))
    , retrySignal_(std::move(retrySignal))
    , retryAfterTimeout_(static_cast<bool>(retrySignal_))
    , waitTime_(waitTime)
    , retryTimes_(retryTimes)
{
    setSingleShot(false);
    setInterval(waitTime_);
    connect(this, &QTimer::timeout, this, &TaskTracker::checkProgress);
}

void TaskTracker::finishedTask()
{
    reset();
}

void TaskTracker::reset()
{
    stop();
    numOfChecks_ = 1;
    numOfRetries_ = 1;
}

void TaskTracker::changeTimeoutSignal(Notification signal)
{
    timeoutSignal_ = std::move(signal);
    reset();
}

void TaskTracker::changeRetrySignal(Notification signal)
{
    retrySignal_ = std::move(signal);
    reset();
}

void TaskTracker::checkProgress()
{
    ++numOfChecks_;
    timeoutTask();
}

void TaskTracker::timeoutTask()
{
    if (numOfRetries_ > retryTimes_) {
        if (timeoutSignal_)
            timeoutSignal_();
        reset();
    } else if (numOfChecks_ > retryTimes_) {
        if (retryAfterTimeout_) {
            resetAfterTimeout();
            if (retrySignal_)
                retrySignal_();
        } else {
            reset();
            if (timeoutSignal_)
                timeoutSignal_();
        }
    }
}

void TaskTracker::resetAfterTimeout()
{
    numOfChecks_ = 1;
    ++numOfRetries_;
}
