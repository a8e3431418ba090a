/*
 * Answers diagnostic session, tester-present and Security Access requests for a simulated
 * controller and bends the replies as a test scripts them. A request enters through handle(),
 * which notes its time, applies faults that replace the answer, then lets the server call back
 * into the services registered by the constructor. The answer leaves at once, waits in `deferred`
 * until tick() finds it due, or waits in `heldForRetry` for the same request again. Time comes
 * only from the callers: the services read the `now` that handle() or tick() stored last, so
 * tick() must run regularly for late replies and the session time-out.
 */
#include "UdsDiagnosticServices.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace bench {

namespace {

constexpr uint8_t kSuppressPositiveReply = 0x80;
constexpr int kSeedLength = 16;

} // namespace

std::optional<Bytes> aes128EcbBlock(const std::string& key, const Bytes& block)
{
    if (key.size() != 16 || block.size() != 16)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return std::nullopt;
    // EVP_EncryptUpdate may write up to a block less one byte beyond its input, 31 bytes here, so
    // the buffer has room for two blocks.
    Bytes out(32);
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
            reinterpret_cast<const unsigned char*>(key.data()), nullptr)
            != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), int(block.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 || n + tail != 16)
        return std::nullopt;
    out.resize(16);
    return out;
}

UdsDiagnosticServices::UdsDiagnosticServices(UdsSecurityConfig config, UdsServer& server)
    : cfg(std::move(config))
    , random(std::random_device {}())
{
    // The callbacks capture `this`, so this object must outlive every request the server handles.
    server.addService(
        kSidDiagnosticSessionControl, [this](const UdsRequest& r) { return sessionControl(r); });
    server.addService(kSidTesterPresent, [this](const UdsRequest& r) { return testerPresent(r); });
    server.addService(kSidSecurityAccess, [this](const UdsRequest& r) { return securityAccess(r); });
    server.addDataIdentifier(kDidActiveDiagnosticSession, [this]() -> std::optional<Bytes> {
        std::lock_guard<std::mutex> lock(mutex);
        return Bytes { uint8_t(current) };
    });
}

void UdsDiagnosticServices::handle(
    const UdsServer& server, const UdsRequest& request, Clock::time_point t, const Reply& reply)
{
    // An empty request has no service byte to read; it leaves the session timer alone too.
    if (request.data.empty())
        return;
    const uint8_t sid = request.data[0];
    std::optional<std::chrono::milliseconds> pendingDelay;
    std::optional<std::chrono::milliseconds> replyDelay;
    bool holdForRetry = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = t;
        // Set before any fault applies, so a request whose reply is lost or replaced still keeps
        // the session alive.
        lastRequest = t;
        // Lost and injected answers return before the server runs: the service does not act, and a
        // session change answered this way leaves the session as it was. A service in both sets
        // gets no reply.
        if (cfg.lostReplies.count(sid))
            return;
        if (auto it = cfg.injectedNrc.find(sid); it != cfg.injectedNrc.end()) {
            reply(Bytes { 0x7F, sid, it->second });
            return;
        }
        if (auto it = cfg.pending.find(sid); it != cfg.pending.end())
            pendingDelay = it->second;
        if (auto it = cfg.delayed.find(sid); it != cfg.delayed.end())
            replyDelay = it->second;
        holdForRetry = cfg.heldForRetry.count(sid) > 0;
    }
    // Called with the mutex released, because the registered services lock it themselves and
    // std::mutex is not recursive.
    const std::optional<Bytes> answer = server.handle(request);
    if (!answer)
        return;
    if (holdForRetry) {
        // The earlier try's reply goes at the controller's next turn, the
        // one to this try waits for the next.
        std::lock_guard<std::mutex> lock(mutex);
        // Keyed by peer and full request bytes. Of three equal requests, the first sends nothing,
        // the second releases the first answer and the third the second. Holding takes precedence
        // over a delay or a response-pending for the same service.
        auto [it, first] = heldForRetry.try_emplace({ request.source, request.data }, *answer);
        if (!first) {
            deferred.push_back({ t, request.source, std::move(it->second) });
            it->second = *answer;
        }
        return;
    }
    // A service with both delays set follows the pending path, so its 0x78 still goes out first.
    if (replyDelay && !pendingDelay) {
        std::lock_guard<std::mutex> lock(mutex);
        deferred.push_back({ t + *replyDelay, request.source, *answer });
        return;
    }
    if (!pendingDelay) {
        reply(*answer);
        return;
    }
    reply(Bytes { 0x7F, sid, 0x78 });
    std::lock_guard<std::mutex> lock(mutex);
    // The answer was computed when the request came; only its sending waits, while any session
    // change has already happened.
    deferred.push_back({ t + *pendingDelay, request.source, *answer });
}

void UdsDiagnosticServices::tick(Clock::time_point t, const std::function<void(uint8_t, const Bytes&)>& send)
{
    // Due replies are moved out under the lock and sent after it is released, so `send` may call
    // methods of this class. They go in the order they were queued, not by due time.
    std::vector<Deferred> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = t;
        for (auto it = deferred.begin(); it != deferred.end();) {
            if (it->due <= t) {
                due.push_back(std::move(*it));
                it = deferred.erase(it);
            } else {
                ++it;
            }
        }
        // With a time-out of 5000 ms, a tick 4999 ms after the last request keeps the session and
        // one at 5000 ms ends it.
        if (current != UdsSession::Default && t - lastRequest >= cfg.sessionTimeout) {
            enterSessionLocked(UdsSession::Default);
            ++timeouts;
        }
    }
    for (const Deferred& d : due)
        send(d.peer, d.payload);
}

// The caller holds the mutex. Entering a session, even the current one again, locks Security
// Access and voids the outstanding seed. The wrong-key count and a running lock-out stay, so
// changing session does not lift them.
void UdsDiagnosticServices::enterSessionLocked(UdsSession session)
{
    current = session;
    unlocked = 0;
    seedLevel = 0;
    if (!seed.empty())
        OPENSSL_cleanse(seed.data(), seed.size());
    seed.clear();
    sessionEntered = now;
}

UdsReply UdsDiagnosticServices::sessionControl(const UdsRequest& request)
{
    const Bytes& d = request.data;
    if (d.size() != 2)
        return UdsReply::negative(Nrc::IncorrectLength);
    // The top bit only asks for silence: 0x83 enters session 0x03 and sends no positive reply.
    // Negative replies above ignore that bit.
    const uint8_t sub = d[1] & 0x7F;
    if (sub != uint8_t(UdsSession::Default) && sub != uint8_t(UdsSession::Programming)
        && sub != uint8_t(UdsSession::Extended))
        return UdsReply::negative(Nrc::SubFunctionNotSupported);
    std::lock_guard<std::mutex> lock(mutex);
    enterSessionLocked(UdsSession(sub));
    if (d[1] & kSuppressPositiveReply)
        return UdsReply::none();
    // 0x0032 is 50 ms; the second time counts in steps of 10 ms, so 0x01F4 = 500 means 5000 ms.
    return UdsReply::positive({ 0x50, sub, 0x00, 0x32, 0x01, 0xF4 });
}

UdsReply UdsDiagnosticServices::testerPresent(const UdsRequest& request)
{
    const Bytes& d = request.data;
    if (d.size() != 2)
        return UdsReply::negative(Nrc::IncorrectLength);
    if ((d[1] & 0x7F) != 0)
        return UdsReply::negative(Nrc::SubFunctionNotSupported);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only counts: handle() has already restarted the session timer, as for any other request.
        ++testerPresentCount;
    }
    if (d[1] & kSuppressPositiveReply)
        return UdsReply::none();
    return UdsReply::positive({ 0x7E, 0x00 });
}

UdsReply UdsDiagnosticServices::securityAccess(const UdsRequest& request)
{
    const Bytes& d = request.data;
    if (d.size() < 2)
        return UdsReply::negative(Nrc::IncorrectLength);
    const uint8_t sub = d[1] & 0x7F;
    if (sub == 0 || sub > 0x12)
        return UdsReply::negative(Nrc::SubFunctionNotSupported);
    std::lock_guard<std::mutex> lock(mutex);
    if (current == UdsSession::Default)
        return UdsReply::negative(Nrc::ServiceNotSupportedInSession);
    // Both halves of a pair give the same level: 0x03 and 0x04 give 2, 0x11 and 0x12 give 9.
    const int level = (sub + 1) / 2;
    if (sub % 2 == 1) { // requestSeed
        if (lockedUntil && now < *lockedUntil)
            return UdsReply::negative(Nrc::TimeDelayNotExpired);
        lockedUntil.reset();
        if (now - sessionEntered < cfg.delayAfterSessionChange)
            return UdsReply::negative(Nrc::TimeDelayNotExpired);
        Bytes out { 0x67, sub };
        // `unlocked` is 0 while locked and levels start at 1, so this matches only after a good
        // key. The zero seed is neither counted nor recorded.
        if (unlocked == level) { // already unlocked: a zero seed
            out.resize(2 + kSeedLength, 0);
            return UdsReply::positive(out);
        }
        // A new seed replaces the outstanding one, whatever level that was for, so a key for the
        // earlier seed no longer fits.
        seed.assign(kSeedLength, 0);
        for (uint8_t& b : seed)
            b = uint8_t(random() & 0xFF);
        seedLevel = level;
        ++seeds;
        issued.push_back(seed);
        out.insert(out.end(), seed.begin(), seed.end());
        return UdsReply::positive(out);
    }
    // sendKey
    if (seedLevel != level)
        return UdsReply::negative(Nrc::RequestSequenceError);
    const Bytes key(d.begin() + 2, d.end());
    // A key of the wrong length costs no attempt and leaves the seed valid for another try.
    if (key.size() != kSeedLength)
        return UdsReply::negative(Nrc::IncorrectLength);
    std::optional<Bytes> expected = aes128EcbBlock(cfg.secret, seed);
    // If the secret is not 16 bytes, nothing is computed and the key counts as wrong.
    const bool good = expected && *expected == key;
    if (expected)
        OPENSSL_cleanse(expected->data(), expected->size());
    // A seed serves one full-length key, right or wrong; the next try needs a new request.
    OPENSSL_cleanse(seed.data(), seed.size());
    seed.clear();
    seedLevel = 0;
    if (good) {
        unlocked = level;
        attempts = 0;
        return UdsReply::positive({ 0x67, sub });
    }
    // With a limit of 3, two wrong keys answer InvalidKey and the third ExceededAttempts. The
    // count restarts at 0, giving the full number of tries after the lock-out.
    if (++attempts >= cfg.maxAttempts) {
        attempts = 0;
        lockedUntil = now + cfg.lockoutDelay;
        return UdsReply::negative(Nrc::ExceededAttempts);
    }
    return UdsReply::negative(Nrc::InvalidKey);
}

// Follows the session at the time of the call, so once a switch to programming is handled, its own
// reply already gets 0x00.
uint8_t UdsDiagnosticServices::padding() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current == UdsSession::Programming ? 0x00 : 0xAA;
}

UdsSession UdsDiagnosticServices::session() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

int UdsDiagnosticServices::unlockedLevel() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unlocked;
}

int UdsDiagnosticServices::failedAttempts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return attempts;
}

int UdsDiagnosticServices::seedsIssued() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seeds;
}

Bytes UdsDiagnosticServices::lastSeed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Empty until a random seed has been given out.
    return issued.empty() ? Bytes {} : issued.back();
}

std::vector<Bytes> UdsDiagnosticServices::issuedSeeds() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return issued;
}

int UdsDiagnosticServices::testerPresents() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return testerPresentCount;
}

int UdsDiagnosticServices::sessionTimeouts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return timeouts;
}

void UdsDiagnosticServices::setSecret(const std::string& secret)
{
    std::lock_guard<std::mutex> lock(mutex);
    cfg.secret = secret;
}

void UdsDiagnosticServices::setInjectedNrc(uint8_t sid, std::optional<uint8_t> nrc)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (nrc)
        cfg.injectedNrc[sid] = *nrc;
    else
        cfg.injectedNrc.erase(sid);
}

namespace {

// `sid` in `services` or not.
void mark(std::set<uint8_t>& services, uint8_t sid, bool in)
{
    if (in)
        services.insert(sid);
    else
        services.erase(sid);
}

} // namespace

void UdsDiagnosticServices::setReplyLost(uint8_t sid, bool lost)
{
    std::lock_guard<std::mutex> lock(mutex);
    mark(cfg.lostReplies, sid, lost);
}

void UdsDiagnosticServices::setPending(uint8_t sid, std::optional<std::chrono::milliseconds> delay)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (delay)
        cfg.pending[sid] = *delay;
    else
        cfg.pending.erase(sid);
}

void UdsDiagnosticServices::setReplyDelay(uint8_t sid, std::optional<std::chrono::milliseconds> delay)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (delay)
        cfg.delayed[sid] = *delay;
    else
        cfg.delayed.erase(sid);
}

void UdsDiagnosticServices::setReplyHeldForRetry(uint8_t sid, bool held)
{
    std::lock_guard<std::mutex> lock(mutex);
    mark(cfg.heldForRetry, sid, held);
    // Replies still held go with the mode: none comes back stale later.
    if (!held) {
        // The key's second part is the request, whose first byte is the service. Replies already
        // moved to `deferred` are still sent.
        for (auto it = heldForRetry.begin(); it != heldForRetry.end();)
            it = !it->first.second.empty() && it->first.second[0] == sid ? heldForRetry.erase(it)
                                                                         : std::next(it);
    }
}

// Counters, settings, the wrong-key count and a running lock-out survive the restart.
void UdsDiagnosticServices::restart()
{
    std::lock_guard<std::mutex> lock(mutex);
    deferred.clear();
    heldForRetry.clear();
    enterSessionLocked(UdsSession::Default);
}

// Covers queued replies only, not the session time-out or replies held for a retry; nothing when
// the queue is empty.
std::optional<UdsDiagnosticServices::Clock::time_point> UdsDiagnosticServices::nextDue() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<Clock::time_point> next;
    for (const Deferred& d : deferred)
        if (!next || d.due < *next)
            next = d.due;
    return next;
}

void UdsDiagnosticServices::setSessionTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mutex);
    cfg.sessionTimeout = timeout;
}

void UdsDiagnosticServices::setLockout(int maxAttempts, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A limit below 1 counts as 1, where the first wrong key locks. A lock-out already running
    // keeps its end time.
    cfg.maxAttempts = std::max(1, maxAttempts);
    cfg.lockoutDelay = delay;
}

} // namespace bench
