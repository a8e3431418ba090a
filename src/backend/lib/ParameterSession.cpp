#include "ParameterSession.h"

#include "CANClient.h"
#include "DIDParameterData.h"
#include "DebugPrinting.h"
#include "UdsFrames.h"
#include "UdsLink.h"

#include <thread>

namespace {

const DebugPrinting debug_print(false);

using Clock = std::chrono::steady_clock;

constexpr quint8 READ_REQUEST = 0x22;
constexpr quint8 WRITE_REQUEST = 0x2E;
constexpr quint8 READ_RESPONSE = 0x62;
constexpr quint8 WRITE_RESPONSE = 0x6E;

quint16 didOf(const QByteArray& payload)
{
    return quint16(quint8(payload[1]) << 8 | quint8(payload[2]));
}

} // namespace

QString ParameterSession::Outcome::text() const
{
    switch (kind) {
    case Kind::Positive:
        return QStringLiteral("NO ERRORS");
    case Kind::Negative:
        return responseCodeText(nrc);
    case Kind::UnknownPositive:
        return QStringLiteral("Unknown positive response");
    case Kind::TimeOut:
        return QStringLiteral("TIME OUT");
    case Kind::NotSent:
        return sendError;
    case Kind::NoTarget:
        return QStringLiteral("No controller to send to");
    case Kind::Stopped:
        return QStringLiteral("Stopped");
    }
    return QString();
}

struct ParameterSession::Exchange {
    std::mutex lock;
    std::condition_variable wake;
    quint8 sid = READ_REQUEST;
    quint16 did = 0;
    bool text = false;
    std::optional<Outcome> outcome;
    // Text read: the target's reply in progress and its flow control.
    IsoTp::Reassembler reply;
    IsoTp::BlindFlowControl flow;
    std::optional<Clock::time_point> checkAt;
    // Text write: the frames going to `writeTarget`, paced by its flow controls.
    std::shared_ptr<IsoTp::ConsecutiveSender> writeFrames;
    quint8 writeTarget = 0;

    // On the receive thread, under `lock`. True when the text read's flow
    // control is to go out now.
    bool onFrameLocked(quint8 source, const QByteArray& frame, std::chrono::milliseconds grace)
    {
        if (outcome)
            return false;
        switch (IsoTp::frameType(frame)) {
        case IsoTp::FrameType::Single: {
            const auto payload = IsoTp::singleFramePayload(frame);
            if (!payload || payload->size() < 3)
                return false;
            const quint8 first = quint8(payload->at(0));
            if (first == UdsService::NegativeResponse) {
                if (quint8(payload->at(1)) != sid)
                    return false;
                // Response pending: the final reply is still to come, within
                // the same wait; the request is not sent again.
                if (quint8(payload->at(2)) == NRC_RESPONSE_PENDING)
                    return false;
                Outcome o;
                o.kind = Outcome::Kind::Negative;
                o.nrc = quint8(payload->at(2));
                o.source = source;
                outcome = o;
                return false;
            }
            if (didOf(*payload) != did)
                return false;
            Outcome o;
            o.source = source;
            if (first == quint8(sid + UdsService::PositiveOffset)) {
                o.kind = Outcome::Kind::Positive;
                if (sid == READ_REQUEST)
                    o.value = payload->mid(3);
            } else if (first == READ_RESPONSE || first == WRITE_RESPONSE) {
                o.kind = Outcome::Kind::UnknownPositive;
            } else {
                return false;
            }
            outcome = o;
            return false;
        }
        case IsoTp::FrameType::First:
        case IsoTp::FrameType::Consecutive: {
            if (!text || sid != READ_REQUEST)
                return false;
            const bool hadFirst = reply.expectedLength() > 0;
            const auto r = reply.onFrame(frame);
            bool sendNow = false;
            if (r == IsoTp::Reassembler::Result::Started && !hadFirst) {
                switch (flow.onFirstFrame()) {
                case IsoTp::BlindFlowControl::Action::SendNow:
                    sendNow = true;
                    break;
                case IsoTp::BlindFlowControl::Action::CheckLater:
                    checkAt = Clock::now() + grace;
                    break;
                case IsoTp::BlindFlowControl::Action::Nothing:
                    break;
                }
            }
            if (IsoTp::frameType(frame) == IsoTp::FrameType::Consecutive
                && (r == IsoTp::Reassembler::Result::Progress || r == IsoTp::Reassembler::Result::Complete))
                flow.onConsecutive();
            if (r == IsoTp::Reassembler::Result::Complete) {
                const QByteArray p = reply.payload();
                if (p.size() >= 3 && quint8(p[0]) == READ_RESPONSE && didOf(p) == did) {
                    Outcome o;
                    o.kind = Outcome::Kind::Positive;
                    o.value = p.mid(3);
                    o.source = source;
                    outcome = o;
                }
                reply.clear();
            }
            return sendNow;
        }
        case IsoTp::FrameType::FlowControl:
            if (text && sid == WRITE_REQUEST && writeFrames && source == writeTarget) {
                if (auto fc = IsoTp::parseFlowControl(frame))
                    writeFrames->takeFlowControl(*fc, Clock::now());
            }
            return false;
        case IsoTp::FrameType::Invalid:
            return false;
        }
        return false;
    }
};

ParameterSession::ParameterSession(CANClient& client)
    : ParameterSession(client, Timing {})
{
}

ParameterSession::ParameterSession(CANClient& client, Timing timing)
    : m_client(client)
    , m_timing(timing)
{
}

void ParameterSession::stop()
{
    std::shared_ptr<Exchange> ex;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_sending.store(false);
        ex = m_current;
    }
    m_wake.notify_all();
    if (ex) {
        {
            std::lock_guard<std::mutex> g(ex->lock);
        }
        ex->wake.notify_all();
    }
}

bool ParameterSession::pause(std::chrono::microseconds d)
{
    std::unique_lock<std::mutex> g(m_lock);
    return !m_wake.wait_for(g, d, [this] { return !m_sending.load(); });
}

QByteArray ParameterSession::readFrame(quint16 did)
{
    QByteArray payload;
    payload.append(char(3)).append(char(READ_REQUEST)).append(char(did >> 8)).append(char(did & 0xFF));
    return fill_bytes(payload);
}

QByteArray ParameterSession::textFlowControl()
{
    // Continue to send, block size 0, separation time 20 ms, filled with 0x00.
    return IsoTp::flowControlFrame(0, 0x14, '\0');
}

std::vector<QByteArray> ParameterSession::writeFrames(const Request& request, const QByteArray& value)
{
    QByteArray payload;
    payload.append(char(WRITE_REQUEST)).append(char(request.did >> 8)).append(char(request.did & 0xFF));
    payload.append(value);
    if (request.kind == DM19)
        // The text write's last frame ends in 0x00.
        return IsoTp::segment(payload, '\0');
    return IsoTp::segment(payload);
}

ParameterSession::Outcome ParameterSession::waitFor(
    const std::shared_ptr<Exchange>& ex, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(ex->lock);
    for (;;) {
        if (ex->outcome)
            return *ex->outcome;
        if (!m_sending.load()) {
            Outcome o;
            o.kind = Outcome::Kind::Stopped;
            return o;
        }
        if (Clock::now() >= deadline) {
            Outcome o;
            o.kind = Outcome::Kind::TimeOut;
            return o;
        }
        ex->wake.wait_until(g, deadline);
    }
}

ParameterSession::Outcome ParameterSession::read(const Request& request, const std::vector<quint8>& targets,
    std::optional<std::chrono::milliseconds> timeout)
{
    std::lock_guard<std::mutex> one(m_exchangeLock);
    Outcome out;
    if (targets.empty()) {
        out.kind = Outcome::Kind::NoTarget;
        return out;
    }
    if (!m_sending.load()) {
        out.kind = Outcome::Kind::Stopped;
        return out;
    }
    if (request.kind == DM19) {
        const auto limit = timeout.value_or(m_timing.textReadTimeout);
        for (quint8 target : targets) {
            out = readText(request, target, limit);
            if (out.kind != Outcome::Kind::TimeOut)
                return out;
        }
        return out;
    }

    auto ex = std::make_shared<Exchange>();
    ex->sid = READ_REQUEST;
    ex->did = request.did;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = ex;
    }
    UdsReplyRoute route = UdsReplyRoute::regular(m_client, targets, [ex](const J1939Message& m) {
        {
            std::lock_guard<std::mutex> g(ex->lock);
            ex->onFrameLocked(m.source(), m.data(), std::chrono::milliseconds(0));
        }
        ex->wake.notify_all();
    });
    const UdsLink link(m_client);
    const QByteArray frame = readFrame(request.did);
    int sent = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const AdapterResult why = link.send(targets[i], frame);
        if (!why.ok()) {
            debug_print.debug(QStringLiteral("Failed to send ") + link.text(why));
            out.kind = Outcome::Kind::NotSent;
            out.sent = why;
            out.sendError = link.text(why);
        } else {
            ++sent;
        }
        // The pause between targets; after the last one the wait begins.
        if (i + 1 < targets.size() && !pause(m_timing.readSleep)) {
            out.kind = Outcome::Kind::Stopped;
            return out;
        }
    }
    if (sent == 0)
        return out;
    out = waitFor(ex, Clock::now() + timeout.value_or(m_timing.readTimeout));
    route.reset();
    return out;
}

ParameterSession::Outcome ParameterSession::readText(
    const Request& request, quint8 target, std::chrono::milliseconds timeout)
{
    Outcome out;
    auto ex = std::make_shared<Exchange>();
    ex->sid = READ_REQUEST;
    ex->did = request.did;
    ex->text = true;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = ex;
    }
    const UdsLink link(m_client);
    const QByteArray fc = textFlowControl();
    const auto grace = m_timing.flowControlGrace;
    UdsReplyRoute route
        = UdsReplyRoute::regular(m_client, { target }, [ex, link, target, fc, grace](const J1939Message& m) {
              bool sendFc = false;
              {
                  std::lock_guard<std::mutex> g(ex->lock);
                  sendFc = ex->onFrameLocked(m.source(), m.data(), grace);
              }
              if (sendFc)
                  link.send(target, fc);
              ex->wake.notify_all();
          });
    const AdapterResult why = link.send(target, readFrame(request.did));
    if (!why.ok()) {
        out.kind = Outcome::Kind::NotSent;
        out.sent = why;
        out.sendError = link.text(why);
        return out;
    }
    if (!pause(m_timing.readSleep)) {
        out.kind = Outcome::Kind::Stopped;
        return out;
    }
    bool fcNow = false;
    {
        std::lock_guard<std::mutex> g(ex->lock);
        fcNow = !ex->outcome && ex->flow.onFixedTime();
    }
    if (fcNow) {
        const AdapterResult fcWhy = link.send(target, fc);
        if (!fcWhy.ok()) {
            out.kind = Outcome::Kind::NotSent;
            out.sent = fcWhy;
            out.sendError = link.text(fcWhy);
            return out;
        }
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> g(ex->lock);
    for (;;) {
        if (ex->outcome) {
            out = *ex->outcome;
            break;
        }
        if (!m_sending.load()) {
            out.kind = Outcome::Kind::Stopped;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            out.kind = Outcome::Kind::TimeOut;
            break;
        }
        if (ex->checkAt && now >= *ex->checkAt) {
            ex->checkAt.reset();
            if (ex->flow.onCheck()) {
                g.unlock();
                link.send(target, fc);
                g.lock();
                continue;
            }
        }
        const auto until = ex->checkAt ? std::min(*ex->checkAt, deadline) : deadline;
        ex->wake.wait_until(g, until);
    }
    g.unlock();
    route.reset();
    return out;
}

ParameterSession::Outcome ParameterSession::write(const Request& request, const QByteArray& value,
    const std::vector<quint8>& targets, std::optional<std::chrono::milliseconds> timeout)
{
    std::lock_guard<std::mutex> one(m_exchangeLock);
    Outcome out;
    if (targets.empty()) {
        out.kind = Outcome::Kind::NoTarget;
        return out;
    }
    if (!m_sending.load()) {
        out.kind = Outcome::Kind::Stopped;
        return out;
    }
    const auto limit = timeout.value_or(m_timing.writeTimeout);
    auto ex = std::make_shared<Exchange>();
    ex->sid = WRITE_REQUEST;
    ex->did = request.did;
    ex->text = request.kind == DM19;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_current = ex;
    }
    UdsReplyRoute route = UdsReplyRoute::regular(m_client, targets, [ex](const J1939Message& m) {
        {
            std::lock_guard<std::mutex> g(ex->lock);
            ex->onFrameLocked(m.source(), m.data(), std::chrono::milliseconds(0));
        }
        ex->wake.notify_all();
    });
    const UdsLink link(m_client);
    int sent = 0;
    for (quint8 target : targets) {
        Outcome one;
        if (ex->text) {
            one = writeText(request, value, target, limit, ex);
            if (one.kind == Outcome::Kind::Stopped)
                return one;
            if (one.kind == Outcome::Kind::NotSent)
                out = one;
            else
                ++sent;
            continue;
        }
        const auto frames = writeFrames(request, value);
        if (frames.size() != 1) {
            // Only the text DID is written in several frames.
            out.kind = Outcome::Kind::NotSent;
            out.sendError = DIDValue::UNSUPPORTED_SIZE;
            return out;
        }
        const AdapterResult why = link.send(target, frames.front());
        if (!why.ok()) {
            out.kind = Outcome::Kind::NotSent;
            out.sent = why;
            out.sendError = link.text(why);
        } else {
            ++sent;
        }
        if (!pause(m_timing.writeSleep)) {
            out.kind = Outcome::Kind::Stopped;
            return out;
        }
    }
    if (sent == 0)
        return out;
    out = waitFor(ex, Clock::now() + limit);
    route.reset();
    return out;
}

ParameterSession::Outcome ParameterSession::writeText(const Request& request, const QByteArray& value,
    quint8 target, std::chrono::milliseconds timeout, const std::shared_ptr<Exchange>& ex)
{
    Outcome out;
    const UdsLink link(m_client);
    auto sender = std::make_shared<IsoTp::ConsecutiveSender>(writeFrames(request, value));
    auto notSent = [&out, &link](const AdapterResult& why) {
        out.kind = Outcome::Kind::NotSent;
        out.sent = why;
        out.sendError = link.text(why);
        return out;
    };
    // No keep-alive single frame between this request's frames.
    std::lock_guard<std::mutex> segmented(segmentedRequestLock());
    std::unique_lock<std::mutex> g(ex->lock);
    // Waiting for the flow control from before the send on, so that one
    // that comes at once is taken.
    ex->writeFrames = sender;
    ex->writeTarget = target;
    sender->firstFrameSent(Clock::now());
    g.unlock();
    const AdapterResult first = link.send(target, sender->firstFrame());
    g.lock();
    struct Done {
        Exchange& ex;
        ~Done() { ex.writeFrames.reset(); }
    } done { *ex };
    if (!first.ok())
        return notSent(first);
    sender->frameSent(Clock::now());
    // The consecutive frames go as the controller's flow controls release
    // them: a block at a time, each frame its separation time after the one
    // before.
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (!m_sending.load()) {
            out.kind = Outcome::Kind::Stopped;
            return out;
        }
        if (ex->outcome) // refused at the first frame
            return *ex->outcome;
        if (sender->aborted()) {
            out.kind = Outcome::Kind::NotSent;
            out.sendError = QStringLiteral("The controller cannot take the value (flow control overflow)");
            return out;
        }
        if (sender->finished())
            break;
        const Clock::time_point now = Clock::now();
        if (auto frame = sender->takeDue(now)) {
            g.unlock();
            const AdapterResult why = link.send(target, *frame);
            g.lock();
            if (!why.ok())
                return notSent(why);
            sender->frameSent(Clock::now());
            continue;
        }
        if (now >= deadline) {
            out.kind = Outcome::Kind::TimeOut;
            return out;
        }
        const auto due = sender->nextDue();
        ex->wake.wait_until(g, due ? std::min(*due, deadline) : deadline);
    }
    out.kind = Outcome::Kind::Positive; // sent; the reply decides
    return out;
}
