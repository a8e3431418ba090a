#pragma once

// One UDS request and its replies: the request's frames to one or more
// targets, then a typed outcome per target.
//
//   UdsRequest request;
//   request.payload = QByteArray::fromHex("22F186");
//   request.timeout = UdsTimers::Parameters::READ_TIMEOUT;
//   UdsLinkPort port(client);
//   UdsExchange exchange(port, request, { 0x4E }, sending);
//   const UdsResult r = exchange.run().front();       // on a worker thread
//   r.kind == UdsResult::Kind::Positive ... r.payload ...
//
// The send phase goes target by target: a single frame, or a first frame
// and its consecutive frames as the receiver's flow controls release them
// (block size and STmin of its latest flow control, for every consecutive
// frame), or prebuilt frames at fixed pauses; then, for a multi-frame
// reply, the tool's own flow control a fixed time after the request (and
// once more when the first frame comes after it and no consecutive frame
// follows); then a pause before the next target. The reply wait runs from
// the end of the send phase for `timeout`.
//
// A reply is taken only from a target of the exchange and only when it is
// the request's own: its positive reply (that also passes `matches`), a
// single frame or a multi-frame reply reassembled by its length, or a
// negative reply for its service. A response pending (0x78) keeps the wait
// going for the final reply without sending the request again. Every other
// frame is ignored: other services' replies, replies after the target's
// outcome is decided or after the wait, frames of a functional exchange,
// flow controls that are not awaited.
//
// Threads: run() blocks the calling thread (a session runner's job); the
// replies come on the receive thread, which also sends the flow control
// that a first frame calls for.
// begin() is the form for a thread that must not block (the GUI thread): it
// sends the request and hands the outcome that ends the exchange to
// `decided` on the thread the port delivers replies on; a segmented request
// and the flow control of a multi-frame reply go on a scheduler the caller
// gives (`UdsLater`, GUI timers). The caller keeps its own watchdog.

#include "adapters/AdapterResult.h"
#include "uds/UdsFrames.h"
#include "uds/UdsTimers.h"

#include <QByteArray>
#include <QString>

class QObject;

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CANClientHelper;
class CANClient;

// The clock and the waits an exchange runs on; tests pass a fake one.
class UdsTimer {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~UdsTimer() = default;
    virtual Clock::time_point now() const = 0;
    // Waits with `lock` held on `wake` until `done()` holds or `until` has
    // come (Clock::time_point::max(): no end). `lock` guards what `done` reads.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
        Clock::time_point until, const std::function<bool()>& done)
        = 0;
    // The steady clock and real waits.
    static UdsTimer& steady();
    // The steady clock; a wait with an end sleeps until PACING_POLL, plus
    // how late the thread's recent sleeps ended, before it, then polls the
    // clock (yielding the processor between looks), so that the thread runs
    // when the end comes. For a job that paces frames.
    static UdsTimer& pacing();
};

// How an exchange reaches the controllers.
class UdsPort {
public:
    using Listener = std::function<void(quint8 source, const QByteArray& frame)>;
    // Replies reach the listener from `listen` on until this goes; once it
    // is gone no call is running or comes.
    class Listening {
    public:
        virtual ~Listening() = default;
    };
    virtual ~UdsPort() = default;
    virtual AdapterResult send(quint8 target, const QByteArray& frame) = 0;
    virtual QString text(const AdapterResult& result) const = 0;
    virtual std::unique_ptr<Listening> listen(const std::vector<quint8>& targets, Listener listener) = 0;
    // When the adapter was handed the frame of the last send it took (a
    // port whose send may try again after a refusal knows which attempt):
    // the next consecutive frame is due the separation time after it.
    // None: after the end of the send.
    virtual std::optional<UdsTimer::Clock::time_point> lastTakenAt() const { return std::nullopt; }
};

// The port over a CAN client: frames by UdsLink, replies by a UDS router on
// the targets, handed to the listener on the receive thread.
class UdsLinkPort : public UdsPort {
public:
    struct Options {
        // A standing router: it also sees the application tester-present
        // reply and the address-finding reply, which regular routers drop.
        bool standing = false;
        // Replies are handed to the listener on this object's thread
        // (queued, in order); the listening must then end on that thread.
        QObject* deliverOn = nullptr;
        // The router's addresses when not the targets'; the exchange still
        // takes replies from its targets only.
        std::vector<quint8> addresses;
        // Called on the receive thread with the source of every reply the
        // router sees.
        std::function<void(quint8 source)> seen;
        // Called with the identifier of each router a listening registers.
        std::function<void(qint64 router)> registered;
        // Called with the adapter's text of every frame the adapter refuses,
        // on the thread that sent it.
        std::function<void(const QString& text)> refused;
    };
    explicit UdsLinkPort(CANClient& client);
    UdsLinkPort(CANClient& client, Options options);
    AdapterResult send(quint8 target, const QByteArray& frame) override;
    QString text(const AdapterResult& result) const override;
    std::unique_ptr<Listening> listen(const std::vector<quint8>& targets, Listener listener) override;

private:
    CANClient& m_client;
    Options m_options;
};

// Runs `work` once `delay` has passed, on the thread that drives a
// non-blocking exchange. The exchange drops work that comes after its end.
using UdsLater = std::function<void(std::chrono::microseconds delay, std::function<void()> work)>;
// GUI timers on `context`'s thread: precise, whole milliseconds rounded up.
UdsLater qtLater(QObject* context);

struct UdsRequest {
    // Service identifier first. The frames are segment(payload, pad) unless
    // `frames` is given.
    QByteArray payload;
    char pad = REQUEST_STUFF_BYTES;
    // Prebuilt frames, sent `framePause` apart (a pause after the last one
    // too) without waiting for the receiver's flow control.
    std::vector<QByteArray> frames;
    std::chrono::microseconds framePause { 0 };
    // The prebuilt frames are one segmented request as segment() gives
    // them: sent as the payload's would be, paced by the receiver's flow
    // control (`framePause` unused).
    bool framesSegmented = false;

    // The reply wait from the end of the send phase; also the limit of a
    // segmented request's wait for flow controls. NO_DEADLINE: the waits
    // end only with a reply or the sending switch (a tool that keeps its
    // own watchdog).
    std::chrono::microseconds timeout { UdsTimers::P2 };
    static constexpr std::chrono::microseconds NO_DEADLINE = std::chrono::microseconds::max();
    // run(): no wait goes past this time of the exchange's clock, whatever
    // `timeout` says (a stage's watchdog that also covers the send phase).
    std::optional<UdsTimer::Clock::time_point> deadline;
    // The pause after each target's request before the next one, and
    // whether it follows the last target too.
    std::chrono::microseconds targetPause { 0 };
    bool pauseAfterLast = false;
    // The first decided target (or malformed frame) ends the wait for all
    // (else the wait runs until every target is decided).
    bool firstDecides = true;

    // A positive reply is the request's own only when this holds for its
    // payload (for a multi-frame reply also for the first frame's six
    // bytes); none: every positive reply of the service.
    std::function<bool(const QByteArray& payload)> matches;
    // A reply that is not taken as the request's own but ends the wait all
    // the same (outcome Other, with `frame`): asked for every single frame
    // that is not the request's matching positive reply, its negative reply
    // or a response pending, and for a first frame of the positive reply
    // that `matches` refuses (its six payload bytes); none: no such reply.
    std::function<bool(const QByteArray& payload)> alsoFinal;
    // A single frame shorter than its length byte says that ends the wait
    // (outcome Malformed, with `frame` and `error`); none: ignored.
    std::function<bool(const QByteArray& frame)> malformedEnds;
    // False: a negative reply is ignored like a foreign frame (a wait for the
    // first positive reply).
    bool negativeEnds = true;
    // The request's frames go out elsewhere (the login's keep-alive passes):
    // run() and begin() only take the replies.
    bool sentElsewhere = false;
    // The payload holds key material: wiped once framed, each frame wiped
    // once sent, the replies' bytes wiped when the exchange ends.
    bool secret = false;

    // Response pending: none keeps the wait's end; a value moves it, at the
    // first 0x78, to that long after it (a reply in progress starts over).
    std::optional<std::chrono::microseconds> pendingTimeout;
    // Called at each response pending, on the thread the port delivers
    // replies on (the receive thread for run()), outside the exchange's lock.
    std::function<void()> pending;

    // A multi-frame reply: the tool's flow control, sent `after` the
    // request; `grace`: the wait for a consecutive frame after a first
    // frame that came after it. A refused send of it at the fixed time ends
    // the target (NotSent) when `refusedEnds`.
    struct ReplyFlowControl {
        QByteArray frame;
        std::chrono::microseconds after { 0 };
        std::chrono::microseconds grace { 0 };
        bool refusedEnds = true;
    };
    std::optional<ReplyFlowControl> replyFlowControl;
    // A multi-frame reply out of sequence ends the target (Broken); else it
    // is dropped and a new first frame may follow.
    bool brokenEnds = false;

    // The service identifier of the request (from the payload, or from the
    // first frame).
    quint8 sid() const;
    std::vector<QByteArray> requestFrames() const;
};

struct UdsResult {
    enum class Kind {
        Positive, // the request's positive reply: `payload`
        Negative, // 7F SID NRC: `nrc`
        Other, // a reply `alsoFinal` took: `payload`
        TimeOut, // no decided reply in time (`received`: bytes of a reply in progress)
        NotSent, // the adapter refused a frame: `sent`, `sendError`
        Overflow, // the receiver's flow control said overflow
        Broken, // a multi-frame reply out of sequence (`received`)
        Stopped, // the sending switch went off
        Malformed, // a frame `malformedEnds` took: `frame`, `error`
    } kind
        = Kind::TimeOut;
    quint8 target = 0;
    QByteArray payload;
    // The frame that ended the wait: the reply's single frame (its first
    // frame for a refused first frame), the consecutive frame out of
    // sequence, the flow control that said overflow.
    QByteArray frame;
    QString error;
    quint8 nrc = 0;
    bool pendingSeen = false;
    int received = 0;
    AdapterResult sent = AdapterResult::success();
    QString sendError;

    bool decided() const { return kind == Kind::Positive || kind == Kind::Negative || kind == Kind::Other; }
};

class UdsExchange {
public:
    // `sending`: the tool's switch; off ends the exchange at once (wake()).
    UdsExchange(UdsPort& port, UdsRequest request, std::vector<quint8> targets,
        const std::atomic<bool>& sending, UdsTimer& timer = UdsTimer::steady());
    ~UdsExchange();
    UdsExchange(const UdsExchange&) = delete;
    UdsExchange& operator=(const UdsExchange&) = delete;

    // Sends to every target and waits; one outcome per target, in the
    // targets' order.
    std::vector<UdsResult> run();
    // Takes the targets' replies from now on, before run() (any thread):
    // a reply that comes before run() waits counts, as when the request
    // goes elsewhere first.
    void listen();
    // The outcome a tool shows for a run: the decided one, else Stopped,
    // else a time-out, else (nothing went out) the last refusal.
    static UdsResult summary(const std::vector<UdsResult>& results);

    // Non-blocking form: sends the request to every target (each refusal,
    // also of a later frame, to `refused`) and hands the first outcome that
    // ends the exchange (a decided reply, Overflow, Broken, Malformed) to
    // `decided`, on the thread the port delivers replies on, outside the
    // exchange's lock: `decided` may destroy the exchange. Consecutive
    // frames and the reply flow control go on `later`, whose work must run
    // on the port's delivery thread (needed for a segmented request or a
    // multi-frame reply). No deadline: end() (or the object's end) stops
    // the wait. The keep-alive stays out of a segmented request sent this
    // way by its caller (the non-blocking form holds no lock across events).
    void begin(std::function<void(const UdsResult&)> decided,
        std::function<void(const UdsResult&)> refused = nullptr, UdsLater later = nullptr);
    void end();

    // Wakes a run() so that it sees the switch.
    void wake();

private:
    struct Target;
    using Send = std::pair<quint8, QByteArray>;
    void onFrame(quint8 source, const QByteArray& frame);
    // Under m_lock: the frames to send because of `frame` (a flow control).
    std::vector<Send> takeFrame(Target& t, const QByteArray& frame);
    void decide(Target& t, UdsResult::Kind kind);
    bool stopped() const { return !m_sending.load(); }
    bool finished() const;
    // The end of a wait of `d` from now (NO_DEADLINE: none).
    UdsTimer::Clock::time_point deadlineAfter(std::chrono::microseconds d) const;
    // Waits until `until` or a frame or the switch; false when stopped.
    bool waitUntil(std::unique_lock<std::mutex>& g, UdsTimer::Clock::time_point until);
    bool pause(std::unique_lock<std::mutex>& g, std::chrono::microseconds d);
    AdapterResult sendUnlocked(std::unique_lock<std::mutex>& g, quint8 target, const QByteArray& frame);
    void sendPhase(std::unique_lock<std::mutex>& g, Target& t, bool last);
    void segmented(std::unique_lock<std::mutex>& g, Target& t, std::vector<QByteArray> frames);
    void waitPhase(std::unique_lock<std::mutex>& g);
    // Non-blocking form.
    Target* targetOf(quint8 address);
    void schedule(std::chrono::microseconds delay, std::function<void()> work);
    void pump(quint8 target);
    void fixedTimeFlowControl(quint8 target);
    void checkFlowControl(quint8 target);
    void refusedLater(quint8 target, const AdapterResult& why);

    UdsPort& m_port;
    UdsRequest m_request;
    const quint8 m_sid;
    const std::atomic<bool>& m_sending;
    UdsTimer& m_timer;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<Target>> m_targets;
    std::optional<UdsTimer::Clock::time_point> m_deadline;
    bool m_pendingMoved = false;
    bool m_anyDecided = false;
    bool m_malformedSeen = false; // ends a first-decides wait as a decided reply does
    bool m_over = false; // the wait is over: no frame is taken
    quint64 m_events = 0; // frames taken, for the waits
    std::function<void(const UdsResult&)> m_decided;
    std::function<void(const UdsResult&)> m_refused;
    UdsLater m_later;
    bool m_begun = false;
    std::optional<UdsResult> m_deliver; // the outcome to hand to `decided`
    bool m_pendingNow = false; // a response pending to tell `pending` of
    // Work scheduled on `later` holds a weak reference: gone with the exchange.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
    std::unique_ptr<UdsPort::Listening> m_listening;
};
