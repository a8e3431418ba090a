#pragma once

// The program's log set-up: the file in the program's log folder and the
// handler for failures that escape every handler on the GUI thread.

#include <QString>

// Folder of the log file: "src/logs" under `parentPath` when that folder
// exists (a development layout), else the fixed fault-log folder.
QString logFolder(const QString& parentPath);

// "{yyyy-MM-dd}_software_logs.log" for today's local date.
QString logFileName();

// Opens the day's log file in the log folder of PARENT_PATH (creating the
// folder), sends Qt's own messages there and returns true. On failure logs
// and prints "When creating logger: {err}" and returns false; the program
// then runs without a log file.
bool create_logging_file();
bool create_logging_file(const QString& parentPath);

// Logs a failure that escaped its handler on the GUI thread at CRITICAL as
// "Unhandled exception" followed by what is known of it, into the file and
// onto the standard output. The caller goes on.
void handle_uncaught_exception(
    const QString& what, const char* file = __builtin_FILE(), int line = __builtin_LINE());
