#pragma once

// What every fake adapter driver of the bench shares: scripted faults and a
// log of the calls made, both driven through two extra exported functions.
//
//   int TarvikFake_Control(const char* command)
//     "reset"                 clear every fault and the call log
//     "fail_connect=<code>"   connecting (opening) returns <code>; 0 clears
//     "fail_send=<code>"      sending returns <code>; 0 clears
//     "pull"                  the adapter is pulled: open clients fail, and
//                             reads in progress end, until "replug"
//     "replug"                the adapter is back (connect again)
//     other "<key>=<value>"   settings of one fake (see its file)
//   returns 0, or -1 for an unknown command.
//
//   int TarvikFake_Query(const char* key, char* out, int size)
//     "calls"  the call log, one call per line
//     "frames_handled"  (RP1210) bus frames its receive threads have handled
//     "read_waits"      (RP1210) blocking reads that found nothing and waited
//     "messages_read"   (RP1210) messages handed out by reads
//     "failed_reads"    (RP1210) reads that failed with the adapter pulled
//   returns the length of the answer (cut to fit `out`), or -1.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VendorCall.h"

namespace fake {

struct Script {
    std::atomic<int> failConnect { 0 };
    std::atomic<int> failSend { 0 };
    std::atomic<bool> pulled { false };

    std::mutex logMutex;
    std::vector<std::string> calls;

    void log(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        if (calls.size() < 100000)
            calls.push_back(call);
    }

    std::string callLog()
    {
        std::lock_guard<std::mutex> lock(logMutex);
        std::string out;
        for (const std::string& c : calls)
            out += c + "\n";
        return out;
    }

    // Handles the shared commands; `onPull` runs when the adapter is pulled,
    // `extra` gets the commands of one fake and says whether it knew them.
    int control(const char* command, const std::function<void()>& onPull,
        const std::function<bool(const std::string& key, long value)>& extra)
    {
        if (!command)
            return -1;
        const std::string text = command;
        if (text == "reset") {
            failConnect = 0;
            failSend = 0;
            pulled = false;
            std::lock_guard<std::mutex> lock(logMutex);
            calls.clear();
            return extra("reset", 0) ? 0 : 0;
        }
        if (text == "pull") {
            pulled = true;
            onPull();
            return 0;
        }
        if (text == "replug") {
            pulled = false;
            return 0;
        }
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            return -1;
        const std::string key = text.substr(0, eq);
        const long value = std::strtol(text.c_str() + eq + 1, nullptr, 0);
        if (key == "fail_connect") {
            failConnect = int(value);
            return 0;
        }
        if (key == "fail_send") {
            failSend = int(value);
            return 0;
        }
        return extra(key, value) ? 0 : -1;
    }

    static int answer(const std::string& text, char* out, int size)
    {
        if (out && size > 0) {
            const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(size - 1));
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return int(text.size());
    }
};

// A number from the environment, or `fallback`.
inline long envNumber(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end && *end == '\0') ? n : fallback;
}

inline std::string hexBytes(const unsigned char* data, int size)
{
    std::string out;
    char b[4];
    for (int i = 0; i < size; ++i) {
        std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", data[i]);
        out += b;
    }
    return out;
}

} // namespace fake
