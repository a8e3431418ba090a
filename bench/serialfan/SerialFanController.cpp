#include "SerialFanController.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {
const std::vector<uint8_t> kHandshake = {0x5A, 0x07, 0x76, 0x00};
const std::vector<uint8_t> kFallback = {0x5A, 0x07, 0x81, 0x20};
const std::vector<uint8_t> kLogRequest = {0xDD, 0xDD};
const std::vector<uint8_t> kFirstReply = {0xA5, 0x07, 0x76, 0x01};
const std::vector<uint8_t> kSecondReply = {0xA5, 0x07, 0x76, 0x02};
const std::vector<uint8_t> kFallbackReply = {0xA5, 0x07, 0x81, 0x21};
const std::vector<uint8_t> kRefusal = {0x77};
constexpr uint8_t kSeparator = 0xA0;
constexpr std::size_t kEndlessLowWater = 4096;
} // namespace

std::vector<uint8_t> SerialFanController::blankRecord(uint8_t logNumber)
{
    std::vector<uint8_t> r(kRecordSize, 0);
    r[1] = 0x55;
    r[2] = logNumber;
    return r;
}

SerialFanController::SerialFanController(Script s)
    : script(std::move(s))
{
}

SerialFanController::~SerialFanController()
{
    stop();
}

bool SerialFanController::start(std::string* error)
{
    termios raw {};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[256] = {};
    if (::openpty(&master_fd, &slave_fd, name, &raw, nullptr) != 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    slave_path = name;
    ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    running = true;
    thread = std::thread([this] { run(); });
    return true;
}

void SerialFanController::stop()
{
    running = false;
    if (thread.joinable())
        thread.join();
    if (master_fd >= 0)
        ::close(master_fd);
    if (slave_fd >= 0)
        ::close(slave_fd);
    master_fd = slave_fd = -1;
}

std::vector<uint8_t> SerialFanController::received() const
{
    std::lock_guard<std::mutex> lock(received_mutex);
    return received_bytes;
}

void SerialFanController::run()
{
    while (running) {
        if (script.behaviour == Behaviour::EndlessLine && state == State::Done)
            refill();
        pollfd p {master_fd, short(POLLIN | (output.empty() ? 0 : POLLOUT)), 0};
        const int n = ::poll(&p, 1, 10);
        if (n <= 0)
            continue;
        if (p.revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t got = ::read(master_fd, buf, sizeof buf);
            if (got > 0) {
                input.insert(input.end(), buf, buf + got);
                {
                    std::lock_guard<std::mutex> lock(received_mutex);
                    received_bytes.insert(received_bytes.end(), buf, buf + got);
                }
                handleInput();
            }
        }
        if ((p.revents & POLLOUT) && !output.empty()) {
            const ssize_t put = ::write(master_fd, output.data(), output.size());
            if (put > 0) {
                const std::size_t logged
                    = std::count(output_is_log.begin(), output_is_log.begin() + put, true);
                log_bytes_sent += logged;
                output.erase(output.begin(), output.begin() + put);
                output_is_log.erase(output_is_log.begin(), output_is_log.begin() + put);
            }
        }
    }
}

bool SerialFanController::takePattern(const std::vector<uint8_t>& pattern)
{
    const auto it = std::search(input.begin(), input.end(), pattern.begin(), pattern.end());
    if (it == input.end())
        return false;
    input.erase(input.begin(), it + std::ptrdiff_t(pattern.size()));
    return true;
}

void SerialFanController::queue(const std::vector<uint8_t>& bytes, bool log)
{
    output.insert(output.end(), bytes.begin(), bytes.end());
    output_is_log.insert(output_is_log.end(), bytes.size(), log);
}

void SerialFanController::handleInput()
{
    const Behaviour b = script.behaviour;
    for (bool progress = true; progress;) {
        progress = false;
        switch (state) {
        case State::Handshake:
            if (takePattern(kHandshake)) {
                progress = true;
                if (b == Behaviour::Silent) {
                    state = State::Done;
                    break;
                }
                queue(kFirstReply);
                state = State::Echo;
            }
            break;
        case State::Echo:
            if (input.size() >= kFirstReply.size()) {
                input.erase(input.begin(), input.begin() + std::ptrdiff_t(kFirstReply.size()));
                progress = true;
                if (b == Behaviour::FallbackHandshake || b == Behaviour::Refuses) {
                    queue(kRefusal);
                    state = State::Fallback;
                } else {
                    queue(kSecondReply);
                    state = State::FirstRequest;
                }
            }
            break;
        case State::Fallback:
            if (takePattern(kFallback)) {
                progress = true;
                if (b == Behaviour::Refuses) {
                    queue(kRefusal);
                    state = State::Done;
                } else {
                    queue(kFallbackReply);
                    state = State::FirstRequest;
                }
            }
            break;
        case State::FirstRequest:
            if (takePattern(kLogRequest)) {
                progress = true;
                if (b != Behaviour::SilentAfterHandshake)
                    queue(std::vector<uint8_t>(std::size_t(std::max(0, script.zeroBytes)), 0x30));
                state = State::SecondRequest;
            }
            break;
        case State::SecondRequest:
            if (takePattern(kLogRequest)) {
                progress = true;
                if (b != Behaviour::SilentAfterHandshake)
                    queueLog();
                state = State::Done;
            }
            break;
        case State::Done:
            input.clear();
            break;
        }
    }
}

void SerialFanController::queueLog()
{
    for (const std::vector<uint8_t>& r : script.records) {
        queue(r, true);
        queue({kSeparator}, true);
    }
    switch (script.behaviour) {
    case Behaviour::CutRecord: {
        std::vector<uint8_t> cut = blankRecord(uint8_t(script.records.size()));
        cut.resize(std::min(script.cutAt, kRecordSize - 1));
        queue(cut, true);
        break;
    }
    case Behaviour::EndlessLine:
        refill();
        break;
    default: {
        std::vector<uint8_t> end(kRecordSize, 0xFF);
        end[1] = 0x00;
        queue(end, true);
        queue({kSeparator}, true);
        break;
    }
    }
}

void SerialFanController::refill()
{
    while (output.size() < kEndlessLowWater) {
        queue(blankRecord(uint8_t(endless_count++)), true);
        queue({kSeparator}, true);
    }
}

} // namespace bench
