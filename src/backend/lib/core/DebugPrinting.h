#pragma once

// A per-module log switch: each back-end module builds its own instance,
// on or off, and never changes it. A switched-off instance writes nothing,
// errors included. The caller's file and line reach the log line.

#include "Log.h"

class DebugPrinting {
public:
    explicit constexpr DebugPrinting(bool print_messages)
        : print_messages(print_messages)
    {
    }

    void error(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        if (print_messages)
            Log::write(Log::Level::Error, m, file, line);
    }
    void debug(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        if (print_messages)
            Log::write(Log::Level::Debug, m, file, line);
    }
    void info(const QString& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        if (print_messages)
            Log::write(Log::Level::Info, m, file, line);
    }

    const bool print_messages;
};
