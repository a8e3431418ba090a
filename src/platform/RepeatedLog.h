#pragma once

// A log line for a failure that repeats (a connect retried every 50 ms with
// the adapter pulled, a driver library that is missing): the first one is
// written at once, the same line again at most once per interval with the
// number of repeats since, so the log keeps what came before. A different
// line is written at once; after `clear` (the call succeeded again) the next
// failure is too. Time is on the monotonic clock. Thread-safe.

#include "Log.h"

#include <QString>

#include <mutex>

class RepeatedLog {
public:
    static constexpr double kInterval = 60.0;

    explicit RepeatedLog(Log::Level level = Log::Level::Error, double intervalSeconds = kInterval)
        : m_level(level)
        , m_interval(intervalSeconds)
    {
    }

    // Returns whether a line was written.
    bool report(const QString& message, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    void clear();

private:
    const Log::Level m_level;
    const double m_interval;
    std::mutex m_mutex; // guards the fields below
    QString m_last;
    double m_lastWritten = 0;
    int m_repeats = 0;
};
