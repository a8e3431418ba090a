// The virtual bus on Windows (the fake drivers built as DLLs and run under
// Wine): the bus's Unix-socket folder is out of reach there, so a member is
// a client of tarvik-socketcand, which serves the bus on the loopback
// (127.0.0.1, port $TARVIK_SOCKETCAND_PORT, default 29536). A member opens
// the bus by name, switches to raw mode, then sends "< send ... >" and takes
// every "< frame ... >" the server forwards (the frames of every other
// member, never its own) into its queue, on a thread of its own, as
// VBus.cpp's members do. Time stamps are taken on arrival, on this
// process's monotonic clock. Error and remote frames cannot be sent (the
// text has no form for them); waitHandle() has no descriptor here (-1).

#include "SocketcandText.h"
#include "VBus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vbus {

namespace {

constexpr uint16_t kDefaultPort = 29536;
constexpr int kHandshakeTimeoutMs = 5000;

uint16_t serverPort()
{
    const char* text = std::getenv("TARVIK_SOCKETCAND_PORT");
    if (text && *text) {
        char* end = nullptr;
        const long port = std::strtol(text, &end, 10);
        if (end && !*end && port > 0 && port <= 65535)
            return uint16_t(port);
    }
    return kDefaultPort;
}

bool startWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string socketError(const char* what)
{
    return std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError());
}

bool sendAll(SOCKET s, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const int n = ::send(s, text.data() + done, int(text.size() - done), 0);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

std::string rootFolder()
{
    return "127.0.0.1:" + std::to_string(serverPort());
}

struct Member::Impl {
    std::string bus;
    std::string path;
    SOCKET sock = INVALID_SOCKET;
    std::atomic<bool> open { false };
    std::atomic<uint64_t> droppedCount { 0 };

    std::mutex sendMutex;

    mutable std::mutex queueMutex;
    std::condition_variable queueCond;
    std::deque<Frame> queue;

    std::mutex hookMutex;
    std::function<void()> arrivalHook;

    SocketcandText::ElementReader reader;
    std::thread drain;

    // Reads elements until one complete element arrives; false on a closed
    // link or after the time-out.
    bool readElement(std::string* content)
    {
        std::vector<SocketcandText::ElementReader::Item> items;
        char buffer[512];
        const DWORD timeout = kHandshakeTimeoutMs;
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        while (true) {
            for (auto& item : items) {
                if (item.complete) {
                    *content = item.text;
                    return true;
                }
            }
            items.clear();
            // One byte at a time: the frames after the last handshake reply
            // stay in the socket for the drain thread.
            const int n = ::recv(sock, buffer, 1, 0);
            if (n <= 0)
                return false;
            reader.feed(buffer, std::size_t(n), &items);
        }
    }

    bool expect(const std::string& reply, std::string* error)
    {
        std::string content;
        if (!readElement(&content)) {
            *error = "socketcand at " + path + ": no reply (waiting for \"" + reply + "\")";
            return false;
        }
        const auto w = SocketcandText::words(content);
        if (w.size() != 1 || w[0] != reply) {
            *error = "socketcand at " + path + ": \"" + content + "\" where \"" + reply + "\" was due";
            return false;
        }
        return true;
    }

    void run()
    {
        const DWORD none = 0;
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&none), sizeof(none));
        std::vector<SocketcandText::ElementReader::Item> items;
        char buffer[4096];
        while (open) {
            const int n = ::recv(sock, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            items.clear();
            reader.feed(buffer, std::size_t(n), &items);
            bool queued = false;
            for (const auto& item : items) {
                if (!item.complete)
                    continue;
                Frame f;
                std::string why;
                if (!SocketcandText::parseFrame(SocketcandText::words(item.text), &f, &why))
                    continue; // "< ok >", "< error ... >" and the like carry no frame
                f.timestampUs = nowUs();
                std::lock_guard<std::mutex> lock(queueMutex);
                if (queue.size() >= kQueueCapacity) {
                    ++droppedCount;
                    continue;
                }
                queue.push_back(f);
                queued = true;
            }
            if (queued) {
                queueCond.notify_all();
                std::lock_guard<std::mutex> lock(hookMutex);
                if (arrivalHook)
                    arrivalHook();
            }
        }
        open = false;
        queueCond.notify_all();
    }

    void shutdownLink()
    {
        open = false;
        if (sock != INVALID_SOCKET)
            ::shutdown(sock, SD_BOTH);
        if (drain.joinable() && drain.get_id() != std::this_thread::get_id())
            drain.join();
        if (sock != INVALID_SOCKET) {
            ::closesocket(sock);
            sock = INVALID_SOCKET;
        }
        queueCond.notify_all();
    }
};

Member::Member(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

Member::~Member()
{
    {
        std::lock_guard<std::mutex> lock(d->hookMutex);
        d->arrivalHook = nullptr;
    }
    d->shutdownLink();
}

std::unique_ptr<Member> Member::join(const std::string& bus, std::string* error)
{
    return joinAt(std::string(), bus, error);
}

std::unique_ptr<Member> Member::joinAt(const std::string&, const std::string& bus, std::string* error)
{
    std::string why;
    auto fail = [&](const std::string& text) -> std::unique_ptr<Member> {
        if (error)
            *error = text;
        return nullptr;
    };
    if (!isValidBusName(bus))
        return fail("invalid bus name \"" + bus + "\"");
    if (!startWinsock())
        return fail("Winsock does not start");

    auto impl = std::make_unique<Impl>();
    impl->bus = bus;
    impl->path = rootFolder();
    impl->sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (impl->sock == INVALID_SOCKET)
        return fail(socketError("socket"));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(serverPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(impl->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const std::string text = socketError(("connect to socketcand at " + impl->path).c_str());
        ::closesocket(impl->sock);
        impl->sock = INVALID_SOCKET;
        return fail(text);
    }
    const int one = 1;
    setsockopt(impl->sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    if (!impl->expect("hi", &why) || !sendAll(impl->sock, "< open " + bus + " >") || !impl->expect("ok", &why)
        || !sendAll(impl->sock, "< rawmode >") || !impl->expect("ok", &why)) {
        ::closesocket(impl->sock);
        impl->sock = INVALID_SOCKET;
        return fail(why.empty() ? socketError("socketcand handshake") : why);
    }
    impl->open = true;
    Impl* raw = impl.get();
    impl->drain = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Member>(new Member(std::move(impl)));
}

bool Member::send(const Frame& frame, std::string* error)
{
    if (!frame.isValid() || frame.errorFrame || frame.remote) {
        if (error)
            *error = "frame not sendable over socketcand";
        return false;
    }
    std::lock_guard<std::mutex> lock(d->sendMutex);
    if (!d->open || !sendAll(d->sock, SocketcandText::sendElement(frame))) {
        if (error)
            *error = d->open ? socketError("send") : "member closed";
        return false;
    }
    return true;
}

std::optional<Frame> Member::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(d->queueMutex);
    auto ready = [&] { return !d->queue.empty() || !d->open; };
    if (timeout.count() > 0)
        d->queueCond.wait_for(lock, timeout, ready);
    if (d->queue.empty())
        return std::nullopt;
    Frame f = d->queue.front();
    d->queue.pop_front();
    return f;
}

std::size_t Member::pending() const
{
    std::lock_guard<std::mutex> lock(d->queueMutex);
    return d->queue.size();
}

uint64_t Member::dropped() const
{
    return d->droppedCount;
}

int Member::waitHandle() const
{
    return -1;
}

void Member::setArrivalHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(d->hookMutex);
    d->arrivalHook = std::move(hook);
}

void Member::close()
{
    std::lock_guard<std::mutex> guard(d->sendMutex);
    d->shutdownLink();
}

bool Member::isOpen() const
{
    return d->open;
}

const std::string& Member::bus() const
{
    return d->bus;
}

const std::string& Member::path() const
{
    return d->path;
}

} // namespace vbus
