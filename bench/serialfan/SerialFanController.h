#pragma once

// A fan controller's RS-232 side, simulated on a pseudo-terminal pair: the
// tool opens `portPath()` as its serial port; the controller works the other
// end on a thread of its own.
//
// It answers the handshake 5A 07 76 00 with four bytes, then the tool's echo
// of them with four more; the first log request DD DD with a few '0' bytes;
// the second with its records, each followed by one byte, and an end block
// (255 bytes whose byte 1 is not 0x55) followed by one byte.
//
// Scripted faults: refuse the handshake with 0x77 (or only the first one),
// stay silent from the start or after the handshake, cut a record short and
// fall silent, or send records forever.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class SerialFanController {
public:
    static constexpr std::size_t kRecordSize = 255;

    enum class Behaviour {
        Normal,               // handshake, '0' bytes, the records, the end block
        FallbackHandshake,    // 0x77 to the echo, then accepts the fallback handshake
        Refuses,              // 0x77 to the echo and to the fallback handshake
        Silent,               // never answers
        SilentAfterHandshake, // answers the handshake, never sends a log
        CutRecord,            // the records, then `cutAt` bytes of one more, then silence
        EndlessLine,          // records without end, for as long as the tool reads
    };

    struct Script {
        Behaviour behaviour = Behaviour::Normal;
        std::vector<std::vector<uint8_t>> records; // each kRecordSize bytes
        int zeroBytes = 3;                         // '0' bytes after the first log request
        std::size_t cutAt = 100;
    };

    // A record with the marker 0x55 in byte 1, `logNumber` in byte 2 and
    // zeros elsewhere.
    static std::vector<uint8_t> blankRecord(uint8_t logNumber);

    explicit SerialFanController(Script script);
    ~SerialFanController();
    SerialFanController(const SerialFanController&) = delete;
    SerialFanController& operator=(const SerialFanController&) = delete;

    // Opens the pseudo-terminal pair and starts the thread.
    bool start(std::string* error = nullptr);
    void stop();

    // The path the tool opens.
    std::string portPath() const { return slave_path; }
    // Every byte the tool sent so far.
    std::vector<uint8_t> received() const;
    // Bytes of the log the controller has sent (records, separators, end block).
    std::size_t logBytesSent() const { return log_bytes_sent.load(); }

private:
    enum class State { Handshake, Echo, Fallback, FirstRequest, SecondRequest, Done };

    void run();
    void handleInput();
    void queue(const std::vector<uint8_t>& bytes, bool log = false);
    void queueLog();
    void refill();
    // Removes `pattern` and everything before it from the input; false when absent.
    bool takePattern(const std::vector<uint8_t>& pattern);

    Script script;
    int master_fd = -1;
    int slave_fd = -1;
    std::string slave_path;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<std::size_t> log_bytes_sent{0};

    // Thread-only state.
    State state = State::Handshake;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    std::vector<bool> output_is_log;
    std::size_t endless_count = 0;

    mutable std::mutex received_mutex;
    std::vector<uint8_t> received_bytes; // guarded by received_mutex
};

} // namespace bench
