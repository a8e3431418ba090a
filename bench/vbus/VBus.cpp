#include "VBus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace vbus {

namespace {

// Wire layout of one datagram (host byte order: members share one machine).
constexpr uint32_t kMagic = 0x31425654; // "TVB1"
constexpr std::size_t kWireSize = 28;
constexpr uint8_t kFlagExtended = 0x01;
constexpr uint8_t kFlagError = 0x02;
constexpr uint8_t kFlagRemote = 0x04;
constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kLockName = ".lock";
// A sender rereads the folder at least this often, for the sockets of
// members whose process died without leaving.
constexpr uint64_t kPeerRescanUs = 1000000;
constexpr std::size_t kDone = std::size_t(-1);

void put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
void put64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void encode(const Frame& f, uint8_t* out)
{
    put32(out, kMagic);
    put32(out + 4, f.id);
    out[8] = uint8_t(
        (f.extended ? kFlagExtended : 0) | (f.errorFrame ? kFlagError : 0) | (f.remote ? kFlagRemote : 0));
    out[9] = f.dlc;
    out[10] = out[11] = 0;
    std::memcpy(out + 12, f.data.data(), 8);
    put64(out + 20, f.timestampUs);
}

std::optional<Frame> decode(const uint8_t* in, std::size_t size)
{
    if (size != kWireSize || get32(in) != kMagic)
        return std::nullopt;
    Frame f;
    f.id = get32(in + 4);
    f.extended = in[8] & kFlagExtended;
    f.errorFrame = in[8] & kFlagError;
    f.remote = in[8] & kFlagRemote;
    f.dlc = in[9];
    std::memcpy(f.data.data(), in + 12, 8);
    f.timestampUs = get64(in + 20);
    if (!f.isValid())
        return std::nullopt;
    return f;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool makeFolder(const std::string& path, std::string* error)
{
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st { };
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    if (error)
        *error = errnoText(("cannot create folder " + path).c_str());
    return false;
}

bool fillAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::atomic<unsigned> g_memberSequence { 0 };

// Several copies of this code can live in one process (a program and the
// fake drivers it loads each link one): a random tag per copy keeps their
// member names apart.
const std::string& copyTag()
{
    static const std::string tag = [] {
        std::random_device rd;
        char text[16];
        std::snprintf(text, sizeof(text), "%08x", unsigned(rd()));
        return std::string(text);
    }();
    return tag;
}

// True when a socket file exists but nobody is bound to it.
bool isStaleSocket(const sockaddr_un& addr)
{
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool stale = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0
        && errno == ECONNREFUSED;
    ::close(probe);
    return stale;
}

} // namespace

std::string rootFolder()
{
    if (const char* dir = std::getenv("TARVIK_VBUS_DIR"); dir && *dir)
        return dir;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    return base + "/tarvik-vbus-" + std::to_string(::getuid());
}

struct Member::Impl {
    std::string bus;
    std::string folder;
    std::string path;
    std::string lockPath;

    int sock = -1;
    int lockFd = -1;
    int stopPipe[2] = { -1, -1 }; // wakes the drain thread
    int notifyPipe[2] = { -1, -1 }; // readable while a frame waits

    std::thread drainer;
    std::atomic<bool> open { false };

    // Receive side: filled by the drain thread.
    mutable std::mutex queueMutex;
    std::condition_variable queueCond;
    std::deque<Frame> queue;
    bool notifySignalled = false;
    // The notify pipe is kept only once someone asked for waitHandle():
    // members read by receive() alone cost no pipe write per frame.
    bool notifyUsed = false;
    std::atomic<uint64_t> droppedCount { 0 };
    std::mutex hookMutex; // held while the hook runs
    std::function<void()> arrivalHook;

    // Send side: one sender at a time per member; the lock file orders all members.
    std::mutex sendMutex;
    struct Peer {
        std::string path;
        sockaddr_un addr {};
        bool congested = false; // its queue stayed full: not waited for until it takes a frame
        bool gone = false; // left or vanished: dropped after this send
    };
    std::vector<Peer> peers; // the other members, as last read from the folder
    std::vector<std::size_t> full; // peers found full in this send (kept for its capacity)
    // The bus's member generation: a counter in the lock file, mapped, that
    // every join and leave raises, so a sender rereads the folder only when
    // it changed (and once a second for sockets left by dead processes).
    uint64_t* generation = nullptr;
    uint64_t peersGeneration = 0;
    uint64_t peersReadUs = 0;
    bool peersRead = false;

    ~Impl() { shutdown(); }

    void setNotifiedLocked(bool want)
    {
        if (!notifyUsed || want == notifySignalled)
            return;
        char byte = 1;
        if (want) {
            if (::write(notifyPipe[1], &byte, 1) == 1)
                notifySignalled = true;
        } else {
            if (::read(notifyPipe[0], &byte, 1) == 1)
                notifySignalled = false;
        }
    }

    void drainLoop()
    {
        uint8_t buffer[64];
        pollfd fds[2] = { { sock, POLLIN, 0 }, { stopPipe[0], POLLIN, 0 } };
        while (true) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            // Take everything that is waiting before waking the reader.
            std::vector<Frame> batch;
            while (true) {
                ssize_t got = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got < 0)
                    break;
                if (auto f = decode(buffer, std::size_t(got)))
                    batch.push_back(*f);
            }
            if (batch.empty())
                continue;
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                for (const Frame& f : batch) {
                    if (queue.size() >= kQueueCapacity) {
                        droppedCount++;
                        continue;
                    }
                    queue.push_back(f);
                }
                setNotifiedLocked(!queue.empty());
                queueCond.notify_all();
            }
            std::lock_guard<std::mutex> hook(hookMutex);
            if (arrivalHook)
                arrivalHook();
        }
    }

    uint64_t currentGeneration() const
    {
        return generation ? __atomic_load_n(generation, __ATOMIC_ACQUIRE) : 0;
    }

    void raiseGeneration()
    {
        if (generation)
            __atomic_add_fetch(generation, 1, __ATOMIC_ACQ_REL);
    }

    void refreshPeersLocked()
    {
        const uint64_t now = nowUs();
        const uint64_t gen = currentGeneration();
        if (peersRead && generation && gen == peersGeneration && now - peersReadUs < kPeerRescanUs)
            return;
        peersRead = true;
        peersGeneration = gen;
        peersReadUs = now;
        std::vector<std::string> paths;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                std::string name = e->d_name;
                if (!endsWith(name, kSocketSuffix))
                    continue;
                std::string full = folder + "/" + name;
                if (full != path)
                    paths.push_back(full);
            }
            ::closedir(dir);
        }
        std::sort(paths.begin(), paths.end());
        std::vector<Peer> fresh;
        fresh.reserve(paths.size());
        for (std::string& p : paths) {
            Peer peer;
            if (!fillAddress(p, &peer.addr))
                continue;
            // A peer known before keeps its state.
            for (const Peer& old : peers) {
                if (old.path == p)
                    peer.congested = old.congested;
            }
            peer.path = std::move(p);
            fresh.push_back(std::move(peer));
        }
        peers = std::move(fresh);
    }

    // Sends the datagram to `peer`, waiting for room at most until the
    // socket's send time-out when `wait`; notes what became of the peer.
    // True when it took the frame.
    bool sendToLocked(Peer& peer, const uint8_t* wire, bool wait)
    {
        ssize_t sent;
        do {
            sent = ::sendto(sock, wire, kWireSize, wait ? 0 : MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&peer.addr), sizeof(peer.addr));
        } while (sent < 0 && errno == EINTR);
        if (sent == ssize_t(kWireSize)) {
            peer.congested = false;
            return true;
        }
        const int err = errno;
        switch (err) {
        case ECONNREFUSED: // nobody reads this socket any more: a vanished member
            ::unlink(peer.path.c_str());
            peer.gone = true;
            raiseGeneration();
            break;
        case ENOENT: // the member left
            peer.gone = true;
            break;
        default:
            break;
        }
        errno = err;
        return false;
    }

    void shutdown()
    {
        bool wasOpen = open.exchange(false);
        if (drainer.joinable()) {
            char byte = 1;
            (void)!::write(stopPipe[1], &byte, 1);
            drainer.join();
        }
        if (wasOpen && !path.empty()) {
            ::unlink(path.c_str());
            raiseGeneration();
        }
        if (generation) {
            ::munmap(generation, sizeof(uint64_t));
            generation = nullptr;
        }
        for (int* fd : { &sock, &lockFd, &stopPipe[0], &stopPipe[1] }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.clear();
            setNotifiedLocked(false);
        }
        queueCond.notify_all();
        // The notify pipe stays open until destruction: waitHandle() stays valid.
    }
};

Member::Member(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

Member::~Member()
{
    close();
    for (int& fd : d->notifyPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::unique_ptr<Member> Member::join(const std::string& bus, std::string* error)
{
    return joinAt(rootFolder(), bus, error);
}

std::unique_ptr<Member> Member::joinAt(const std::string& root, const std::string& bus, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::unique_ptr<Member> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!isValidBusName(bus))
        return fail("invalid bus name \"" + bus + "\"");
    if (root.empty())
        return fail("no root folder for the bus");
    if (!makeFolder(root, error))
        return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->bus = bus;
    impl->folder = root + "/" + bus;
    if (!makeFolder(impl->folder, error))
        return nullptr;
    impl->lockPath = impl->folder + "/" + kLockName;

    if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0 || ::pipe2(impl->notifyPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(errnoText("pipe"));

    impl->lockFd = ::open(impl->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (impl->lockFd < 0)
        return fail(errnoText(("cannot open " + impl->lockPath).c_str()));
    // The member generation lives in the lock file's first 8 bytes. Without
    // it the folder is read on every send.
    struct stat lockStat { };
    if (::fstat(impl->lockFd, &lockStat) == 0
        && (lockStat.st_size >= off_t(sizeof(uint64_t))
            || ::ftruncate(impl->lockFd, sizeof(uint64_t)) == 0)) {
        void* mapped = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, impl->lockFd, 0);
        if (mapped != MAP_FAILED)
            impl->generation = static_cast<uint64_t*>(mapped);
    }

    impl->sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->sock < 0)
        return fail(errnoText("socket"));
    sockaddr_un addr {};
    for (int attempt = 0;; ++attempt) {
        impl->path = impl->folder + "/" + std::to_string(::getpid()) + "-" + copyTag() + "-"
            + std::to_string(g_memberSequence++) + kSocketSuffix;
        if (!fillAddress(impl->path, &addr))
            return fail("socket path too long: " + impl->path);
        if (::bind(impl->sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            break;
        if (errno != EADDRINUSE || attempt > 100)
            return fail(errnoText(("cannot bind " + impl->path).c_str()));
        if (isStaleSocket(addr)) // left by a dead process that had our pid
            ::unlink(impl->path.c_str());
    }
    timeval tv {};
    tv.tv_sec = 0;
    tv.tv_usec = suseconds_t(std::chrono::microseconds(kSendTimeout).count());
    ::setsockopt(impl->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rcvbuf = 1 << 20;
    ::setsockopt(impl->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

    impl->open = true;
    impl->raiseGeneration();
    Impl* raw = impl.get();
    impl->drainer = std::thread([raw] { raw->drainLoop(); });
    return std::unique_ptr<Member>(new Member(std::move(impl)));
}

bool Member::send(const Frame& frame, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!frame.isValid())
        return fail("invalid frame");
    std::lock_guard<std::mutex> guard(d->sendMutex);
    if (!d->open)
        return fail("member closed");

    while (::flock(d->lockFd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(errnoText("flock"));
    }
    Frame f = frame;
    if (f.timestampUs == 0)
        f.timestampUs = nowUs();
    uint8_t wire[kWireSize];
    encode(f, wire);

    d->refreshPeersLocked();
    // Everyone with room gets the frame first; then the sender waits for
    // those whose queue was full, all within one send time-out. A member
    // still full misses the frame and is not waited for again until it
    // takes one.
    d->full.clear();
    for (std::size_t i = 0; i < d->peers.size(); ++i) {
        Impl::Peer& peer = d->peers[i];
        if (!d->sendToLocked(peer, wire, false) && !peer.gone && errno == EAGAIN && !peer.congested)
            d->full.push_back(i);
    }
    if (!d->full.empty()) {
        // Turn by turn, a millisecond each, so a member that stays full
        // does not use up the time of one that drains.
        const uint64_t deadline = nowUs() + uint64_t(std::chrono::microseconds(kSendTimeout).count());
        std::size_t left = d->full.size();
        for (uint64_t now = nowUs(); left > 0 && now < deadline; now = nowUs()) {
            for (std::size_t& i : d->full) {
                if (i == kDone)
                    continue;
                Impl::Peer& peer = d->peers[i];
                const uint64_t slice = std::min<uint64_t>(1000, deadline > now ? deadline - now : 0);
                timeval tv {};
                tv.tv_usec = suseconds_t(std::max<uint64_t>(slice, 1));
                ::setsockopt(d->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                if (d->sendToLocked(peer, wire, true) || peer.gone) {
                    i = kDone;
                    --left;
                }
            }
        }
        for (std::size_t i : d->full) {
            if (i != kDone)
                d->peers[i].congested = true;
        }
    }
    d->peers.erase(
        std::remove_if(d->peers.begin(), d->peers.end(), [](const Impl::Peer& p) { return p.gone; }),
        d->peers.end());
    ::flock(d->lockFd, LOCK_UN);
    return true;
}

std::optional<Frame> Member::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(d->queueMutex);
    auto ready = [&] { return !d->queue.empty() || !d->open; };
    if (timeout.count() > 0)
        d->queueCond.wait_for(lock, timeout, ready);
    if (d->queue.empty() || !d->open)
        return std::nullopt;
    Frame f = d->queue.front();
    d->queue.pop_front();
    if (d->queue.empty())
        d->setNotifiedLocked(false);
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
    std::lock_guard<std::mutex> lock(d->queueMutex);
    if (!d->notifyUsed) {
        d->notifyUsed = true;
        d->setNotifiedLocked(!d->queue.empty());
    }
    return d->notifyPipe[0];
}

void Member::setArrivalHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(d->hookMutex);
    d->arrivalHook = std::move(hook);
}

void Member::close()
{
    std::lock_guard<std::mutex> guard(d->sendMutex);
    d->shutdown();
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
