// A fake RP1210C driver on the virtual bus, behaving as vendor drivers do
// for the J1939 protocol.
//
// Each connected client is a node of its own on the bus named by
// $TARVIK_VBUS_NAME (default "default"). The driver:
// - starts with every filter discarding (command 3 lets everything pass,
//   command 17 discards again);
// - claims an address on "protect J1939 address" (command 19): sends the
//   address claim, and within the claim time (250 ms; claim_ms=, or
//   $TARVIK_FAKE_RP1210_CLAIM_MS) loses to a claim whose NAME is not
//   greater, then sends "cannot claim" from 0xFE and answers 146; once held
//   it defends the address against greater NAMEs, gives it up to smaller
//   ones, and answers requests for the address claim;
// - packs messages of more than 8 bytes into J1939-21 transport transfers:
//   BAM to the global address (50 ms between packets; bam_gap_ms=, or
//   $TARVIK_FAKE_RP1210_BAM_GAP_MS) and RTS/CTS to one address;
// - unpacks BAM transfers from anyone and RTS/CTS transfers to an address
//   it holds (16 packets per CTS) into whole messages, within the J1939-21
//   time-outs;
// - stamps each message read with the bus time in milliseconds;
// - reads blocking (command 215 sets the longest wait) or not.
//
// Faults (see FakeControl.h): fail_connect makes ClientConnect return the
// code; fail_send makes SendMessage return it; pull ends blocked reads and
// fails every call on a connected client with 142.

#include "FakeControl.h"
#include "RP1210Api.h"
#include "VBus.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// J1939-21 transport timers.
constexpr milliseconds kTr { 200 };
constexpr milliseconds kTh { 500 };
constexpr milliseconds kT1 { 750 };
constexpr milliseconds kT2 { 1250 };
constexpr milliseconds kT3 { 1250 };
constexpr milliseconds kT4 { 1050 };
static_assert(kTr < kTh && kTh < kT1, "J1939-21 timers are ordered");
// A broadcast reception held open this long on the host's clock is dropped;
// its T1 is checked on the bus time of its packets.
constexpr milliseconds kBamCleanup { 10 * kT1 };

constexpr uint32_t kPgnRequest = 0xEA00;
constexpr uint32_t kPgnTpDt = 0xEB00;
constexpr uint32_t kPgnTpCm = 0xEC00;
constexpr uint32_t kPgnAddressClaimed = 0xEE00;
constexpr uint8_t kCmRts = 16;
constexpr uint8_t kCmCts = 17;
constexpr uint8_t kCmEndOfMsgAck = 19;
constexpr uint8_t kCmBam = 32;
constexpr uint8_t kCmAbort = 255;
constexpr uint8_t kAbortTimeout = 3;
constexpr uint8_t kAbortBadSequence = 7;
constexpr uint8_t kGlobal = 0xFF;
constexpr uint8_t kNullAddress = 0xFE;
constexpr uint8_t kTpPriority = 7;

constexpr int kMaxClients = 16;
constexpr int kCtsWindow = 16;
constexpr std::size_t kMaxQueuedSends = 256;
constexpr std::size_t kDefaultRxBytes = 8192;
// The longest wait of a client's timer thread with no transfer or claim
// under way.
constexpr milliseconds kIdleWait { 1000 };

struct J1939 {
    uint8_t priority = 6;
    uint32_t pgn = 0; // PDU1: low byte 0
    uint8_t source = 0;
    uint8_t destination = kGlobal;
    std::vector<uint8_t> data;
};

bool isPdu1(uint32_t pgn)
{
    return ((pgn >> 8) & 0xFF) < 0xF0;
}

uint32_t makeId(const J1939& m)
{
    const uint32_t pf = (m.pgn >> 8) & 0xFF;
    const uint32_t ps = pf < 0xF0 ? m.destination : (m.pgn & 0xFF);
    return (uint32_t(m.priority & 7) << 26) | (((m.pgn >> 16) & 3) << 24) | (pf << 16) | (ps << 8) | m.source;
}

J1939 fromFrame(const vbus::Frame& f)
{
    J1939 m;
    m.priority = uint8_t((f.id >> 26) & 7);
    const uint32_t pf = (f.id >> 16) & 0xFF;
    const uint32_t ps = (f.id >> 8) & 0xFF;
    m.pgn = (((f.id >> 24) & 3) << 16) | (pf << 8) | (pf < 0xF0 ? 0 : ps);
    m.destination = pf < 0xF0 ? uint8_t(ps) : kGlobal;
    m.source = uint8_t(f.id & 0xFF);
    m.data.assign(f.data.begin(), f.data.begin() + f.dlc);
    return m;
}

vbus::Frame toFrame(const J1939& m)
{
    vbus::Frame f;
    f.id = makeId(m);
    f.dlc = uint8_t(std::min<std::size_t>(m.data.size(), 8));
    std::copy_n(m.data.begin(), f.dlc, f.data.begin());
    return f;
}

uint64_t nameValue(const uint8_t* bytes)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return v;
}

std::array<uint8_t, 8> cmData(uint8_t control, int size, int packets, uint8_t fourth, uint32_t pgn)
{
    return { control, uint8_t(size & 0xFF), uint8_t((size >> 8) & 0xFF), uint8_t(packets), fourth,
        uint8_t(pgn & 0xFF), uint8_t((pgn >> 8) & 0xFF), uint8_t((pgn >> 16) & 0xFF) };
}

std::array<uint8_t, 8> abortData(uint8_t reason, uint32_t pgn)
{
    return { kCmAbort, reason, 0xFF, 0xFF, 0xFF, uint8_t(pgn & 0xFF), uint8_t((pgn >> 8) & 0xFF),
        uint8_t((pgn >> 16) & 0xFF) };
}

struct RxSession {
    bool bam = false;
    uint8_t priority = kTpPriority;
    uint32_t pgn = 0;
    int size = 0;
    int packets = 0;
    int maxPerCts = 255; // the sender's limit of packets per CTS
    int nextSeq = 1;
    int windowEnd = 0; // last packet allowed by our CTS
    std::vector<uint8_t> data;
    Clock::time_point deadline;
    // A broadcast's T1 is kept on the bus time of its frames, as an adapter
    // stamping in hardware does: a reader that is late to its frames on a
    // loaded host still takes a broadcast whose packets came in time.
    uint64_t lastStampUs = 0;
};

struct Claim {
    enum class State { Claiming, Claimed, Lost } state = State::Claiming;
    std::array<uint8_t, 8> name {};
    Clock::time_point until;
};

struct Outgoing {
    J1939 message;
    bool bam = false;
    std::shared_ptr<std::promise<int>> done; // set for a blocking send
};

struct Settings {
    std::atomic<long> claimMs { fake::envNumber("TARVIK_FAKE_RP1210_CLAIM_MS", 250) };
    std::atomic<long> bamGapMs { fake::envNumber("TARVIK_FAKE_RP1210_BAM_GAP_MS", 50) };
};

fake::Script g_script;
Settings g_settings;
// Frames from the bus the clients' receive threads have handled: a test
// waits for it instead of guessing how long the driver takes.
std::atomic<long> g_framesHandled { 0 };
// Blocking reads that found nothing and had to wait, and messages read:
// a burst read with fewer waits than messages was taken in one wake-up.
std::atomic<long> g_readWaits { 0 };
std::atomic<long> g_messagesRead { 0 };
std::atomic<long> g_failedReads { 0 };
// Set on a thread that holds a client's sessionsMutex: its sends are posted.
thread_local bool t_postSends = false;

class Client {
public:
    Client(int id, int device, bool appPacketizes, std::size_t rxCapacity, std::unique_ptr<vbus::Member> bus)
        : id(id)
        , device(device)
        , appPacketizes(appPacketizes)
        , rxCapacity(rxCapacity)
        , bus(std::move(bus))
    {
        // Frames are handled where the bus member takes them, as a vendor
        // driver handles what its adapter hands over: one thread between
        // the bus and a blocked read.
        this->bus->setArrivalHook([this] { onArrival(); });
        onArrival(); // what came between the join and the hook
        worker = std::thread([this] { runTimers(); });
        sender = std::thread([this] { runSend(); });
    }

    ~Client() { stop(); }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!open && !worker.joinable())
                return;
            open = false;
            for (Outgoing& o : txQueue) {
                if (o.done)
                    o.done->set_value(rp1210::kErrClientDisconnected);
            }
            txQueue.clear();
        }
        bus->setArrivalHook(nullptr); // returns once a running hook ended
        bus->close();
        notifyAll();
        if (worker.joinable())
            worker.join();
        if (sender.joinable())
            sender.join();
    }

    void notifyAll()
    {
        rxCv.notify_all();
        txCv.notify_all();
        ctrlCv.notify_all();
        claimCv.notify_all();
        wakeTimers();
    }

    void pull()
    {
        bus->close();
        // The pulled flag is set outside this client's lock: taking the lock
        // once before the wake-up reaches a waiter that checked the flag and
        // was about to wait, instead of losing the wake-up to it.
        {
            std::lock_guard<std::mutex> lock(m);
        }
        notifyAll();
    }

    bool isOpen() const { return open; }

    // --- the calls -------------------------------------------------------

    short read(char* buffer, short size, bool block)
    {
        std::unique_lock<std::mutex> lock(m);
        auto ready = [&] { return !rx.empty() || !open || g_script.pulled; };
        if (block && !ready())
            ++g_readWaits;
        if (block) {
            if (blockTimeoutMs <= 0)
                rxCv.wait(lock, ready);
            else
                rxCv.wait_for(lock, milliseconds(blockTimeoutMs), ready);
        }
        if (g_script.pulled) {
            ++g_failedReads;
            return -rp1210::kErrHardwareNotResponding;
        }
        if (!open)
            return -rp1210::kErrClientDisconnected;
        if (rx.empty())
            return 0;
        std::vector<uint8_t> message = std::move(rx.front());
        rx.pop_front();
        rxBytes -= message.size();
        ++g_messagesRead;
        if (int(message.size()) > size)
            return -rp1210::kErrMessageTooLong;
        std::memcpy(buffer, message.data(), message.size());
        return short(message.size());
    }

    short send(const J1939& message, bool bam, bool block)
    {
        if (appPacketizes && message.data.size() > 8)
            return rp1210::kErrMessageTooLong;
        std::shared_ptr<std::promise<int>> done;
        std::future<int> result;
        {
            std::lock_guard<std::mutex> lock(m);
            if (auto it = claims.find(message.source);
                it != claims.end() && it->second.state == Claim::State::Lost)
                return rp1210::kErrAddressLost;
            if (txQueue.size() >= kMaxQueuedSends)
                return rp1210::kErrTxQueueFull;
            if (block) {
                done = std::make_shared<std::promise<int>>();
                result = done->get_future();
            }
            txQueue.push_back(Outgoing { message, bam, done });
        }
        txCv.notify_one();
        return block ? short(result.get()) : short(0);
    }

    void setFilters(bool pass)
    {
        std::lock_guard<std::mutex> lock(m);
        filtersPass = pass;
    }

    void setBlockTimeout(int ms)
    {
        std::lock_guard<std::mutex> lock(m);
        blockTimeoutMs = ms;
    }

    short protect(uint8_t address, const uint8_t* name, bool blockUntilDone)
    {
        if (address == kGlobal || address == kNullAddress)
            return rp1210::kErrCannotClaimBroadcastAddress;
        Claim claim;
        std::copy_n(name, 8, claim.name.begin());
        claim.until = Clock::now() + milliseconds(g_settings.claimMs.load());
        {
            std::lock_guard<std::mutex> lock(m);
            claims[address] = claim;
        }
        wakeTimers(); // the claim's time ends before the timer thread's wait
        sendClaim(address, claim.name);
        if (!blockUntilDone)
            return 0;
        std::unique_lock<std::mutex> lock(m);
        claimCv.wait_until(
            lock, claim.until, [&] { return claims[address].state != Claim::State::Claiming || !open; });
        Claim& c = claims[address];
        if (c.state == Claim::State::Claiming && Clock::now() >= c.until)
            c.state = Claim::State::Claimed;
        if (!open)
            return rp1210::kErrClientDisconnected;
        return c.state == Claim::State::Lost ? short(rp1210::kErrAddressClaimFailed) : short(0);
    }

    const int id;
    const int device;

private:
    // --- receive side: the bus member's thread and the timer thread ------
    //
    // The member's thread hands each batch of frames to onArrival, which
    // handles them under sessionsMutex. Frames it has to send (CTS, EoMA,
    // aborts, address claims) are posted to the timer thread: a send waits
    // for the other members' room, and the member's thread must go on
    // draining meanwhile. The timer thread sends what was posted, ends the
    // transfers past their time-outs and settles the claims.

    void onArrival()
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        t_postSends = true;
        while (auto f = bus->receive(milliseconds(0)))
            handleFrame(*f);
        t_postSends = false;
        if (!outbox.empty())
            timerCv.notify_one();
    }

    // Sleeps until a post, the next transfer deadline or claim time, or a
    // close.
    void runTimers()
    {
        std::unique_lock<std::mutex> lock(sessionsMutex);
        t_postSends = true;
        while (open && bus->isOpen()) {
            const auto now = Clock::now();
            expireSessions(now);
            settleClaims(now);
            if (!outbox.empty()) {
                std::deque<J1939> out;
                out.swap(outbox);
                lock.unlock();
                for (const J1939& frame : out)
                    bus->send(toFrame(frame));
                lock.lock();
                continue;
            }
            timersChanged = false;
            timerCv.wait_for(lock, nextWait(),
                [&] { return !outbox.empty() || timersChanged || !open || !bus->isOpen(); });
        }
    }

    void wakeTimers()
    {
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            timersChanged = true;
        }
        timerCv.notify_all();
    }

    // Sent at once, or posted to the timer thread from the member's thread
    // and from the timer thread itself (both hold sessionsMutex).
    void sendJ1939(const J1939& msg)
    {
        if (t_postSends)
            outbox.push_back(msg);
        else
            bus->send(toFrame(msg));
    }

    // Under sessionsMutex.
    milliseconds nextWait()
    {
        const auto now = Clock::now();
        auto until = now + kIdleWait;
        for (const auto& [key, session] : sessions)
            until = std::min(until, session.deadline);
        {
            std::lock_guard<std::mutex> lock(m);
            for (const auto& [address, claim] : claims) {
                if (claim.state == Claim::State::Claiming)
                    until = std::min(until, claim.until);
            }
        }
        const auto wait = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
        return std::max(wait, milliseconds(1));
    }

    void handleFrame(const vbus::Frame& f)
    {
        struct Counted {
            ~Counted() { ++g_framesHandled; }
        } counted;
        if (!f.extended || f.errorFrame || f.remote)
            return; // not J1939
        J1939 m = fromFrame(f);
        const uint32_t stamp = uint32_t(f.timestampUs / 1000u);
        if (!appPacketizes) {
            if (m.pgn == kPgnTpCm) {
                handleConnectionManagement(m, f.timestampUs);
                return;
            }
            if (m.pgn == kPgnTpDt) {
                handleData(m, stamp, f.timestampUs);
                return;
            }
        }
        if (m.pgn == kPgnAddressClaimed && m.data.size() >= 8)
            handleClaim(m);
        if (m.pgn == kPgnRequest && m.data.size() >= 3
            && (uint32_t(m.data[0]) | (uint32_t(m.data[1]) << 8) | (uint32_t(m.data[2]) << 16))
                == kPgnAddressClaimed)
            answerClaimRequest(m.destination);
        deliver(m, stamp);
    }

    void deliver(const J1939& msg, uint32_t stamp)
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(10 + msg.data.size());
        bytes.push_back(uint8_t(stamp >> 24));
        bytes.push_back(uint8_t(stamp >> 16));
        bytes.push_back(uint8_t(stamp >> 8));
        bytes.push_back(uint8_t(stamp));
        bytes.push_back(uint8_t(msg.pgn & 0xFF));
        bytes.push_back(uint8_t((msg.pgn >> 8) & 0xFF));
        bytes.push_back(uint8_t((msg.pgn >> 16) & 0xFF));
        bytes.push_back(uint8_t(msg.priority & 7));
        bytes.push_back(msg.source);
        bytes.push_back(isPdu1(msg.pgn) ? msg.destination : kGlobal);
        bytes.insert(bytes.end(), msg.data.begin(), msg.data.end());
        {
            std::lock_guard<std::mutex> lock(m);
            if (!filtersPass)
                return;
            if (rxBytes + bytes.size() > rxCapacity)
                return; // receive buffer full: the message is lost
            rxBytes += bytes.size();
            rx.push_back(std::move(bytes));
        }
        rxCv.notify_all();
    }

    bool holds(uint8_t address)
    {
        std::lock_guard<std::mutex> lock(m);
        auto it = claims.find(address);
        return it != claims.end() && it->second.state != Claim::State::Lost;
    }

    void sendControl(uint8_t from, uint8_t to, const std::array<uint8_t, 8>& data)
    {
        J1939 cm;
        cm.priority = kTpPriority;
        cm.pgn = kPgnTpCm;
        cm.source = from;
        cm.destination = to;
        cm.data.assign(data.begin(), data.end());
        sendJ1939(cm);
    }

    void sendCts(uint8_t us, uint8_t peer, RxSession& s)
    {
        const int left = s.packets - (s.nextSeq - 1);
        const int window = std::min({ kCtsWindow, s.maxPerCts, left });
        s.windowEnd = s.nextSeq - 1 + window;
        sendControl(us, peer,
            { kCmCts, uint8_t(window), uint8_t(s.nextSeq), 0xFF, 0xFF, uint8_t(s.pgn & 0xFF),
                uint8_t((s.pgn >> 8) & 0xFF), uint8_t((s.pgn >> 16) & 0xFF) });
        s.deadline = Clock::now() + kT2;
    }

    void handleConnectionManagement(const J1939& msg, uint64_t stampUs)
    {
        if (msg.data.size() < 8)
            return;
        const uint8_t control = msg.data[0];
        const uint32_t pgn = msg.data[5] | (uint32_t(msg.data[6]) << 8) | (uint32_t(msg.data[7]) << 16);
        const int size = msg.data[1] | (msg.data[2] << 8);
        const int packets = msg.data[3];
        const auto key = std::make_pair(msg.source, msg.destination);
        const bool announcementOk = size >= 9 && size <= rp1210::kMaxJ1939Data && packets == (size + 6) / 7;

        switch (control) {
        case kCmBam:
            if (msg.destination != kGlobal || !announcementOk)
                return;
            sessions[key] = RxSession { true, msg.priority, pgn, size, packets, 255, 1, packets, {},
                Clock::now() + kBamCleanup, stampUs };
            return;
        case kCmRts: {
            if (msg.destination == kGlobal || !holds(msg.destination) || !announcementOk)
                return;
            RxSession s { false, msg.priority, pgn, size, packets, msg.data[4] == 0 ? 255 : msg.data[4], 1, 0,
                {}, {} };
            sendCts(msg.destination, msg.source, s);
            sessions[key] = s;
            return;
        }
        case kCmCts:
        case kCmEndOfMsgAck:
        case kCmAbort: {
            if (control == kCmAbort)
                sessions.erase(key);
            std::lock_guard<std::mutex> lock(m);
            if (ctrlActive && msg.destination == ctrlUs && msg.source == ctrlPeer) {
                std::array<uint8_t, 8> d {};
                std::copy_n(msg.data.begin(), 8, d.begin());
                ctrl.push_back(d);
                ctrlCv.notify_all();
            }
            return;
        }
        default:
            return;
        }
    }

    void handleData(const J1939& msg, uint32_t stamp, uint64_t stampUs)
    {
        const auto key = std::make_pair(msg.source, msg.destination);
        auto it = sessions.find(key);
        if (it == sessions.end() || msg.data.size() != 8)
            return;
        RxSession& s = it->second;
        if (s.bam) {
            if (stampUs > s.lastStampUs && std::chrono::microseconds(stampUs - s.lastStampUs) > kT1) {
                sessions.erase(it);
                return;
            }
            s.lastStampUs = stampUs;
        }
        if (msg.data[0] != s.nextSeq || (!s.bam && s.nextSeq > s.windowEnd)) {
            if (!s.bam)
                sendControl(msg.destination, msg.source, abortData(kAbortBadSequence, s.pgn));
            sessions.erase(it);
            return;
        }
        const int take = std::min<int>(7, s.size - int(s.data.size()));
        s.data.insert(s.data.end(), msg.data.begin() + 1, msg.data.begin() + 1 + take);
        ++s.nextSeq;
        if (int(s.data.size()) >= s.size) {
            J1939 whole;
            whole.priority = s.priority;
            whole.pgn = s.pgn;
            whole.source = msg.source;
            whole.destination = s.bam ? kGlobal : msg.destination;
            whole.data = std::move(s.data);
            if (!s.bam)
                sendControl(
                    msg.destination, msg.source, cmData(kCmEndOfMsgAck, s.size, s.packets, 0xFF, s.pgn));
            sessions.erase(it);
            deliver(whole, stamp);
            return;
        }
        if (!s.bam && s.nextSeq > s.windowEnd)
            sendCts(msg.destination, msg.source, s);
        else
            s.deadline = Clock::now() + (s.bam ? kBamCleanup : kT1);
    }

    void expireSessions(Clock::time_point now)
    {
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (now < it->second.deadline) {
                ++it;
                continue;
            }
            if (!it->second.bam)
                sendControl(it->first.second, it->first.first, abortData(kAbortTimeout, it->second.pgn));
            it = sessions.erase(it);
        }
    }

    void sendClaim(uint8_t address, const std::array<uint8_t, 8>& name)
    {
        J1939 claim;
        claim.priority = 6;
        claim.pgn = kPgnAddressClaimed;
        claim.source = address;
        claim.destination = kGlobal;
        claim.data.assign(name.begin(), name.end());
        sendJ1939(claim);
    }

    void handleClaim(const J1939& msg)
    {
        const uint64_t theirs = nameValue(msg.data.data());
        bool lost = false;
        bool defend = false;
        std::array<uint8_t, 8> ours {};
        {
            std::lock_guard<std::mutex> lock(m);
            // A claim made while the receive thread waited is settled first.
            settleClaimsLocked(Clock::now());
            auto it = claims.find(msg.source);
            if (it == claims.end() || it->second.state == Claim::State::Lost)
                return;
            ours = it->second.name;
            const uint64_t mine = nameValue(ours.data());
            if (it->second.state == Claim::State::Claiming)
                lost = theirs <= mine;
            else
                lost = theirs < mine;
            defend = !lost;
            if (lost)
                it->second.state = Claim::State::Lost;
        }
        if (lost) {
            sendClaim(kNullAddress, ours); // cannot claim
            claimCv.notify_all();
        } else if (defend) {
            sendClaim(msg.source, ours);
        }
    }

    void answerClaimRequest(uint8_t destination)
    {
        std::vector<std::pair<uint8_t, std::array<uint8_t, 8>>> answers;
        {
            std::lock_guard<std::mutex> lock(m);
            for (const auto& [address, claim] : claims) {
                if (destination != kGlobal && destination != address)
                    continue;
                answers.push_back({ claim.state == Claim::State::Lost ? kNullAddress : address, claim.name });
            }
        }
        for (const auto& [address, name] : answers)
            sendClaim(address, name);
    }

    bool settleClaimsLocked(Clock::time_point now)
    {
        bool changed = false;
        for (auto& [address, claim] : claims) {
            if (claim.state == Claim::State::Claiming && now >= claim.until) {
                claim.state = Claim::State::Claimed;
                changed = true;
            }
        }
        return changed;
    }

    void settleClaims(Clock::time_point now)
    {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(m);
            changed = settleClaimsLocked(now);
        }
        if (changed)
            claimCv.notify_all();
    }

    // --- send side (sender thread) ----------------------------------------

    void runSend()
    {
        while (true) {
            Outgoing o;
            {
                std::unique_lock<std::mutex> lock(m);
                txCv.wait(lock, [&] { return !txQueue.empty() || !open; });
                if (!open)
                    return;
                o = std::move(txQueue.front());
                txQueue.pop_front();
            }
            const int result = transmit(o);
            if (o.done)
                o.done->set_value(result);
        }
    }

    // Waits `d` unless the client closes first; false when it closed.
    bool pause(milliseconds d)
    {
        std::unique_lock<std::mutex> lock(m);
        return !ctrlCv.wait_for(lock, d, [&] { return !open; });
    }

    void sendPacket(uint8_t from, uint8_t to, const std::vector<uint8_t>& data, int seq)
    {
        J1939 dt;
        dt.priority = kTpPriority;
        dt.pgn = kPgnTpDt;
        dt.source = from;
        dt.destination = to;
        dt.data.assign(8, 0xFF);
        dt.data[0] = uint8_t(seq);
        const std::size_t offset = std::size_t(seq - 1) * 7;
        for (std::size_t i = 0; i < 7 && offset + i < data.size(); ++i)
            dt.data[1 + i] = data[offset + i];
        bus->send(toFrame(dt));
    }

    int transmit(const Outgoing& o)
    {
        const J1939& msg = o.message;
        if (msg.data.size() <= 8) {
            return bus->send(toFrame(msg)) ? 0 : int(rp1210::kErrHardwareNotResponding);
        }
        const int size = int(msg.data.size());
        const int packets = (size + 6) / 7;
        const bool global = !isPdu1(msg.pgn) || msg.destination == kGlobal || o.bam;
        if (global) {
            sendControl(msg.source, kGlobal, cmData(kCmBam, size, packets, 0xFF, msg.pgn));
            for (int seq = 1; seq <= packets; ++seq) {
                if (!pause(milliseconds(g_settings.bamGapMs.load())))
                    return rp1210::kErrClientDisconnected;
                sendPacket(msg.source, kGlobal, msg.data, seq);
            }
            return 0;
        }

        {
            std::lock_guard<std::mutex> lock(m);
            ctrl.clear();
            ctrlActive = true;
            ctrlUs = msg.source;
            ctrlPeer = msg.destination;
        }
        struct Done {
            Client* c;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(c->m);
                c->ctrlActive = false;
            }
        } done { this };

        sendControl(msg.source, msg.destination, cmData(kCmRts, size, packets, 0xFF, msg.pgn));
        auto deadline = Clock::now() + kT3;
        while (true) {
            std::array<uint8_t, 8> reply {};
            {
                std::unique_lock<std::mutex> lock(m);
                if (!ctrlCv.wait_until(lock, deadline, [&] { return !ctrl.empty() || !open; })) {
                    lock.unlock();
                    sendControl(msg.source, msg.destination, abortData(kAbortTimeout, msg.pgn));
                    return rp1210::kErrMessageNotSent;
                }
                if (!open)
                    return rp1210::kErrClientDisconnected;
                reply = ctrl.front();
                ctrl.pop_front();
            }
            switch (reply[0]) {
            case kCmCts: {
                const int count = reply[1];
                const int next = reply[2];
                if (count == 0) { // hold the connection open
                    deadline = Clock::now() + kT4;
                    continue;
                }
                for (int seq = next; seq < next + count && seq <= packets; ++seq)
                    sendPacket(msg.source, msg.destination, msg.data, seq);
                deadline = Clock::now() + kT3;
                continue;
            }
            case kCmEndOfMsgAck:
                return 0;
            case kCmAbort:
                return rp1210::kErrMessageNotSent;
            default:
                continue;
            }
        }
    }

    const bool appPacketizes;
    const std::size_t rxCapacity;
    std::unique_ptr<vbus::Member> bus;

    std::mutex m; // guards everything below that both threads and the callers touch
    // One condition per kind of waiter, so a frame received wakes only readers.
    std::condition_variable rxCv; // reads: a message queued, closed or pulled
    std::condition_variable txCv; // the sender: a send queued or closed
    std::condition_variable ctrlCv; // a transfer sending: a control frame, or closed
    std::condition_variable claimCv; // a blocking protect: the claim settled, or closed
    std::atomic<bool> open { true }; // changed under `m`, read anywhere
    bool filtersPass = false;
    int blockTimeoutMs = 0;
    std::deque<std::vector<uint8_t>> rx;
    std::size_t rxBytes = 0;
    std::map<uint8_t, Claim> claims;
    std::deque<Outgoing> txQueue;
    // Control frames for the RTS transfer in progress (from ctrlPeer to ctrlUs).
    bool ctrlActive = false;
    uint8_t ctrlUs = 0;
    uint8_t ctrlPeer = 0;
    std::deque<std::array<uint8_t, 8>> ctrl;

    std::mutex sessionsMutex; // guards the four below; taken before `m`
    // Receive sessions by (source, destination).
    std::map<std::pair<uint8_t, uint8_t>, RxSession> sessions;
    std::deque<J1939> outbox; // frames for the timer thread to send
    bool timersChanged = false; // a claim began: the timer thread's wait is stale
    std::condition_variable timerCv;

    std::thread worker;
    std::thread sender;
};

std::mutex g_clientsMutex;
std::shared_ptr<Client> g_clients[kMaxClients];

std::shared_ptr<Client> clientOf(short id)
{
    if (id < 0 || id >= kMaxClients)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_clientsMutex);
    return g_clients[id];
}

void pullAll()
{
    std::lock_guard<std::mutex> lock(g_clientsMutex);
    for (auto& c : g_clients) {
        if (c)
            c->pull();
    }
}

// "J1939", optionally ":Baud=<speed>" and ",Channel=<n>"; 0 or an error code.
short checkProtocol(const std::string& text)
{
    std::string lower;
    for (char ch : text)
        lower += char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.rfind("j1939", 0) != 0)
        return rp1210::kErrInvalidProtocol;
    std::string rest = lower.substr(5);
    if (rest.empty())
        return 0;
    if (rest[0] != ':')
        return rp1210::kErrInvalidProtocol;
    rest = rest.substr(1);
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t comma = rest.find(',', pos);
        if (comma == std::string::npos)
            comma = rest.size();
        const std::string part = rest.substr(pos, comma - pos);
        pos = comma + 1;
        const auto eq = part.find('=');
        if (eq == std::string::npos)
            return rp1210::kErrInvalidProtocol;
        const std::string key = part.substr(0, eq);
        const std::string value = part.substr(eq + 1);
        if (key == "baud") {
            if (value != "auto" && value != "125" && value != "250" && value != "500" && value != "666"
                && value != "1000")
                return rp1210::kErrJ1939BaudSetNonstandard;
        } else if (key == "channel") {
            const long n = std::strtol(value.c_str(), nullptr, 10);
            if (n < 1 || n > 4)
                return rp1210::kErrInvalidDevice;
        } else {
            return rp1210::kErrInvalidProtocol;
        }
    }
    return 0;
}

} // namespace

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_ClientConnect(void* /*hwnd*/, short deviceId,
    char* protocol, long txBufferSize, long rxBufferSize, short isAppPacketizing)
{
    const std::string text = protocol ? protocol : "";
    g_script.log("RP1210_ClientConnect " + std::to_string(deviceId) + " " + text + " "
        + std::to_string(txBufferSize) + " " + std::to_string(rxBufferSize) + " "
        + std::to_string(isAppPacketizing));
    if (const int code = g_script.failConnect; code != 0)
        return short(code);
    if (g_script.pulled)
        return rp1210::kErrHardwareNotResponding;
    if (deviceId < 1 || deviceId > 8)
        return rp1210::kErrInvalidDevice;
    if (const short bad = checkProtocol(text); bad != 0)
        return bad;
    std::string error;
    auto bus = vbus::Member::join(vbus::busNameFromEnvironment(), &error);
    if (!bus)
        return rp1210::kErrHardwareNotResponding;
    const std::size_t capacity = rxBufferSize > 0 ? std::size_t(rxBufferSize) : kDefaultRxBytes;
    std::lock_guard<std::mutex> lock(g_clientsMutex);
    for (int id = 0; id < kMaxClients; ++id) {
        if (!g_clients[id]) {
            g_clients[id]
                = std::make_shared<Client>(id, deviceId, isAppPacketizing != 0, capacity, std::move(bus));
            return short(id);
        }
    }
    return rp1210::kErrClientAreaFull;
}

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_ClientDisconnect(short clientId)
{
    g_script.log("RP1210_ClientDisconnect " + std::to_string(clientId));
    std::shared_ptr<Client> c;
    {
        std::lock_guard<std::mutex> lock(g_clientsMutex);
        if (clientId < 0 || clientId >= kMaxClients || !g_clients[clientId])
            return rp1210::kErrInvalidClientId;
        c = std::move(g_clients[clientId]);
    }
    c->stop();
    return 0;
}

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_SendMessage(
    short clientId, char* message, short messageSize, short /*notifyStatusOnTx*/, short blockOnSend)
{
    g_script.log("RP1210_SendMessage " + std::to_string(clientId) + " " + std::to_string(messageSize) + " "
        + std::to_string(blockOnSend));
    auto c = clientOf(clientId);
    if (!c)
        return rp1210::kErrInvalidClientId;
    if (g_script.pulled)
        return rp1210::kErrHardwareNotResponding;
    if (const int code = g_script.failSend; code != 0)
        return short(code);
    if (!message || messageSize < 6)
        return rp1210::kErrMessageNotSent;
    if (messageSize > 6 + rp1210::kMaxJ1939Data)
        return rp1210::kErrMessageTooLong;
    const auto* b = reinterpret_cast<const uint8_t*>(message);
    J1939 m;
    m.pgn = b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16);
    if (m.pgn > 0x3FFFF)
        return rp1210::kErrMessageNotSent;
    if (isPdu1(m.pgn))
        m.pgn &= ~uint32_t(0xFF);
    m.priority = b[3] & 0x07;
    const bool bam = (b[3] & rp1210::kHowToSendBam) != 0;
    m.source = b[4];
    m.destination = isPdu1(m.pgn) ? b[5] : kGlobal;
    m.data.assign(b + 6, b + messageSize);
    return c->send(m, bam, blockOnSend != 0);
}

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_ReadMessage(
    short clientId, char* message, short bufferSize, short blockOnRead)
{
    auto c = clientOf(clientId);
    if (!c)
        return -rp1210::kErrInvalidClientId;
    if (!message || bufferSize <= 0)
        return -rp1210::kErrMessageTooLong;
    return c->read(message, bufferSize, blockOnRead != 0);
}

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_SendCommand(
    short command, short clientId, char* data, short size)
{
    const auto* b = reinterpret_cast<const uint8_t*>(data);
    g_script.log("RP1210_SendCommand " + std::to_string(command) + " " + std::to_string(clientId) + " "
        + (b ? fake::hexBytes(b, size) : std::string()));
    auto c = clientOf(clientId);
    if (!c)
        return rp1210::kErrInvalidClientId;
    if (g_script.pulled)
        return rp1210::kErrHardwareNotResponding;
    switch (command) {
    case rp1210::kResetDevice:
        return 0;
    case rp1210::kSetAllFiltersToPass:
        c->setFilters(true);
        return 0;
    case rp1210::kSetAllFiltersToDiscard:
        c->setFilters(false);
        return 0;
    case rp1210::kProtectJ1939Address:
        if (!b || size != 10)
            return rp1210::kErrInvalidCommand;
        return c->protect(b[0], b + 1, b[9] == rp1210::kBlockUntilDone);
    case rp1210::kSetBlockTimeout:
        if (!b || size != 2)
            return rp1210::kErrInvalidCommand;
        c->setBlockTimeout(int(b[0]) * int(b[1]));
        return 0;
    default:
        return rp1210::kErrCommandNotSupported;
    }
}

TARVIK_VENDOR_EXPORT short TARVIK_VENDOR_CALL RP1210_GetErrorMsg(short errorCode, char* description)
{
    const char* name = rp1210::errorName(errorCode);
    if (!description)
        return rp1210::kErrCodeNotFound;
    if (!name) {
        description[0] = '\0';
        return rp1210::kErrCodeNotFound;
    }
    std::snprintf(description, rp1210::kErrorMsgBytes, "%s", name);
    return 0;
}

TARVIK_VENDOR_EXPORT void TARVIK_VENDOR_CALL RP1210_ReadVersion(
    char* major, char* minor, char* apiMajor, char* apiMinor)
{
    for (auto [out, text] : { std::pair<char*, const char*> { major, "1" }, { minor, "0" }, { apiMajor, "3" },
             { apiMinor, "0" } }) {
        if (out)
            std::snprintf(out, 2, "%s", text);
    }
}

TARVIK_VENDOR_EXPORT int TarvikFake_Control(const char* command)
{
    return g_script.control(command, pullAll, [](const std::string& key, long value) {
        if (key == "reset") {
            g_settings.claimMs = fake::envNumber("TARVIK_FAKE_RP1210_CLAIM_MS", 250);
            g_settings.bamGapMs = fake::envNumber("TARVIK_FAKE_RP1210_BAM_GAP_MS", 50);
            return true;
        }
        if (key == "claim_ms") {
            g_settings.claimMs = value;
            return true;
        }
        if (key == "bam_gap_ms") {
            g_settings.bamGapMs = value;
            return true;
        }
        return false;
    });
}

TARVIK_VENDOR_EXPORT int TarvikFake_Query(const char* key, char* out, int size)
{
    if (key && std::string(key) == "calls")
        return fake::Script::answer(g_script.callLog(), out, size);
    if (key && std::string(key) == "frames_handled")
        return fake::Script::answer(std::to_string(g_framesHandled.load()), out, size);
    if (key && std::string(key) == "read_waits")
        return fake::Script::answer(std::to_string(g_readWaits.load()), out, size);
    if (key && std::string(key) == "messages_read")
        return fake::Script::answer(std::to_string(g_messagesRead.load()), out, size);
    if (key && std::string(key) == "failed_reads")
        return fake::Script::answer(std::to_string(g_failedReads.load()), out, size);
    if (key && std::string(key) == "clients") {
        std::lock_guard<std::mutex> lock(g_clientsMutex);
        int n = 0;
        for (const auto& c : g_clients)
            n += c ? 1 : 0;
        return fake::Script::answer(std::to_string(n), out, size);
    }
    return -1;
}
