#include "RepeatedLog.h"

#include "MonotonicClock.h"

bool RepeatedLog::report(const QString& message, const char* file, int line)
{
    QString text;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const double now = MonotonicClock::now();
        if (message == m_last && now - m_lastWritten < m_interval) {
            ++m_repeats;
            return false;
        }
        text = message;
        if (message == m_last && m_repeats > 0)
            text += QStringLiteral(" (repeated %1 times since the last line)").arg(m_repeats);
        m_last = message;
        m_lastWritten = now;
        m_repeats = 0;
    }
    Log::write(m_level, text, file, line);
    return true;
}

void RepeatedLog::clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_last.clear();
    m_repeats = 0;
}
