#pragma once

// A virtual CAN bus that threads and processes of one user join by name.
//
// Each member of bus "<name>" is a Unix datagram socket
// "<root>/<name>/<member>.sock"; the root is $TARVIK_VBUS_DIR when set, else
// "tarvik-vbus-<uid>" in $TMPDIR (or /tmp), created with mode 0700. A frame
// sent by one member goes to every other member. Senders hold an exclusive
// lock on "<root>/<name>/.lock" while they hand a frame to the others, so
// every member sees the frames of all others in one and the same order, and
// the sender's time stamp rises along that order.
//
// Every member drains its socket on a thread of its own into a queue, so a
// member that reads late loses nothing until its queue (kQueueCapacity
// frames) overflows; further frames are then dropped and counted. A member
// whose process vanished leaves a socket nobody reads: senders find it
// refused, remove its file and skip it.
//
// A sender keeps the member list between sends: a generation counter in the
// lock file, raised by every join and leave, says when to read the folder
// again (and it is read once a second anyway). Each frame goes first to
// every member with room in its socket; the sender then waits, at most
// kSendTimeout in all, for members whose socket was full, and one still
// full misses the frame and is not waited for again until it takes one.
//
// No kernel module and no privileges: only files and sockets of the user.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace vbus {

constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr std::size_t kQueueCapacity = 65536;

// One CAN frame: an 11-bit or 29-bit identifier, 0 to 8 data bytes, flags and
// the time it went onto the bus.
struct Frame {
    uint32_t id = 0;
    bool extended = true; // 29-bit identifier
    bool errorFrame = false; // an error frame (id and data carry nothing)
    bool remote = false; // remote transmission request
    uint8_t dlc = 0;
    std::array<uint8_t, 8> data {};
    uint64_t timestampUs = 0; // nowUs() when sent; 0 lets send() stamp it

    // The identifier fits its format and dlc is at most 8.
    bool isValid() const;

    static Frame make(uint32_t id, std::initializer_list<uint8_t> bytes, bool extended = true);
};

// Equal identifier, flags and data; the time stamp is not compared.
bool operator==(const Frame& a, const Frame& b);
inline bool operator!=(const Frame& a, const Frame& b)
{
    return !(a == b);
}

// Microseconds on the machine-wide monotonic clock, the time base of stamps.
uint64_t nowUs();

// The folder holding every bus (see above).
std::string rootFolder();
// Letters, digits, '.', '_' and '-', at most 64 characters, not "." or "..".
bool isValidBusName(const std::string& bus);
// $TARVIK_VBUS_NAME when it is a valid name, else "default".
std::string busNameFromEnvironment();

class Member {
public:
    // Joins bus `bus` under rootFolder(), or under `root` when given. Null
    // with the reason in `error` when the name is invalid or the socket
    // cannot be made.
    static std::unique_ptr<Member> join(const std::string& bus, std::string* error = nullptr);
    static std::unique_ptr<Member> joinAt(
        const std::string& root, const std::string& bus, std::string* error = nullptr);

    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Hands the frame to every other member; stamps it when its time stamp
    // is 0. False (with the reason) for an invalid frame or a closed member.
    // A member whose queue stays full for kSendTimeout misses the frame.
    bool send(const Frame& frame, std::string* error = nullptr);

    // The next frame from another member, waiting at most `timeout` (0: only
    // what is there). Nothing on time-out or once the member is closed;
    // close() wakes a waiting receive.
    std::optional<Frame> receive(std::chrono::milliseconds timeout);

    // Frames waiting to be received.
    std::size_t pending() const;
    // Frames lost because the queue was full.
    uint64_t dropped() const;

    // A descriptor that is readable exactly while a frame waits, for poll()
    // and select() loops, from the first call on. Valid until the member is
    // destroyed.
    int waitHandle() const;

    // Called on the member's drain thread each time frames were queued, as
    // a driver's receive notification is; empty: none. Once this returns,
    // an earlier hook is no longer called. The hook must not call back into
    // this member's setArrivalHook.
    void setArrivalHook(std::function<void()> hook);

    // Leaves the bus: the socket file is removed and later sends fail.
    void close();
    bool isOpen() const;

    const std::string& bus() const;
    // The socket file of this member.
    const std::string& path() const;

    static constexpr std::chrono::milliseconds kSendTimeout { 200 };

private:
    struct Impl;
    explicit Member(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace vbus
