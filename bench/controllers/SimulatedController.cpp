#include "SimulatedController.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace bench {

namespace {

// A stopped controller's thread wakes at least this often all the same.
constexpr std::chrono::milliseconds kLongestWait { 500 };
// How often the UDS services send replies that are due and check the session time-out.
constexpr std::chrono::milliseconds kUdsTickPeriod { 20 };
// Bytes a garbage answer keeps of the real one.
constexpr std::size_t kGarbageLength = 3;

constexpr uint8_t kNack = 0x01;

} // namespace

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Silent:
        return "silent";
    case Fault::Garbage:
        return "garbage";
    case Fault::ContestAddress:
        return "contest-address";
    }
    return "none";
}

std::optional<Fault> faultFromName(const std::string& name)
{
    for (Fault f : { Fault::None, Fault::Silent, Fault::Garbage, Fault::ContestAddress })
        if (name == faultName(f))
            return f;
    if (name == "contest")
        return Fault::ContestAddress;
    return std::nullopt;
}

const char* transportModeName(TransportMode mode)
{
    switch (mode) {
    case TransportMode::Auto:
        return "auto";
    case TransportMode::Bam:
        return "bam";
    case TransportMode::RtsCts:
        return "rts";
    }
    return "auto";
}

std::optional<TransportMode> transportModeFromName(const std::string& name)
{
    for (TransportMode m : { TransportMode::Auto, TransportMode::Bam, TransportMode::RtsCts })
        if (name == transportModeName(m))
            return m;
    if (name == "rts-cts" || name == "rtscts")
        return TransportMode::RtsCts;
    return std::nullopt;
}

std::string softwareIdText(const std::vector<std::string>& fields)
{
    std::string text(1, char(fields.size()));
    for (const std::string& f : fields)
        text += f + "*";
    return text;
}

SimulatedController::SimulatedController(ControllerConfig config)
    : cfg(std::move(config))
    , transport(
          cfg.address, cfg.timing.transport, [this](const vbus::Frame& f) { sendFrame(f); },
          [this](const Message& m) { dispatch(m); })
{
    currentFault = cfg.fault;
    uds.addDataIdentifier(kDidSystemSupplierId, [this]() -> std::optional<Bytes> {
        return Bytes { uint8_t(cfg.supplierId >> 8), uint8_t(cfg.supplierId) };
    });
    if (cfg.udsServer) {
        diagnostics = std::make_unique<UdsDiagnosticServices>(cfg.security, uds);
        addTimer(kUdsTickPeriod, [this] {
            diagnostics->tick(
                Clock::now(), [this](uint8_t peer, const Bytes& reply) { sendUds(peer, reply); });
        });
    }
    onRequest(kPgnSoftwareId, [this](const Message& r) { sendSoftwareId(r); });
    onRequest(kPgnDm1, [this](const Message&) { sendDm1(); });
    onRequest(kPgnAddressClaim, [this](const Message&) { sendOwnClaim(); });
    if (cfg.timing.dm1Period.count() > 0)
        addTimer(cfg.timing.dm1Period, [this] { sendDm1(); });
    installDiagnostics();
}

SimulatedController::~SimulatedController()
{
    stop();
}

std::string SimulatedController::label() const
{
    char text[16];
    std::snprintf(text, sizeof(text), "@0x%02X", cfg.address);
    return cfg.kind + text;
}

bool SimulatedController::start(const std::string& bus, std::string* error, const std::string& root)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    if (running) {
        if (error)
            *error = label() + " runs already";
        return false;
    }
    member = root.empty() ? vbus::Member::join(bus, error) : vbus::Member::joinAt(root, bus, error);
    if (!member)
        return false;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        if (error)
            *error = "eventfd failed";
        member.reset();
        return false;
    }
    stopRequested = false;
    running = true;
    thread = std::thread([this] { run(); });
    return true;
}

void SimulatedController::stop()
{
    std::lock_guard<std::mutex> life(lifeMutex);
    if (!running)
        return;
    stopRequested = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof(one));
    thread.join();
    member.reset();
    ::close(wakeFd);
    wakeFd = -1;
    running = false;
    transport.clear();
    isoTpChannels.clear();
    runPosted(); // tasks that came too late for the thread still change the state
}

void SimulatedController::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    if (!running) {
        task();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        posted.push_back(std::move(task));
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof(one));
}

void SimulatedController::setFault(Fault fault)
{
    // Sending obeys the new fault at once; the hooks follow on the thread.
    Fault old;
    {
        const std::lock_guard<std::mutex> lock(sendLock);
        old = currentFault.exchange(fault);
    }
    if (old != fault)
        post([this, old, fault] { applyFault(old, fault); });
}

void SimulatedController::setDtcs(std::vector<Dtc> dtcs)
{
    post([this, dtcs = std::move(dtcs)] { applyActiveDtcs(dtcs); });
}

void SimulatedController::setSoftwareId(std::string text, TransportMode mode)
{
    post([this, text = std::move(text), mode] {
        cfg.softwareId = text;
        cfg.softwareIdTransport = mode;
    });
}

void SimulatedController::onMessage(uint32_t pgn, MessageHandler handler)
{
    messageHandlers[pgn] = std::move(handler);
}

void SimulatedController::onRequest(uint32_t pgn, MessageHandler handler)
{
    requestHandlers[pgn] = std::move(handler);
}

int SimulatedController::addTimer(std::chrono::milliseconds period, std::function<void()> tick)
{
    timers.push_back({ std::max(period, std::chrono::milliseconds(1)), std::move(tick), {} });
    return int(timers.size()) - 1;
}

void SimulatedController::applyFault(Fault old, Fault fault)
{
    if (!running) // a stopped controller starts its fault when it starts
        return;
    onFaultEnded(old);
    onFaultStarted(fault);
}

void SimulatedController::onFaultStarted(Fault fault)
{
    switch (fault) {
    case Fault::Silent:
        transport.clear();
        for (auto& [peer, channel] : isoTpChannels)
            channel->clear();
        break;
    case Fault::ContestAddress:
        contestLost = false;
        sendContestClaim();
        break;
    case Fault::None:
    case Fault::Garbage:
        break;
    }
}

void SimulatedController::onFaultEnded(Fault) { }

void SimulatedController::run()
{
    const auto begin = Clock::now();
    for (Timer& t : timers)
        t.next = begin + t.period;
    if (fault() != Fault::None)
        onFaultStarted(fault());

    while (!stopRequested) {
        runPosted();
        const auto t = Clock::now();
        for (Timer& timer : timers) {
            if (t < timer.next)
                continue;
            timer.tick();
            timer.next += timer.period;
            if (timer.next <= t) // fell behind: no burst of ticks
                timer.next = t + timer.period;
        }
        if (restartUntil && t >= *restartUntil) {
            restartUntil.reset();
            if (diagnostics)
                diagnostics->restart();
            setFault(Fault::None);
        }
        if (diagnostics)
            diagnostics->tick(t, [this](uint8_t peer, const Bytes& reply) { sendUds(peer, reply); });
        transport.poll(t);
        for (auto& [peer, channel] : isoTpChannels)
            channel->poll(t);
        wait(nextDeadline());
        while (!stopRequested) {
            auto frame = member->receive(std::chrono::milliseconds(0));
            if (!frame)
                break;
            runPosted(); // a task posted before the frame was sent applies to it
            handleFrame(*frame);
        }
    }
}

void SimulatedController::runPosted()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        tasks.swap(posted);
    }
    for (auto& task : tasks)
        task();
}

std::optional<Clock::time_point> SimulatedController::nextDeadline() const
{
    std::optional<Clock::time_point> next = transport.nextDeadline();
    auto take = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    for (const Timer& t : timers)
        take(t.next);
    if (restartUntil)
        take(*restartUntil);
    if (diagnostics)
        if (auto due = diagnostics->nextDue())
            take(*due);
    for (const auto& [peer, channel] : isoTpChannels)
        if (auto d = channel->nextDeadline())
            take(*d);
    return next;
}

void SimulatedController::wait(std::optional<Clock::time_point> until)
{
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(kLongestWait);
    if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*until - Clock::now());
        span = std::clamp(left, std::chrono::microseconds(0), span);
    }
    if (member->pending() > 0)
        return;
    pollfd fds[2] = { { member->waitHandle(), POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
    timespec ts {};
    ts.tv_sec = time_t(span.count() / 1000000);
    ts.tv_nsec = long(span.count() % 1000000) * 1000;
    while (::ppoll(fds, 2, &ts, nullptr) < 0 && errno == EINTR) { }
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(wakeFd, &count, sizeof(count));
    }
}

void SimulatedController::handleFrame(const vbus::Frame& frame)
{
    if (silent())
        return;
    const auto t = Clock::now();
    if (transport.onFrame(frame, t))
        return;
    Message m;
    if (!fromFrame(frame, &m))
        return;
    if (m.pgn == kPgnUdsPhysical || m.pgn == kPgnUdsFunctional) {
        const bool functional = m.pgn == kPgnUdsFunctional;
        if (cfg.udsServer && (functional || m.destination == cfg.address)) {
            IsoTpChannel& channel = isoTp(m.source);
            const int before = channel.separationShortfall();
            const Clock::time_point sentAt { std::chrono::microseconds(frame.timestampUs) };
            channel.onFrame(m.data.data(), m.data.size(), functional, t, sentAt);
            separationShortfalls += channel.separationShortfall() - before;
        }
        return;
    }
    // A contester answers for the tool's address too.
    if (m.pgn == kPgnRequest && m.destination == kToolAddress && fault() == Fault::ContestAddress
        && m.data.size() >= 3 && readPgn(m.data.data()) == kPgnAddressClaim) {
        sendContestClaim();
        return;
    }
    dispatch(m);
}

void SimulatedController::dispatch(const Message& m)
{
    if (isPdu1(m.pgn) && m.destination != cfg.address && m.destination != kGlobalAddress) {
        // Another node's messages that we listen to: the handlers only, no request.
        const bool listened = std::find(extraDestinations.begin(), extraDestinations.end(), m.destination)
            != extraDestinations.end();
        auto it = messageHandlers.find(m.pgn);
        if (listened && m.pgn != kPgnRequest && it != messageHandlers.end())
            it->second(m);
        return;
    }
    if (m.pgn == kPgnRequest) {
        handleRequest(m);
        return;
    }
    if (m.pgn == kPgnAddressClaim)
        handleAddressClaim(m);
    auto it = messageHandlers.find(m.pgn);
    if (it != messageHandlers.end())
        it->second(m);
}

void SimulatedController::handleRequest(const Message& request)
{
    if (request.data.size() < 3)
        return;
    const uint32_t pgn = readPgn(request.data.data());
    if (pgn == kPgnAddressClaim && fault() == Fault::ContestAddress && request.destination == kGlobalAddress)
        sendContestClaim();
    auto it = requestHandlers.find(pgn);
    if (it != requestHandlers.end()) {
        it->second(request);
        return;
    }
    if (request.destination != cfg.address)
        return; // a global request of something we do not have goes unanswered
    Bytes nack { kNack, 0xFF, 0xFF, 0xFF, request.source, 0, 0, 0 };
    writePgn(nack.data() + 5, pgn);
    sendMessage(Message { kDefaultPriority, kPgnAcknowledgment, cfg.address, kGlobalAddress, nack }, true);
}

void SimulatedController::handleAddressClaim(const Message& claim)
{
    if (fault() != Fault::ContestAddress || claim.source != kToolAddress || claim.data.size() < 8)
        return;
    Name theirs {};
    std::copy_n(claim.data.begin(), 8, theirs.begin());
    const uint64_t their = nameValue(theirs), ours = nameValue(cfg.contestName);
    if (their == ours)
        return; // our own claim, sent by a fellow contester
    contestLost = their < ours;
    if (!contestLost)
        sendContestClaim();
}

void SimulatedController::sendOwnClaim()
{
    sendMessage(Message { kDefaultPriority, kPgnAddressClaim, cfg.address, kGlobalAddress,
                    Bytes(cfg.name.begin(), cfg.name.end()) },
        true);
}

void SimulatedController::sendContestClaim()
{
    if (silent() || contestLost)
        return;
    sendFrame(makeFrame(kDefaultPriority, kPgnAddressClaim, kGlobalAddress, kToolAddress,
        Bytes(cfg.contestName.begin(), cfg.contestName.end())));
}

void SimulatedController::sendFrame(const vbus::Frame& frame)
{
    const std::lock_guard<std::mutex> lock(sendLock);
    if (silent() || !member)
        return;
    member->send(frame);
}

void SimulatedController::sendMessage(const Message& message, bool broadcast, Corruption corruption)
{
    if (silent())
        return;
    Message m = message;
    m.source = cfg.address;
    if (m.data.size() <= 8)
        sendFrame(toFrame(m));
    else
        transport.send(m, broadcast, Clock::now(), corruption);
}

void SimulatedController::sendSoftwareId(const Message& request)
{
    Message m { kDefaultPriority, kPgnSoftwareId, cfg.address, request.source,
        Bytes(cfg.softwareId.begin(), cfg.softwareId.end()) };
    const TransportMode mode = cfg.softwareIdTransport;
    const bool broadcast
        = mode == TransportMode::Bam || (mode == TransportMode::Auto && request.destination != cfg.address);
    if (m.data.size() <= 8) {
        if (garbage())
            m.data.resize(std::min(m.data.size(), kGarbageLength));
        else
            m.data.resize(8, 0xFF); // a single frame is padded to eight bytes
        sendMessage(m, broadcast);
        return;
    }
    sendMessage(m, broadcast, garbage() ? Corruption::SkipPacket : Corruption::None);
}

void SimulatedController::sendDm1()
{
    Message m { kDefaultPriority, kPgnDm1, cfg.address, kGlobalAddress, dm1Data() };
    if (garbage() && m.data.size() <= 8)
        m.data.resize(kGarbageLength);
    sendMessage(m, true, garbage() ? Corruption::SkipPacket : Corruption::None);
}

void SimulatedController::handleUds(const UdsRequest& request)
{
    std::optional<Bytes> reply;
    if (diagnostics)
        diagnostics->handle(uds, request, Clock::now(), [&reply](const Bytes& r) { reply = r; });
    else
        reply = uds.handle(request);
    if (!reply)
        return;
    if (garbage()) {
        // A single frame whose length byte promises more than it carries.
        Bytes d { uint8_t(std::min<std::size_t>(reply->size(), 7)) };
        for (std::size_t i = 0; i < reply->size() && i < 2; ++i)
            d.push_back((*reply)[i]);
        sendFrame(makeFrame(kDefaultPriority, kPgnUdsPhysical, request.source, cfg.address, d));
        return;
    }
    sendUds(request.source, *reply);
}

void SimulatedController::installUdsServices(
    const std::function<void(UdsServer&, SimulatedController&)>& install)
{
    install(uds, *this);
}

void SimulatedController::cutNextUdsReply(uint8_t peer, std::size_t consecutiveFrames)
{
    isoTp(peer).cutNextSendAfter(consecutiveFrames);
}

void SimulatedController::restartAfterReply(std::chrono::milliseconds pause)
{
    post([this, pause] {
        restartUntil = Clock::now() + pause;
        setFault(Fault::Silent);
    });
}

void SimulatedController::sendUds(uint8_t peer, const Bytes& payload)
{
    if (silent())
        return;
    IsoTpChannel& channel = isoTp(peer);
    if (diagnostics)
        channel.setPadding(diagnostics->padding());
    channel.send(payload, Clock::now());
}

void SimulatedController::setIsoTpTiming(IsoTpTiming timing)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> applied = done->get_future();
    post([this, timing, done] {
        cfg.timing.isoTp = timing;
        isoTpChannels.clear(); // made afresh, with the new timing, when next used
        done->set_value();
    });
    applied.wait();
}

IsoTpChannel& SimulatedController::isoTp(uint8_t peer)
{
    auto it = isoTpChannels.find(peer);
    if (it == isoTpChannels.end()) {
        auto channel = std::make_unique<IsoTpChannel>(
            cfg.timing.isoTp,
            [this, peer](const Bytes& d) {
                sendFrame(makeFrame(kDefaultPriority, kPgnUdsPhysical, peer, cfg.address, d));
            },
            [this, peer](const Bytes& payload, bool functional) {
                UdsRequest request { peer, functional, payload, std::nullopt };
                if (auto c = isoTpChannels.find(peer); c != isoTpChannels.end())
                    request.startedAt = c->second->lastMessageStart();
                handleUds(request);
            });
        it = isoTpChannels.emplace(peer, std::move(channel)).first;
    }
    return *it->second;
}

} // namespace bench
