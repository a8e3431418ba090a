/*
 * Carries a UDS request to its targets and turns the frames that come back into a result per
 * target. run() drives the blocking form: listen(), then sendPhase() target by target, then
 * waitPhase(). begin() drives the non-blocking form, where work handed to m_later calls pump() and
 * the flow control methods. In both, replies enter at onFrame(), takeFrame() judges them and
 * decide() records the outcome. The sending side and the replies share the Target entries, the
 * deadline and the event counter under m_lock, which is let go around port sends and user
 * callbacks, since a reply may need it meanwhile.
 */
#include "uds/UdsExchange.h"

#include "bus/CANClient.h"
#include "uds/LateWakes.h"
#include "uds/SecurityAccessKey.h"
#include "uds/UdsLink.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <thread>

using Clock = UdsTimer::Clock;

namespace {

class SteadyTimer : public UdsTimer {
public:
    Clock::time_point now() const override { return Clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        // The no-end value gets a plain wait: a timed wait on time_point::max() can overflow in
        // standard libraries that convert the time to another clock.
        if (until == Clock::time_point::max())
            wake.wait(lock, done);
        else
            wake.wait_until(lock, until, done);
    }
};

// Trades processor time for punctual wake-ups: it sleeps for most of the wait and polls the clock
// for the rest. While it sleeps, an event ends the wait early; while it polls, `done` is not
// looked at, so an event in that last stretch is seen only once `until` has come.
class PacingTimer : public UdsTimer {
public:
    explicit PacingTimer(std::chrono::microseconds poll)
        : m_poll(poll)
    {
    }
    Clock::time_point now() const override { return Clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point until,
        const std::function<bool()>& done) override
    {
        if (until == Clock::time_point::max()) {
            wake.wait(lock, done);
            return;
        }
        // Each pacing thread learns how late its own sleeps end.
        thread_local LateWakes late;
        const Clock::time_point start = Clock::now();
        // With `until` 10 ms ahead and pollBefore() giving 2 ms, the thread sleeps 8 ms and polls
        // the last 2. With `until` only 1 ms ahead, sleepUntil lies in the past and the sleep is
        // left out.
        const Clock::time_point sleepUntil = until - late.pollBefore(m_poll, start);
        if (sleepUntil > start) {
            if (wake.wait_until(lock, sleepUntil, done))
                return;
            const Clock::time_point woke = Clock::now();
            // Only a sleep that ran to its end is recorded, measured from the wake-up it asked
            // for; one cut short by `done` has returned above and says nothing about lateness.
            late.record(std::chrono::duration_cast<LateWakes::Duration>(woke - sleepUntil), woke);
        } else if (done()) {
            return;
        }
        // Unlocked: replies are taken meanwhile; the caller looks at them
        // when the wait returns.
        lock.unlock();
        while (Clock::now() < until)
            std::this_thread::yield();
        lock.lock();
    }

private:
    const std::chrono::microseconds m_poll;
};

// Holds a router registration for as long as the exchange listens. With queued delivery it also
// shares a flag with the queued calls, which is how replies already in the event queue are cut
// off.
class RouteListening : public UdsPort::Listening {
public:
    RouteListening(UdsReplyRoute route, std::shared_ptr<bool> delivering)
        : m_route(std::move(route))
        , m_delivering(std::move(delivering))
    {
    }
    ~RouteListening() override
    {
        // The route goes first, so that no new reply is queued behind the flag; only then is the
        // flag cleared for those already queued. The flag is a plain bool, so it must be read and
        // written on the delivery thread alone.
        m_route.reset();
        // Queued replies not yet handed over are dropped (this runs on the
        // delivery thread).
        if (m_delivering)
            *m_delivering = false;
    }

private:
    UdsReplyRoute m_route;
    std::shared_ptr<bool> m_delivering;
};

// Turns an adapter refusal into a NotSent result. The text is fetched here because only the port
// can word its adapter's results.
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

UdsTimer& UdsTimer::pacing()
{
    static PacingTimer timer(UdsTimers::PACING_POLL);
    return timer;
}

UdsLinkPort::UdsLinkPort(CANClient& client)
    : m_client(client)
{
}

UdsLinkPort::UdsLinkPort(CANClient& client, Options options)
    : m_client(client)
    , m_options(std::move(options))
{
}

AdapterResult UdsLinkPort::send(quint8 target, const QByteArray& frame)
{
    const UdsLink link(m_client);
    const AdapterResult r = link.send(target, frame);
    if (!r.ok() && m_options.refused)
        m_options.refused(link.text(r));
    return r;
}

QString UdsLinkPort::text(const AdapterResult& result) const
{
    return UdsLink(m_client).text(result);
}

// Builds the router callback in one of two forms. With deliverOn set, each reply is copied into a
// call queued on that object's thread; without it the listener runs directly in the router's
// callback. `seen` runs in the router's callback either way, before the listener gets the frame.
std::unique_ptr<UdsPort::Listening> UdsLinkPort::listen(const std::vector<quint8>& targets, Listener listener)
{
    std::shared_ptr<bool> delivering;
    UdsReplyRoute::Callback callback;
    if (QObject* context = m_options.deliverOn) {
        delivering = std::make_shared<bool>(true);
        callback = [context, delivering, listener = std::move(listener), seen = m_options.seen](
                       const J1939Message& m) {
            if (seen)
                seen(m.source());
            // Source and data are captured by value, because the message reference need not
            // outlive the callback while the queued call runs later. Qt drops the call if
            // `context` is destroyed first.
            QMetaObject::invokeMethod(
                context,
                [delivering, listener, source = m.source(), frame = m.data()] {
                    if (*delivering)
                        listener(source, frame);
                },
                Qt::QueuedConnection);
        };
    } else {
        callback = [listener = std::move(listener), seen = m_options.seen](const J1939Message& m) {
            if (seen)
                seen(m.source());
            listener(m.source(), m.data());
        };
    }
    std::vector<quint8> addresses = m_options.addresses.empty() ? targets : m_options.addresses;
    UdsReplyRoute route = m_options.standing
        ? UdsReplyRoute::constant(m_client, std::move(addresses), std::move(callback))
        : UdsReplyRoute::regular(m_client, std::move(addresses), std::move(callback));
    if (m_options.registered)
        m_options.registered(route.id());
    return std::make_unique<RouteListening>(std::move(route), std::move(delivering));
}

// Rounds up so that the timer is not set shorter than the delay asked for: 1500 microseconds
// become 2 ms. A negative delay, as for a frame already overdue, becomes 0 and runs at the next
// turn of the event loop.
UdsLater qtLater(QObject* context)
{
    return [context](std::chrono::microseconds delay, std::function<void()> work) {
        const auto ms
            = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::microseconds(0)));
        QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(work));
    };
}

// Reads the identifier from the payload if there is one, else past the length bytes of the first
// prebuilt frame. A single frame 03 22 F1 86 has it at byte 1 (22), a first frame 10 14 2E ... at
// byte 2 (2E). No frame, or one under three bytes, gives 0.
quint8 UdsRequest::sid() const
{
    if (!payload.isEmpty())
        return quint8(payload.at(0));
    if (frames.empty() || frames.front().size() < 3)
        return 0;
    const QByteArray& f = frames.front();
    return IsoTp::frameType(f) == IsoTp::FrameType::First ? quint8(f.at(2)) : quint8(f.at(1));
}

// Prebuilt frames win over the payload. Callers must handle an empty list: sendPhase() reports it
// as a request that is too long.
std::vector<QByteArray> UdsRequest::requestFrames() const
{
    return frames.empty() ? IsoTp::segment(payload, pad) : frames;
}

// The state of one controller in the exchange. Its result starts as TimeOut, so a target that
// nothing touches ends as a time-out. Replies and the sending side both change it, hence under
// m_lock.
struct UdsExchange::Target {
    UdsResult result;
    bool decided = false;
    IsoTp::Reassembler reply;
    IsoTp::BlindFlowControl flow;
    // When to look whether the flow control must be repeated; set by a first frame that asks for a
    // later check, cleared by the check itself or by decide().
    std::optional<Clock::time_point> checkAt;
    // A segmented request under way to this target.
    std::unique_ptr<IsoTp::ConsecutiveSender> sender;
    // Keeps a target to one outstanding pump timer, since frames from the target may call pump()
    // while a timer is already set.
    bool pumpScheduled = false; // non-blocking form
};

// The identifier is read once here, from the request already moved into m_request, so it stays
// known after begin() wipes a secret payload. m_sid must therefore stay declared after m_request.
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

// The listening must end before the wiping: end() waits for a running callback, so no reply is
// written into the buffers while they are cleared.
UdsExchange::~UdsExchange()
{
    end();
    if (m_request.secret) {
        SecretBytes::wipe(m_request.payload);
        for (auto& t : m_targets) {
            SecretBytes::wipe(t->result.payload);
            SecretBytes::wipe(t->result.frame);
            t->reply.clear();
        }
        if (m_deliver) {
            SecretBytes::wipe(m_deliver->payload);
            SecretBytes::wipe(m_deliver->frame);
        }
    }
}

// Switch `sending` off before calling this. Raising m_events under the lock means that a waiter
// either sees the change when it tests its condition or is already asleep and gets the
// notification; without the lock the wake-up could fall between the two.
void UdsExchange::wake()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_events;
    }
    m_wake.notify_all();
}

// Sets m_over first, so a frame that arrives meanwhile is dropped by onFrame(). The listening is
// moved out and destroyed without the lock because its end waits for a running onFrame(), which
// itself needs m_lock; holding it would deadlock. A second call finds nothing left to release.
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

// Tells waitPhase() whether more waiting can change anything. With firstDecides, one decided or
// malformed reply is enough; otherwise each target must have some end. For example, one Positive
// and one NotSent target finish the wait, while one Positive and one still at TimeOut do not.
bool UdsExchange::finished() const
{
    if (m_request.firstDecides && (m_anyDecided || m_malformedSeen))
        return true;
    return std::all_of(m_targets.begin(), m_targets.end(), [](const auto& t) {
        return t->decided || t->result.kind == UdsResult::Kind::NotSent
            || t->result.kind == UdsResult::Kind::Overflow || t->result.kind == UdsResult::Kind::Broken
            || t->result.kind == UdsResult::Kind::Malformed;
    });
}

void UdsExchange::decide(Target& t, UdsResult::Kind kind)
{
    t.result.kind = kind;
    // Broken, Malformed and Overflow end a target without counting as a reply. In a run() that
    // still waits for other targets, a later valid reply from this one can therefore still replace
    // such an outcome.
    t.decided = kind != UdsResult::Kind::Broken && kind != UdsResult::Kind::Malformed
        && kind != UdsResult::Kind::Overflow;
    m_anyDecided = m_anyDecided || t.decided;
    m_malformedSeen = m_malformedSeen || kind == UdsResult::Kind::Malformed;
    t.checkAt.reset();
    // takeFrame() runs under the lock, so the outcome is only parked in m_deliver here. Setting
    // m_over makes onFrame() drop whatever follows, so `decided` is called at most once.
    if (m_begun) {
        // The first outcome ends a non-blocking exchange; onFrame hands it over.
        m_over = true;
        m_deliver = t.result;
    }
}

// Gives null for an address outside the exchange, which is how foreign replies are filtered. If an
// address was listed twice, the first entry gets its replies.
UdsExchange::Target* UdsExchange::targetOf(quint8 address)
{
    auto it = std::find_if(
        m_targets.begin(), m_targets.end(), [address](const auto& t) { return t->result.target == address; });
    return it == m_targets.end() ? nullptr : it->get();
}

// Judges a frame under the lock, then acts on it without the lock: sends the flow control, pumps
// released frames, and calls `pending` or `decided`. The callbacks may call back into the exchange
// or destroy it, so what is needed afterwards is first moved or copied into locals.
void UdsExchange::onFrame(quint8 source, const QByteArray& frame)
{
    std::vector<Send> sends;
    std::optional<UdsResult> deliver;
    bool pumpNow = false;
    bool pendingNow = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_over)
            return;
        Target* t = targetOf(source);
        if (!t)
            return;
        sends = takeFrame(*t, frame);
        // Counts ignored frames too; the waiting loops check their own state after each wake-up,
        // so an extra one costs only a pass.
        ++m_events;
        deliver = std::move(m_deliver);
        m_deliver.reset();
        // True once a flow control has released consecutive frames. pump() itself checks what is
        // due, so a call while a block is still running sends nothing early.
        pumpNow = m_begun && !deliver && t->sender && !t->sender->awaitingFlowControl();
        pendingNow = m_pendingNow;
        m_pendingNow = false;
    }
    m_wake.notify_all();
    // The flow control a first frame calls for goes from here, at once.
    for (const Send& s : sends) {
        const AdapterResult why = m_port.send(s.first, s.second);
        if (m_begun && !why.ok())
            refusedLater(s.first, why);
    }
    if (pumpNow) {
        // pump() may report a refusal to a callback that destroys the exchange. The weak pointer
        // is a local, so it can still be asked afterwards, when the members are gone.
        const std::weak_ptr<char> alive = m_alive;
        pump(source);
        if (alive.expired())
            return;
    }
    if (pendingNow && m_request.pending) {
        // Last: the callback may end the exchange.
        const auto pending = m_request.pending;
        // A response pending decides nothing, so there is no outcome to deliver for this frame and
        // returning loses none. The copied function object outlives the exchange if the callback
        // ends it.
        pending();
        return;
    }
    if (deliver) {
        // Last: the callback may end the exchange.
        const auto decided = m_decided;
        if (decided)
            decided(*deliver);
    }
}

// Sorts a frame by its ISO-TP type and updates the target. It must not send or call `decided`
// itself, since m_lock is held: frames to send are returned, outcomes go through decide(), and a
// response pending is noted in m_pendingNow. A frame that fits nothing leaves the target as it
// was.
std::vector<UdsExchange::Send> UdsExchange::takeFrame(Target& t, const QByteArray& frame)
{
    std::vector<Send> sends;
    if (t.decided || (m_request.firstDecides && m_anyDecided))
        return sends; // late or repeated
    // A positive reply carries the request's identifier plus a fixed offset, which in UDS turns 22
    // into 62.
    const quint8 positive = quint8(m_sid + UdsService::PositiveOffset);
    switch (IsoTp::frameType(frame)) {
    case IsoTp::FrameType::FlowControl:
        if (t.sender && t.sender->awaitingFlowControl())
            if (const auto fc = IsoTp::parseFlowControl(frame)) {
                t.sender->takeFlowControl(*fc, m_timer.now());
                if (t.sender->aborted()) {
                    t.result.frame = frame;
                    // Only the non-blocking form settles an overflow here. For run() the sender
                    // must stay in place, because segmented() holds a reference to it and reads
                    // aborted() itself after waking.
                    if (m_begun) {
                        t.sender.reset();
                        decide(t, UdsResult::Kind::Overflow);
                    }
                }
            }
        return sends;
    case IsoTp::FrameType::Single: {
        QString why;
        const auto payload = IsoTp::singleFramePayload(frame, &why);
        if (!payload) {
            if (m_request.malformedEnds && m_request.malformedEnds(frame)) {
                t.result.frame = frame;
                t.result.error = why;
                decide(t, UdsResult::Kind::Malformed);
            }
            return sends;
        }
        // Offers a reply that is not the request's own to alsoFinal. It runs for a positive reply
        // that `matches` refuses, for another service's reply and for a truncated one.
        const auto other = [&] {
            if (m_request.alsoFinal && m_request.alsoFinal(*payload)) {
                t.result.payload = *payload;
                t.result.frame = frame;
                decide(t, UdsResult::Kind::Other);
            }
        };
        const UdsOutcome o = classifyReply(*payload, m_sid);
        switch (o.kind) {
        case UdsOutcome::Kind::Positive:
            // While a multi-frame reply is being put together, a positive single frame is passed
            // over, so it cannot replace the reply under way.
            if (t.reply.inProgress())
                return sends;
            if (m_request.matches && !m_request.matches(*payload)) {
                other();
                return sends;
            }
            t.result.payload = *payload;
            t.result.frame = frame;
            decide(t, UdsResult::Kind::Positive);
            return sends;
        case UdsOutcome::Kind::Negative:
            if (!m_request.negativeEnds)
                return sends;
            t.result.nrc = o.nrc;
            t.result.frame = frame;
            decide(t, UdsResult::Kind::Negative);
            return sends;
        case UdsOutcome::Kind::Pending:
            t.result.pendingSeen = true;
            m_pendingNow = true;
            // The end moves once for the whole exchange, not once per target. With a
            // pendingTimeout of 5 s, a first 0x78 at 40 ms sets the end to 5.04 s, and another at
            // 3 s leaves it there. Bytes gathered so far are dropped, as the final reply starts
            // anew.
            if (m_request.pendingTimeout && !m_pendingMoved) {
                m_pendingMoved = true;
                m_deadline = m_timer.now() + *m_request.pendingTimeout;
                t.reply.clear();
                t.result.received = 0;
            }
            return sends;
        case UdsOutcome::Kind::WrongService:
        case UdsOutcome::Kind::Truncated:
            other();
            return sends;
        }
        return sends;
    }
    case IsoTp::FrameType::First: {
        // A multi-frame reply is taken only if the request brought a flow control to answer it
        // with. The size check also guards the read of byte 2, where a first frame carries the
        // service identifier.
        if (!m_request.replyFlowControl || frame.size() < UDS_FRAME_LENGTH || quint8(frame.at(2)) != positive)
            return sends;
        if (m_request.matches && !m_request.matches(frame.mid(2))) {
            if (m_request.alsoFinal && m_request.alsoFinal(frame.mid(2))) {
                t.result.payload = frame.mid(2);
                t.result.frame = frame;
                decide(t, UdsResult::Kind::Other);
            }
            return sends;
        }
        // Must be read before the reassembler takes the frame, which sets the expected length. A
        // first frame that replaces a reply under way restarts the reassembly but does not ask
        // t.flow for another flow control.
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
            // The two forms watch this time differently: waitPhase() compares checkAt with the
            // clock in its loop, while the non-blocking form has no loop and needs a timer that
            // calls checkFlowControl().
            t.checkAt = m_timer.now() + m_request.replyFlowControl->grace;
            if (m_begun) {
                const quint8 target = t.result.target;
                schedule(m_request.replyFlowControl->grace, [this, target] { checkFlowControl(target); });
            }
            break;
        case IsoTp::BlindFlowControl::Action::Nothing:
            break;
        }
        return sends;
    }
    case IsoTp::FrameType::Consecutive: {
        if (!m_request.replyFlowControl)
            return sends;
        // Noted before the frame is taken, so that a sequence error can report how many bytes had
        // arrived in order.
        const int before = t.reply.payload().size();
        const auto r = t.reply.onFrame(frame);
        if (r == IsoTp::Reassembler::Result::SequenceError) {
            if (m_request.brokenEnds) {
                t.result.received = before;
                t.result.frame = frame;
                decide(t, UdsResult::Kind::Broken);
            }
            return sends;
        }
        if (r != IsoTp::Reassembler::Result::Progress && r != IsoTp::Reassembler::Result::Complete)
            return sends;
        t.flow.onConsecutive();
        t.result.received = t.reply.payload().size();
        if (r == IsoTp::Reassembler::Result::Complete) {
            // Copied before the reassembler is cleared for a further reply. If `matches` refuses
            // the whole payload, the target stays undecided and a new first frame can still bring
            // the right one.
            const QByteArray whole = t.reply.payload();
            t.reply.clear();
            if (!m_request.matches || m_request.matches(whole)) {
                t.result.payload = whole;
                t.result.frame = frame;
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

// NO_DEADLINE is the largest duration, and adding it to the current time would overflow, so it
// maps to the time that the timers treat as no end.
Clock::time_point UdsExchange::deadlineAfter(std::chrono::microseconds d) const
{
    return d == UdsRequest::NO_DEADLINE ? Clock::time_point::max() : m_timer.now() + d;
}

// Returns at the next event as well as at `until`, and its result tells only whether the switch is
// still on. Callers must loop and check the clock and their own condition again.
bool UdsExchange::waitUntil(std::unique_lock<std::mutex>& g, Clock::time_point until)
{
    const quint64 seen = m_events;
    m_timer.waitUntil(g, m_wake, until, [this, seen] { return stopped() || m_events != seen; });
    return !stopped();
}

// Loops because each frame from a target ends a waitUntil(). In a 20 ms pause with a frame after 5
// ms, the second turn waits the remaining 15. A zero pause only reports the switch.
bool UdsExchange::pause(std::unique_lock<std::mutex>& g, std::chrono::microseconds d)
{
    if (d <= std::chrono::microseconds(0))
        return !stopped();
    const Clock::time_point until = m_timer.now() + d;
    while (!stopped() && m_timer.now() < until)
        waitUntil(g, until);
    return !stopped();
}

// The lock is let go for the send because a reply can arrive before the send returns, and
// onFrame() needs the lock to take it. Whatever the caller read about a target may have changed
// afterwards.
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
    // m_lock is released before waiting here, so replies can still be taken while another
    // segmented request holds this lock.
    std::lock_guard<std::mutex> segment(segmentedRequestLock());
    g.lock();
    // Waiting for the flow control from before the send on, so that one
    // that comes at once is taken.
    t.sender = std::make_unique<IsoTp::ConsecutiveSender>(std::move(frames));
    IsoTp::ConsecutiveSender& sender = *t.sender;
    sender.firstFrameSent(m_timer.now());
    // Clears the sender on every return path, while m_lock is still held. Being declared after
    // `segment`, it runs before the keep-alive is let in again.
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
    // Set once after the first frame, so it limits the whole segmented send and does not start
    // again with each flow control.
    Clock::time_point deadline = deadlineAfter(m_request.timeout);
    if (m_request.deadline)
        deadline = std::min(deadline, *m_request.deadline);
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
        // Checked before the deadline, so a frame that is due still goes out in the pass where the
        // time runs out.
        if (auto frame = sender.takeDue(now)) {
            const AdapterResult why = sendUnlocked(g, out.target, *frame);
            if (m_request.secret)
                SecretBytes::wipe(*frame);
            if (!why.ok()) {
                refusedBy(out, why, m_port);
                return;
            }
            // The separation time counts from when the adapter took the frame, if the port knows.
            // Taken at 100 ms with the send returning at 103 ms, a 10 ms separation makes the next
            // frame due at 110 ms, not 113.
            sender.frameSent(m_port.lastTakenAt().value_or(m_timer.now()));
            continue;
        }
        if (now >= deadline) {
            out.kind = UdsResult::Kind::TimeOut;
            return;
        }
        const auto due = sender.nextDue();
        // Without a due time the sender is waiting for a flow control; its arrival raises m_events
        // and ends the wait before the deadline.
        waitUntil(g, due ? std::min(*due, deadline) : deadline);
    }
}

// Sends the request to one target by one of three ways: prebuilt frames at fixed pauses, a
// segmented request paced by the receiver, or one single frame. Then come the flow control at its
// fixed time and the pause before the next target. A failure is left in t.result, where run()
// reads it.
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
    if (!m_request.frames.empty() && !m_request.framesSegmented) {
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
    if (m_request.secret)
        for (QByteArray& f : frames)
            SecretBytes::wipe(f);
    if (const auto& fc = m_request.replyFlowControl; fc && out.kind != UdsResult::Kind::NotSent) {
        if (!pause(g, fc->after)) {
            out.kind = UdsResult::Kind::Stopped;
            return;
        }
        // The reply may have come during the pause, so `decided` is checked again. t.flow then
        // says whether the fixed-time frame is still to be sent, and it must be asked only when
        // the frame really goes out.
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

// Waits for the outstanding replies and, on the way, repeats the flow control for targets whose
// check time has come. Targets still undecided at the end keep TimeOut, their starting value.
void UdsExchange::waitPhase(std::unique_lock<std::mutex>& g)
{
    // A response pending during the send phase has moved the wait's end
    // already; the later end holds.
    const Clock::time_point end = deadlineAfter(m_request.timeout);
    // If a 0x78 at 10 ms moved the end to 5.01 s and the send phase ends at 30 ms with a timeout
    // of 1 s, the later 5.01 s holds rather than 1.03 s.
    m_deadline = m_pendingMoved && m_deadline ? std::max(*m_deadline, end) : end;
    if (m_request.deadline)
        m_deadline = std::min(*m_deadline, *m_request.deadline);
    for (;;) {
        if (stopped()) {
            // Only targets still waiting become Stopped; a refusal or an overflow found earlier
            // keeps its own kind.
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
                    // The lock was open during this send, so `now` and the targets looked at so
                    // far may be out of date. The loop starts again instead of going on, and other
                    // checks that are due get their turn then.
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
        // Sleeps until the nearest check or the deadline, whichever is first; a frame or wake()
        // ends the sleep sooner.
        waitUntil(g, check ? std::min(*check, *m_deadline) : *m_deadline);
    }
}

// Listens before the first send, so that a quick reply is not lost, then sends and waits. m_lock
// is held throughout except around sends, waits and listen(). If the switch is already off,
// nothing is sent and each target is Stopped.
std::vector<UdsResult> UdsExchange::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    std::vector<UdsResult> out;
    if (!stopped()) {
        g.unlock();
        listen();
        g.lock();
        // Waiting makes sense only if some request went out. If every target was refused or
        // overflowed, the wait is skipped and the results come back at once.
        bool anySent = m_request.sentElsewhere;
        for (std::size_t i = 0; i < m_targets.size() && !m_request.sentElsewhere; ++i) {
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
        // Set under the lock before the results are copied, so a late frame can no longer change
        // them.
        m_over = true;
    } else {
        for (auto& t : m_targets)
            t->result.kind = UdsResult::Kind::Stopped;
    }
    for (const auto& t : m_targets)
        out.push_back(t->result);
    // end() takes m_lock itself, and the mutex is not recursive, so it must be released first.
    g.unlock();
    end();
    return out;
}

void UdsExchange::listen()
{
    std::vector<quint8> addresses;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_listening || m_over)
            return;
        for (const auto& t : m_targets)
            addresses.push_back(t->result.target);
    }
    // Called without the lock, as a reply may arrive before listen() returns and onFrame() takes
    // the lock. Another thread may have listened or ended the exchange in that gap, which is why
    // both conditions are tested again below.
    auto listening = m_port.listen(addresses, [this](quint8 s, const QByteArray& f) { onFrame(s, f); });
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_listening && !m_over)
        std::swap(m_listening, listening);
    // One that came too late goes after the lock: its end waits for a
    // reply being handed over, which takes the lock.
}

// Picks by rank, not by order: NotSent, TimeOut, Stopped gives Stopped. Broken and Malformed rank
// with the time-outs. The first of the stopped and waiting results is taken but the last of the
// refused ones, and an empty list gives a default result, which is TimeOut.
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

// The callbacks and m_begun must be in place before the port listens, because a reply may come at
// once and decide() and onFrame() behave differently once m_begun is set. The listening must be in
// place before the first send for the same reason.
void UdsExchange::begin(std::function<void(const UdsResult&)> decided,
    std::function<void(const UdsResult&)> refused, UdsLater later)
{
    std::vector<quint8> addresses;
    for (const auto& t : m_targets)
        addresses.push_back(t->result.target);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_decided = std::move(decided);
        m_refused = std::move(refused);
        m_later = std::move(later);
        m_begun = true;
    }
    auto listening = m_port.listen(addresses, [this](quint8 s, const QByteArray& f) { onFrame(s, f); });
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_listening = std::move(listening);
    }
    if (m_request.sentElsewhere)
        return;
    std::vector<QByteArray> frames = m_request.requestFrames();
    // The frames are built by now and m_sid was read in the constructor, so the payload is no
    // longer needed.
    if (m_request.secret)
        SecretBytes::wipe(m_request.payload);
    const std::weak_ptr<char> alive = m_alive;
    for (const auto& t : m_targets) {
        const quint8 target = t->result.target;
        if (frames.empty())
            break;
        if (frames.size() > 1 && (m_request.frames.empty() || m_request.framesSegmented)) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Waiting for the flow control from before the send on, so
                // that one that comes at once is taken.
                t->sender = std::make_unique<IsoTp::ConsecutiveSender>(frames);
                t->sender->firstFrameSent(m_timer.now());
            }
            const AdapterResult why = m_port.send(target, frames.front());
            std::lock_guard<std::mutex> g(m_lock);
            if (!why.ok()) {
                t->sender.reset();
                refusedBy(t->result, why, m_port);
            } else if (t->sender) {
                t->sender->frameSent(m_timer.now());
            }
        } else {
            for (const QByteArray& frame : frames) {
                const AdapterResult why = m_port.send(target, frame);
                if (!why.ok()) {
                    std::lock_guard<std::mutex> g(m_lock);
                    refusedBy(t->result, why, m_port);
                    break;
                }
            }
        }
        if (t->result.kind == UdsResult::Kind::NotSent) {
            if (m_refused) {
                // A copy, since the callback may destroy the exchange and the target's result with
                // it. After the call only the local `alive` may be touched until it shows that the
                // exchange still exists.
                const UdsResult r = t->result;
                m_refused(r);
            }
            if (alive.expired())
                return;
            continue;
        }
        if (const auto& fc = m_request.replyFlowControl)
            schedule(fc->after, [this, target] { fixedTimeFlowControl(target); });
    }
    if (m_request.secret)
        for (QByteArray& f : frames)
            SecretBytes::wipe(f);
}

// Hands work to the caller's scheduler under a weak reference, so work that comes due after the
// exchange is gone does nothing. The reference is not held while the work runs, so the exchange
// must not be destroyed on another thread at that moment. Without a scheduler the work is dropped.
void UdsExchange::schedule(std::chrono::microseconds delay, std::function<void()> work)
{
    if (!m_later)
        return;
    m_later(delay, [alive = std::weak_ptr<char>(m_alive), work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

// Reports a refusal in a fresh result and leaves the target's own untouched, so a reply can still
// decide it. Call it without m_lock; the callback may destroy the exchange, so a caller that goes
// on must check m_alive.
void UdsExchange::refusedLater(quint8 target, const AdapterResult& why)
{
    UdsResult r;
    r.target = target;
    refusedBy(r, why, m_port);
    if (m_refused)
        m_refused(r);
}

// Sends the consecutive frames that are due and sets a timer for the next
// one; after a block the sender waits for the receiver's next flow control.
void UdsExchange::pump(quint8 target)
{
    // Taken while the exchange surely exists, to be asked after refusedLater().
    const std::weak_ptr<char> alive = m_alive;
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        Target* t = targetOf(target);
        if (m_over || !t || !t->sender)
            return;
        IsoTp::ConsecutiveSender& sender = *t->sender;
        const Clock::time_point now = m_timer.now();
        if (auto frame = sender.takeDue(now)) {
            g.unlock();
            const AdapterResult why = m_port.send(target, *frame);
            if (m_request.secret)
                SecretBytes::wipe(*frame);
            if (!why.ok()) {
                refusedLater(target, why);
                if (alive.expired())
                    return;
            }
            g.lock();
            // The lock was open during the send, so an outcome or an overflow may have ended the
            // exchange or removed the sender; the earlier pointer's state has to be checked
            // afresh.
            t = targetOf(target);
            if (m_over || !t || !t->sender)
                return;
            t->sender->frameSent(m_timer.now());
            continue;
        }
        const auto due = sender.nextDue();
        // No due time means that a flow control is awaited or nothing is left to send. In the
        // first case onFrame() calls pump() again when the flow control comes.
        if (!due || t->pumpScheduled)
            return;
        t->pumpScheduled = true;
        schedule(std::chrono::duration_cast<std::chrono::microseconds>(*due - now), [this, target] {
            {
                std::lock_guard<std::mutex> l(m_lock);
                // Cleared before pump() runs, as pump() would otherwise see a timer still set and
                // not schedule the next frame.
                if (Target* p = targetOf(target))
                    p->pumpScheduled = false;
            }
            pump(target);
        });
        return;
    }
}

void UdsExchange::fixedTimeFlowControl(quint8 target)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        Target* t = targetOf(target);
        // onFixedTime() comes last in the condition, so t.flow is told of the fixed time only when
        // the exchange is still open and the target undecided.
        if (m_over || !t || t->decided || !t->flow.onFixedTime())
            return;
    }
    const AdapterResult why = m_port.send(target, m_request.replyFlowControl->frame);
    if (!why.ok())
        refusedLater(target, why);
}

void UdsExchange::checkFlowControl(quint8 target)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        Target* t = targetOf(target);
        // decide() clears checkAt, so a timer that fires after the target's outcome finds nothing
        // to do.
        if (m_over || !t || !t->checkAt)
            return;
        // Cleared before asking t.flow, so one first frame leads to one check; the send then
        // follows outside the lock.
        t->checkAt.reset();
        if (!t->flow.onCheck())
            return;
    }
    const AdapterResult why = m_port.send(target, m_request.replyFlowControl->frame);
    if (!why.ok())
        refusedLater(target, why);
}
