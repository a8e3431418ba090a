#include "UdsExchange.h"

#include "CANClient.h"
#include "UdsLink.h"

#include <algorithm>

using Clock = UdsTimer::Clock;

namespace {

class SteadyTimer : public UdsTimer {
public:
    Clock::time_point now() const override { return Clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        wake.wait_until(lock, until, done);
    }
};

class RouteListening : public UdsPort::Listening {
public:
    explicit RouteListening(UdsReplyRoute route)
        : m_route(std::move(route))
    {
    }
    ~RouteListening() override { m_route.reset(); }

private:
    UdsReplyRoute m_route;
};

void refusedBy(UdsResult& out, const AdapterResult& why, const UdsPort& port)
{
    out.kind = UdsResult::Kind::NotSent;
    out.sent = why;
    out.sendError = port.text(why);
}

} // namespace

UdsTimer& UdsTimer::steady()
{
    static SteadyTimer timer;
    return timer;
}

UdsLinkPort::UdsLinkPort(CANClient& client)
    : m_client(client)
{
}

AdapterResult UdsLinkPort::send(quint8 target, const QByteArray& frame)
{
    return UdsLink(m_client).send(target, frame);
}

QString UdsLinkPort::text(const AdapterResult& result) const
{
    return UdsLink(m_client).text(result);
}

std::unique_ptr<UdsPort::Listening> UdsLinkPort::listen(const std::vector<quint8>& targets, Listener listener)
{
    return std::make_unique<RouteListening>(UdsReplyRoute::regular(m_client, targets,
        [listener = std::move(listener)](const J1939Message& m) { listener(m.source(), m.data()); }));
}

quint8 UdsRequest::sid() const
{
    if (!payload.isEmpty())
        return quint8(payload.at(0));
    if (frames.empty() || frames.front().size() < 3)
        return 0;
    const QByteArray& f = frames.front();
    return IsoTp::frameType(f) == IsoTp::FrameType::First ? quint8(f.at(2)) : quint8(f.at(1));
}

std::vector<QByteArray> UdsRequest::requestFrames() const
{
    return frames.empty() ? IsoTp::segment(payload, pad) : frames;
}

struct UdsExchange::Target {
    UdsResult result;
    bool decided = false;
    IsoTp::Reassembler reply;
    IsoTp::BlindFlowControl flow;
    std::optional<Clock::time_point> checkAt;
    // A segmented request under way to this target.
    std::unique_ptr<IsoTp::ConsecutiveSender> sender;
};

UdsExchange::UdsExchange(UdsPort& port, UdsRequest request, std::vector<quint8> targets,
    const std::atomic<bool>& sending, UdsTimer& timer)
    : m_port(port)
    , m_request(std::move(request))
    , m_sid(m_request.sid())
    , m_sending(sending)
    , m_timer(timer)
{
    for (quint8 a : targets) {
        auto t = std::make_unique<Target>();
        t->result.target = a;
        m_targets.push_back(std::move(t));
    }
}

UdsExchange::~UdsExchange()
{
    end();
}

void UdsExchange::wake()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_events;
    }
    m_wake.notify_all();
}

void UdsExchange::end()
{
    std::unique_ptr<UdsPort::Listening> gone;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_over = true;
        gone = std::move(m_listening);
    }
    gone.reset(); // outside the lock: a running callback finishes first
}

bool UdsExchange::finished() const
{
    if (m_request.firstDecides && m_anyDecided)
        return true;
    return std::all_of(m_targets.begin(), m_targets.end(), [](const auto& t) {
        return t->decided || t->result.kind == UdsResult::Kind::NotSent
            || t->result.kind == UdsResult::Kind::Overflow || t->result.kind == UdsResult::Kind::Broken;
    });
}

void UdsExchange::decide(Target& t, UdsResult::Kind kind)
{
    t.result.kind = kind;
    t.decided = true;
    m_anyDecided = true;
    t.checkAt.reset();
    if (m_decided) {
        m_over = true;
        m_decided(t.result);
    }
}

void UdsExchange::onFrame(quint8 source, const QByteArray& frame)
{
    std::vector<Send> sends;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_over)
            return;
        auto it = std::find_if(m_targets.begin(), m_targets.end(),
            [source](const auto& t) { return t->result.target == source; });
        if (it == m_targets.end())
            return;
        sends = takeFrame(**it, frame);
        ++m_events;
    }
    m_wake.notify_all();
    // The flow control a first frame calls for goes from here, at once.
    for (const Send& s : sends)
        m_port.send(s.first, s.second);
}

std::vector<UdsExchange::Send> UdsExchange::takeFrame(Target& t, const QByteArray& frame)
{
    std::vector<Send> sends;
    if (t.decided || (m_request.firstDecides && m_anyDecided))
        return sends; // late or repeated
    const quint8 positive = quint8(m_sid + UdsService::PositiveOffset);
    switch (IsoTp::frameType(frame)) {
    case IsoTp::FrameType::FlowControl:
        if (t.sender && t.sender->awaitingFlowControl())
            if (const auto fc = IsoTp::parseFlowControl(frame))
                t.sender->takeFlowControl(*fc, m_timer.now());
        return sends;
    case IsoTp::FrameType::Single: {
        const auto payload = IsoTp::singleFramePayload(frame);
        if (!payload)
            return sends;
        const UdsOutcome o = classifyReply(*payload, m_sid);
        switch (o.kind) {
        case UdsOutcome::Kind::Positive:
            if (t.reply.inProgress() || (m_request.matches && !m_request.matches(*payload)))
                return sends;
            t.result.payload = *payload;
            decide(t, UdsResult::Kind::Positive);
            return sends;
        case UdsOutcome::Kind::Negative:
            t.result.nrc = o.nrc;
            decide(t, UdsResult::Kind::Negative);
            return sends;
        case UdsOutcome::Kind::Pending:
            t.result.pendingSeen = true;
            if (m_request.pendingTimeout && !m_pendingMoved) {
                m_pendingMoved = true;
                m_deadline = m_timer.now() + *m_request.pendingTimeout;
                t.reply.clear();
                t.result.received = 0;
            }
            return sends;
        case UdsOutcome::Kind::WrongService:
        case UdsOutcome::Kind::Truncated:
            if (m_request.alsoFinal && m_request.alsoFinal(*payload)) {
                t.result.payload = *payload;
                decide(t, UdsResult::Kind::Other);
            }
            return sends;
        }
        return sends;
    }
    case IsoTp::FrameType::First: {
        if (!m_request.replyFlowControl || frame.size() < UDS_FRAME_LENGTH || quint8(frame.at(2)) != positive)
            return sends;
        if (m_request.matches && !m_request.matches(frame.mid(2)))
            return sends;
        const bool hadFirst = t.reply.expectedLength() > 0;
        const auto started = t.reply.onFrame(frame);
        if (started == IsoTp::Reassembler::Result::Started)
            t.result.received = t.reply.payload().size();
        if (started != IsoTp::Reassembler::Result::Started || hadFirst)
            return sends;
        switch (t.flow.onFirstFrame()) {
        case IsoTp::BlindFlowControl::Action::SendNow:
            sends.emplace_back(t.result.target, m_request.replyFlowControl->frame);
            break;
        case IsoTp::BlindFlowControl::Action::CheckLater:
            t.checkAt = m_timer.now() + m_request.replyFlowControl->grace;
            break;
        case IsoTp::BlindFlowControl::Action::Nothing:
            break;
        }
        return sends;
    }
    case IsoTp::FrameType::Consecutive: {
        if (!m_request.replyFlowControl)
            return sends;
        const int before = t.reply.payload().size();
        const auto r = t.reply.onFrame(frame);
        if (r == IsoTp::Reassembler::Result::SequenceError) {
            if (m_request.brokenEnds) {
                t.result.received = before;
                t.result.kind = UdsResult::Kind::Broken;
                t.checkAt.reset();
            }
            return sends;
        }
        if (r != IsoTp::Reassembler::Result::Progress && r != IsoTp::Reassembler::Result::Complete)
            return sends;
        t.flow.onConsecutive();
        t.result.received = t.reply.payload().size();
        if (r == IsoTp::Reassembler::Result::Complete) {
            const QByteArray whole = t.reply.payload();
            t.reply.clear();
            if (!m_request.matches || m_request.matches(whole)) {
                t.result.payload = whole;
                decide(t, UdsResult::Kind::Positive);
            }
        }
        return sends;
    }
    case IsoTp::FrameType::Invalid:
        return sends;
    }
    return sends;
}

bool UdsExchange::waitUntil(std::unique_lock<std::mutex>& g, Clock::time_point until)
{
    const quint64 seen = m_events;
    m_timer.waitUntil(g, m_wake, until, [this, seen] { return stopped() || m_events != seen; });
    return !stopped();
}

bool UdsExchange::pause(std::unique_lock<std::mutex>& g, std::chrono::microseconds d)
{
    if (d <= std::chrono::microseconds(0))
        return !stopped();
    const Clock::time_point until = m_timer.now() + d;
    while (!stopped() && m_timer.now() < until)
        waitUntil(g, until);
    return !stopped();
}

AdapterResult UdsExchange::sendUnlocked(
    std::unique_lock<std::mutex>& g, quint8 target, const QByteArray& frame)
{
    g.unlock();
    const AdapterResult r = m_port.send(target, frame);
    g.lock();
    return r;
}

void UdsExchange::segmented(std::unique_lock<std::mutex>& g, Target& t, std::vector<QByteArray> frames)
{
    UdsResult& out = t.result;
    // No keep-alive single frame between this request's frames.
    g.unlock();
    std::lock_guard<std::mutex> segment(segmentedRequestLock());
    g.lock();
    // Waiting for the flow control from before the send on, so that one
    // that comes at once is taken.
    t.sender = std::make_unique<IsoTp::ConsecutiveSender>(std::move(frames));
    IsoTp::ConsecutiveSender& sender = *t.sender;
    sender.firstFrameSent(m_timer.now());
    struct Done {
        Target& t;
        ~Done() { t.sender.reset(); }
    } done { t };
    const AdapterResult first = sendUnlocked(g, out.target, sender.firstFrame());
    if (!first.ok()) {
        refusedBy(out, first, m_port);
        return;
    }
    sender.frameSent(m_timer.now());
    const Clock::time_point deadline = m_timer.now() + m_request.timeout;
    for (;;) {
        if (stopped()) {
            out.kind = UdsResult::Kind::Stopped;
            return;
        }
        if (t.decided || (m_request.firstDecides && m_anyDecided)) // refused at the first frame
            return;
        if (sender.aborted()) {
            out.kind = UdsResult::Kind::Overflow;
            return;
        }
        if (sender.finished())
            return;
        const Clock::time_point now = m_timer.now();
        if (auto frame = sender.takeDue(now)) {
            const AdapterResult why = sendUnlocked(g, out.target, *frame);
            if (!why.ok()) {
                refusedBy(out, why, m_port);
                return;
            }
            sender.frameSent(m_timer.now());
            continue;
        }
        if (now >= deadline) {
            out.kind = UdsResult::Kind::TimeOut;
            return;
        }
        const auto due = sender.nextDue();
        waitUntil(g, due ? std::min(*due, deadline) : deadline);
    }
}

void UdsExchange::sendPhase(std::unique_lock<std::mutex>& g, Target& t, bool last)
{
    UdsResult& out = t.result;
    std::vector<QByteArray> frames = m_request.requestFrames();
    if (frames.empty()) {
        out.kind = UdsResult::Kind::NotSent;
        out.sent = AdapterResult::fieldOutOfRange();
        out.sendError = QStringLiteral("Request too long");
        return;
    }
    if (!m_request.frames.empty()) {
        for (const QByteArray& frame : frames) {
            if (stopped()) {
                out.kind = UdsResult::Kind::Stopped;
                return;
            }
            const AdapterResult why = sendUnlocked(g, out.target, frame);
            if (!why.ok()) {
                refusedBy(out, why, m_port);
                return;
            }
            if (!pause(g, m_request.framePause)) {
                out.kind = UdsResult::Kind::Stopped;
                return;
            }
        }
    } else if (frames.size() > 1) {
        segmented(g, t, std::move(frames));
        if (out.kind == UdsResult::Kind::Stopped)
            return;
    } else {
        const AdapterResult why = sendUnlocked(g, out.target, frames.front());
        if (!why.ok()) {
            refusedBy(out, why, m_port);
        }
    }
    if (const auto& fc = m_request.replyFlowControl; fc && out.kind != UdsResult::Kind::NotSent) {
        if (!pause(g, fc->after)) {
            out.kind = UdsResult::Kind::Stopped;
            return;
        }
        if (!t.decided && t.flow.onFixedTime()) {
            const AdapterResult why = sendUnlocked(g, out.target, fc->frame);
            if (!why.ok() && fc->refusedEnds) {
                refusedBy(out, why, m_port);
                return;
            }
        }
    }
    if ((!last || m_request.pauseAfterLast) && !pause(g, m_request.targetPause))
        out.kind = UdsResult::Kind::Stopped;
}

void UdsExchange::waitPhase(std::unique_lock<std::mutex>& g)
{
    m_deadline = m_timer.now() + m_request.timeout;
    for (;;) {
        if (stopped()) {
            for (auto& t : m_targets)
                if (!t->decided && t->result.kind == UdsResult::Kind::TimeOut)
                    t->result.kind = UdsResult::Kind::Stopped;
            return;
        }
        if (finished())
            return;
        const Clock::time_point now = m_timer.now();
        if (now >= *m_deadline)
            return; // the undecided stay TimeOut
        std::optional<Clock::time_point> check;
        bool sent = false;
        for (auto& t : m_targets) {
            if (!t->checkAt)
                continue;
            if (now >= *t->checkAt) {
                t->checkAt.reset();
                if (t->flow.onCheck()) {
                    sendUnlocked(g, t->result.target, m_request.replyFlowControl->frame);
                    sent = true;
                    break;
                }
            } else {
                check = check ? std::min(*check, *t->checkAt) : *t->checkAt;
            }
        }
        if (sent)
            continue;
        waitUntil(g, check ? std::min(*check, *m_deadline) : *m_deadline);
    }
}

std::vector<UdsResult> UdsExchange::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    std::vector<UdsResult> out;
    if (!stopped()) {
        g.unlock();
        std::vector<quint8> addresses;
        for (const auto& t : m_targets)
            addresses.push_back(t->result.target);
        auto listening = m_port.listen(addresses, [this](quint8 s, const QByteArray& f) { onFrame(s, f); });
        g.lock();
        m_listening = std::move(listening);
        bool anySent = false;
        for (std::size_t i = 0; i < m_targets.size(); ++i) {
            Target& t = *m_targets[i];
            sendPhase(g, t, i + 1 == m_targets.size());
            if (t.result.kind == UdsResult::Kind::Stopped) {
                for (auto& rest : m_targets)
                    if (!rest->decided && rest->result.kind == UdsResult::Kind::TimeOut)
                        rest->result.kind = UdsResult::Kind::Stopped;
                break;
            }
            if (t.result.kind != UdsResult::Kind::NotSent && t.result.kind != UdsResult::Kind::Overflow)
                anySent = true;
        }
        if (anySent && !stopped())
            waitPhase(g);
        else if (stopped())
            for (auto& t : m_targets)
                if (!t->decided && t->result.kind == UdsResult::Kind::TimeOut)
                    t->result.kind = UdsResult::Kind::Stopped;
        m_over = true;
    } else {
        for (auto& t : m_targets)
            t->result.kind = UdsResult::Kind::Stopped;
    }
    for (const auto& t : m_targets)
        out.push_back(t->result);
    g.unlock();
    end();
    return out;
}

UdsResult UdsExchange::summary(const std::vector<UdsResult>& results)
{
    UdsResult none;
    const UdsResult* stoppedOne = nullptr;
    const UdsResult* waited = nullptr;
    const UdsResult* refused = nullptr;
    for (const UdsResult& r : results) {
        if (r.decided())
            return r;
        if (r.kind == UdsResult::Kind::Stopped)
            stoppedOne = stoppedOne ? stoppedOne : &r;
        else if (r.kind == UdsResult::Kind::NotSent || r.kind == UdsResult::Kind::Overflow)
            refused = &r;
        else
            waited = waited ? waited : &r;
    }
    if (stoppedOne)
        return *stoppedOne;
    if (waited)
        return *waited;
    if (refused)
        return *refused;
    return none;
}

void UdsExchange::begin(
    std::function<void(const UdsResult&)> decided, std::function<void(const UdsResult&)> refused)
{
    std::vector<quint8> addresses;
    for (const auto& t : m_targets)
        addresses.push_back(t->result.target);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_decided = std::move(decided);
    }
    auto listening = m_port.listen(addresses, [this](quint8 s, const QByteArray& f) { onFrame(s, f); });
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_listening = std::move(listening);
    }
    const std::vector<QByteArray> frames = m_request.requestFrames();
    for (const auto& t : m_targets) {
        if (frames.size() != 1)
            break;
        const AdapterResult why = m_port.send(t->result.target, frames.front());
        if (!why.ok() && refused) {
            UdsResult r;
            r.target = t->result.target;
            refusedBy(r, why, m_port);
            refused(r);
        }
    }
}
