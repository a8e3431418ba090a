#include "SocketcandBridge.h"

#include "SocketcandText.h"
#include "VBus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kSocketSendBuffer = 64 * 1024;
constexpr int kReadsPerTurn = 4; // reads of one client before the others get a turn
constexpr std::size_t kFramesPerTurn = 4096; // frames taken from one member per turn

// Commands of the protocol's other modes, which this server does not offer.
const std::set<std::string> kUnsupported = { "add", "update", "delete", "filter", "muxfilter", "subscribe",
    "unsubscribe", "controlmode", "statistics", "isotpmode", "isotpconf", "sendpdu" };

uint64_t wallClockUs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

enum class Mode { NoBus, Bcm, Raw };

struct Client {
    int fd = -1;
    Mode mode = Mode::NoBus;
    std::unique_ptr<vbus::Member> member;
    SocketcandText::ElementReader reader;
    std::string out;
    std::size_t outSent = 0;
    Clock::time_point framesFrom; // raw mode: frames go out from then on
    bool dead = false;

    ~Client()
    {
        member.reset();
        if (fd >= 0)
            ::close(fd);
    }
    std::size_t waiting() const { return out.size() - outSent; }
};

} // namespace

struct SocketcandBridge::Impl {
    Options options;
    std::string root;
    uint16_t port = 0;
    int listenFd = -1;
    int wakePipe[2] = { -1, -1 };
    int64_t wallOffsetUs = 0; // wall clock minus the bus clock
    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<std::size_t> clients { 0 };
    std::mutex stopMutex;

    std::vector<std::unique_ptr<Client>> list; // the serving thread's only

    ~Impl()
    {
        for (int* fd : { &listenFd, &wakePipe[0], &wakePipe[1] }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    // Elements go out bare before raw mode and after one space in it.
    void reply(Client& c, const std::string& element)
    {
        if (c.mode == Mode::Raw)
            c.out += ' ';
        c.out += element;
    }

    void refuse(Client& c, const std::string& reason) { reply(c, SocketcandText::errorElement(reason)); }

    void flush(Client& c)
    {
        while (c.waiting() > 0) {
            ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outSent += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            c.dead = true; // reset or closed by the peer
            return;
        }
        if (c.outSent == c.out.size()) {
            c.out.clear();
            c.outSent = 0;
        } else if (c.outSent > 64 * 1024) {
            c.out.erase(0, c.outSent);
            c.outSent = 0;
        }
        if (c.waiting() > kMaxOutput)
            c.dead = true; // it does not read
    }

    void discardPending(Client& c)
    {
        for (std::size_t i = 0; i < kFramesPerTurn && c.member->receive(std::chrono::milliseconds(0)); ++i) {
        }
    }

    void handleElement(Client& c, const std::string& content)
    {
        const std::vector<std::string> w = SocketcandText::words(content);
        if (w.empty())
            return refuse(c, "empty element");
        const std::string& command = w[0];
        if (command == "echo")
            return reply(c, "< echo >");
        if (command == "open") {
            if (c.mode != Mode::NoBus)
                return refuse(c, "bus already open");
            if (w.size() != 2 || w[1] != options.bus) {
                // As socketcand does: the connection ends after a refused open.
                refuse(c, "unknown bus " + (w.size() > 1 ? w[1].substr(0, 64) : std::string()));
                flush(c);
                c.dead = true;
                return;
            }
            std::string error;
            c.member = vbus::Member::joinAt(root, options.bus, &error);
            if (!c.member) {
                refuse(c, "cannot join the bus: " + error);
                flush(c);
                c.dead = true;
                return;
            }
            c.mode = Mode::Bcm;
            return reply(c, "< ok >");
        }
        if (command == "rawmode" || command == "bcmmode" || command == "send") {
            if (c.mode == Mode::NoBus)
                return refuse(c, "no bus open");
        }
        if (command == "rawmode") {
            if (w.size() != 1)
                return refuse(c, "rawmode takes no arguments");
            reply(c, "< ok >");
            if (c.mode != Mode::Raw) {
                discardPending(c);
                c.mode = Mode::Raw;
                c.framesFrom = Clock::now() + options.rawModeSettle;
            }
            return;
        }
        if (command == "bcmmode") {
            reply(c, "< ok >");
            c.mode = Mode::Bcm;
            return;
        }
        if (command == "send") {
            vbus::Frame frame;
            std::string error;
            if (!SocketcandText::parseSend(w, &frame, &error))
                return refuse(c, error);
            if (!c.member->send(frame, &error))
                return refuse(c, "send failed: " + error);
            return;
        }
        if (kUnsupported.count(command))
            return refuse(c, "command not supported: " + command);
        return refuse(c, "unknown command " + command.substr(0, 32));
    }

    void readFrom(Client& c)
    {
        char buffer[kReadChunk];
        std::vector<SocketcandText::ElementReader::Item> items;
        for (int turn = 0; turn < kReadsPerTurn && !c.dead && c.waiting() < kOutputHold; ++turn) {
            ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                c.dead = true; // closed or reset
                break;
            }
            items.clear();
            c.reader.feed(buffer, std::size_t(n), &items);
            for (const auto& item : items) {
                if (c.dead)
                    break;
                if (item.complete)
                    handleElement(c, item.text);
                else
                    refuse(c, item.text);
            }
        }
    }

    bool wantsFrames(const Client& c, Clock::time_point now) const
    {
        if (!c.member || c.dead)
            return false;
        if (c.mode == Mode::Bcm)
            return true; // taken and dropped: no subscriptions in this mode
        return c.mode == Mode::Raw && now >= c.framesFrom && c.waiting() < kOutputHold;
    }

    void takeFrames(Client& c)
    {
        if (c.mode == Mode::Bcm) {
            discardPending(c);
            return;
        }
        for (std::size_t i = 0; i < kFramesPerTurn && c.waiting() < kOutputHold; ++i) {
            auto f = c.member->receive(std::chrono::milliseconds(0));
            if (!f)
                break;
            reply(c, SocketcandText::frameElement(*f, uint64_t(int64_t(f->timestampUs) + wallOffsetUs)));
        }
    }

    void acceptAll()
    {
        while (true) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // EAGAIN, or out of descriptors: try again on the next readiness
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // A fixed kernel buffer keeps a slow reader's backlog here, under
            // kOutputHold, instead of up to megabytes in the kernel.
            int sendBuffer = int(kSocketSendBuffer);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
            auto c = std::make_unique<Client>();
            c->fd = fd;
            if (list.size() >= options.maxClients) {
                refuse(*c, "too many clients");
                flush(*c);
                continue;
            }
            c->out = "< hi >";
            flush(*c);
            list.push_back(std::move(c));
            clients = list.size();
        }
    }

    void serve()
    {
        std::vector<pollfd> fds;
        std::vector<int> socketSlot; // per client: its socket's index in fds
        while (running) {
            const auto now = Clock::now();
            fds.clear();
            fds.push_back({ wakePipe[0], POLLIN, 0 });
            fds.push_back({ listenFd, POLLIN, 0 });
            socketSlot.assign(list.size(), -1);
            int timeoutMs = -1;
            for (std::size_t i = 0; i < list.size(); ++i) {
                Client& c = *list[i];
                short events = c.waiting() < kOutputHold ? POLLIN : 0;
                if (c.waiting() > 0)
                    events |= POLLOUT;
                socketSlot[i] = int(fds.size());
                fds.push_back({ c.fd, events, 0 });
                if (wantsFrames(c, now)) {
                    fds.push_back({ c.member->waitHandle(), POLLIN, 0 });
                } else if (c.mode == Mode::Raw && now < c.framesFrom) {
                    auto ms = std::chrono::ceil<std::chrono::milliseconds>(c.framesFrom - now).count();
                    timeoutMs = timeoutMs < 0 ? int(ms) : std::min(timeoutMs, int(ms));
                }
            }
            int n = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "tarvik-socketcand: %s\n", errnoText("poll").c_str());
                break;
            }
            if (fds[0].revents)
                break; // stop()

            const auto after = Clock::now();
            for (std::size_t i = 0; i < socketSlot.size(); ++i) {
                Client& c = *list[i];
                const short rev = fds[std::size_t(socketSlot[i])].revents;
                if (rev & POLLIN)
                    readFrom(c);
                else if (rev & (POLLERR | POLLHUP | POLLNVAL))
                    c.dead = true;
                if (wantsFrames(c, after))
                    takeFrames(c);
                if (!c.dead && c.waiting() > 0)
                    flush(c);
            }
            list.erase(
                std::remove_if(list.begin(), list.end(), [](const auto& c) { return c->dead; }), list.end());
            if (fds[1].revents)
                acceptAll();
            clients = list.size();
        }
        list.clear();
        clients = 0;
        running = false;
    }
};

SocketcandBridge::SocketcandBridge(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

SocketcandBridge::~SocketcandBridge()
{
    stop();
}

std::unique_ptr<SocketcandBridge> SocketcandBridge::start(const Options& options, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::unique_ptr<SocketcandBridge> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!vbus::isValidBusName(options.bus))
        return fail("invalid bus name \"" + options.bus + "\"");
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->root = options.vbusRoot.empty() ? vbus::rootFolder() : options.vbusRoot;
    {
        // Joining once here reports an unusable bus folder now, not to the first client.
        std::string why;
        if (!vbus::Member::joinAt(impl->root, options.bus, &why))
            return fail("cannot join bus \"" + options.bus + "\": " + why);
    }
    if (::pipe2(impl->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(errnoText("pipe"));
    impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0)
        return fail(errnoText("socket"));
    int one = 1;
    ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail(errnoText(("cannot listen on 127.0.0.1:" + std::to_string(options.port)).c_str()));
    if (::listen(impl->listenFd, 64) != 0)
        return fail(errnoText("listen"));
    socklen_t len = sizeof(addr);
    if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(errnoText("getsockname"));
    impl->port = ntohs(addr.sin_port);
    impl->wallOffsetUs = int64_t(wallClockUs()) - int64_t(vbus::nowUs());

    impl->running = true;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<SocketcandBridge>(new SocketcandBridge(std::move(impl)));
}

void SocketcandBridge::stop()
{
    std::lock_guard<std::mutex> lock(d->stopMutex);
    if (!d->thread.joinable())
        return;
    d->running = false;
    char byte = 1;
    (void)!::write(d->wakePipe[1], &byte, 1);
    d->thread.join();
}

bool SocketcandBridge::isRunning() const
{
    return d->running;
}

uint16_t SocketcandBridge::port() const
{
    return d->port;
}

const std::string& SocketcandBridge::bus() const
{
    return d->options.bus;
}

std::size_t SocketcandBridge::clientCount() const
{
    return d->clients;
}
