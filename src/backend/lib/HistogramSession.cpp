#include "HistogramSession.h"

#include "CANClient.h"
#include "DebugPrinting.h"
#include "UdsFrames.h"
#include "UdsLink.h"

#include <algorithm>
#include <optional>

namespace {

const DebugPrinting debug_print(true);

using Clock = std::chrono::steady_clock;

} // namespace

HistogramSession::HistogramSession(CANClient& client, std::vector<quint8> targets)
    : HistogramSession(client, std::move(targets), Timing {})
{
}

HistogramSession::HistogramSession(CANClient& client, std::vector<quint8> targets, Timing timing)
    : m_client(client)
    , m_targets(std::move(targets))
    , m_timing(timing)
{
}

void HistogramSession::stop()
{
    std::vector<std::shared_ptr<Wait>> waits;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_sending.store(false);
        waits = m_waits;
    }
    m_wake.notify_all();
    // Each reply wait under its own lock, so that it sees the switch at once.
    for (const auto& w : waits) {
        {
            std::lock_guard<std::mutex> g(w->lock);
        }
        w->wake.notify_all();
    }
}

HistogramSession::Listed::Listed(HistogramSession& session, std::shared_ptr<Wait> wait)
    : m_session(session)
    , m_wait(std::move(wait))
{
    std::lock_guard<std::mutex> g(m_session.m_lock);
    m_session.m_waits.push_back(m_wait);
}

HistogramSession::Listed::~Listed()
{
    std::lock_guard<std::mutex> g(m_session.m_lock);
    auto& w = m_session.m_waits;
    w.erase(std::remove(w.begin(), w.end(), m_wait), w.end());
}

bool HistogramSession::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_lock);
    return !m_wake.wait_for(g, d, [this] { return !m_sending.load(); });
}

HistogramSession::ReadOutcome HistogramSession::read(int did)
{
    ReadOutcome best;
    for (quint8 target : m_targets) {
        if (!m_sending.load()) {
            best.kind = ReadOutcome::Kind::Stopped;
            return best;
        }
        ReadOutcome one = readFrom(target, did);
        const bool decisive
            = one.kind == ReadOutcome::Kind::Complete || one.kind == ReadOutcome::Kind::Refused;
        const bool bestDecisive
            = best.kind == ReadOutcome::Kind::Complete || best.kind == ReadOutcome::Kind::Refused;
        if (decisive || !bestDecisive)
            best = one;
        if (one.kind == ReadOutcome::Kind::Stopped)
            return one;
    }
    return best;
}

HistogramSession::ReadOutcome HistogramSession::readFrom(quint8 target, int did)
{
    const UdsLink link(m_client);
    ReadOutcome out;
    out.target = target;

    // Shared with the receive thread, under its own lock; a callback that
    // is still running when the wait is over keeps it alive.
    struct State : Wait {
        Histogram::ReadReply reply;
        IsoTp::BlindFlowControl flow;
        std::optional<Clock::time_point> checkAt;
        explicit State(int did)
            : reply(did)
        {
        }
    };
    auto st = std::make_shared<State>(did);
    Histogram::ReadReply& reply = st->reply;
    IsoTp::BlindFlowControl& flow = st->flow;
    std::optional<Clock::time_point>& checkAt = st->checkAt;
    const QByteArray fc = Histogram::readFlowControl();
    const auto grace = m_timing.flowControlGrace;

    UdsReplyRoute route
        = UdsReplyRoute::regular(m_client, { target }, [st, link, target, fc, grace](const J1939Message& m) {
              const QByteArray frame = m.data();
              Histogram::ReadReply& reply = st->reply;
              IsoTp::BlindFlowControl& flow = st->flow;
              bool sendFc = false;
              {
                  std::lock_guard<std::mutex> g(st->lock);
                  const bool hadFirst = reply.firstFrameSeen();
                  const bool hadConsecutive = reply.consecutiveSeen();
                  reply.onFrame(frame);
                  if (!hadFirst && reply.firstFrameSeen()) {
                      switch (flow.onFirstFrame()) {
                      case IsoTp::BlindFlowControl::Action::SendNow:
                          sendFc = true;
                          break;
                      case IsoTp::BlindFlowControl::Action::CheckLater:
                          st->checkAt = Clock::now() + grace;
                          break;
                      case IsoTp::BlindFlowControl::Action::Nothing:
                          break;
                      }
                  }
                  if (!hadConsecutive && reply.consecutiveSeen())
                      flow.onConsecutive();
              }
              if (sendFc)
                  link.send(target, fc);
              st->wake.notify_all();
          });
    // stop() wakes this wait too.
    const Listed listed(*this, st);

    const AdapterResult sent = link.send(target, Histogram::getReadMsg(did));
    if (!sent.ok()) {
        debug_print.debug(QStringLiteral("Failed to send ") + link.text(sent));
        out.kind = ReadOutcome::Kind::NotSent;
        out.sent = sent;
        out.sendError = link.text(sent);
        // Nothing went out: the wait would only run into its limit.
        return out;
    }
    if (!pause(m_timing.readSleep)) {
        out.kind = ReadOutcome::Kind::Stopped;
        return out;
    }
    bool fcNow = false;
    {
        std::lock_guard<std::mutex> g(st->lock);
        fcNow = flow.onFixedTime();
    }
    if (fcNow)
        link.send(target, fc);

    Clock::time_point deadline = Clock::now() + m_timing.respondTimeout;
    bool pendingSeen = false;
    std::unique_lock<std::mutex> g(st->lock);
    for (;;) {
        if (!m_sending.load()) {
            out.kind = ReadOutcome::Kind::Stopped;
            break;
        }
        const auto state = reply.state();
        if (state == Histogram::ReadReply::State::Complete) {
            out.kind = ReadOutcome::Kind::Complete;
            out.record = reply.record();
            break;
        }
        if (state == Histogram::ReadReply::State::Refused) {
            out.kind = ReadOutcome::Kind::Refused;
            out.nrc = reply.nrc();
            break;
        }
        if (state == Histogram::ReadReply::State::Broken) {
            out.kind = ReadOutcome::Kind::Partial;
            out.received = reply.received();
            break;
        }
        if (state == Histogram::ReadReply::State::Pending && !pendingSeen) {
            // The controller asks for more time: wait for the final reply.
            pendingSeen = true;
            deadline = Clock::now() + m_timing.pendingTimeout;
            reply = Histogram::ReadReply(did);
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            out.kind = reply.received() > 0 ? ReadOutcome::Kind::Partial : ReadOutcome::Kind::NoReply;
            out.received = reply.received();
            break;
        }
        if (checkAt && now >= *checkAt) {
            checkAt.reset();
            if (flow.onCheck()) {
                g.unlock();
                link.send(target, fc);
                g.lock();
                continue;
            }
        }
        const auto until = checkAt ? std::min(*checkAt, deadline) : deadline;
        st->wake.wait_until(g, until);
    }
    g.unlock();
    route.reset();
    return out;
}

HistogramSession::ResetOutcome HistogramSession::reset(int did)
{
    ResetOutcome best;
    for (quint8 target : m_targets) {
        if (!m_sending.load()) {
            best.kind = ResetOutcome::Kind::Stopped;
            return best;
        }
        ResetOutcome one = resetOn(target, did);
        if (best.kind != ResetOutcome::Kind::Refused)
            best = one;
    }
    return best;
}

HistogramSession::ResetOutcome HistogramSession::resetOn(quint8 target, int did)
{
    const UdsLink link(m_client);
    ResetOutcome out;
    struct State : Wait {
        Histogram::WriteReply reply;
    };
    auto st = std::make_shared<State>();
    Histogram::WriteReply& reply = st->reply;
    UdsReplyRoute route = UdsReplyRoute::regular(m_client, { target }, [st, did](const J1939Message& m) {
        {
            std::lock_guard<std::mutex> g(st->lock);
            st->reply.onFrame(m.data(), did);
        }
        st->wake.notify_all();
    });
    const Listed listed(*this, st);
    for (const QByteArray& frame : Histogram::getUDSResetMsg(did)) {
        if (!m_sending.load()) {
            out.kind = ResetOutcome::Kind::Stopped;
            return out;
        }
        const AdapterResult sent = link.send(target, frame);
        if (!sent.ok()) {
            debug_print.debug(QStringLiteral("Failed to send ") + link.text(sent));
            out.kind = ResetOutcome::Kind::NotSent;
            out.sent = sent;
            out.sendError = link.text(sent);
            return out;
        }
        if (!pause(m_timing.writeSleep)) {
            out.kind = ResetOutcome::Kind::Stopped;
            return out;
        }
    }
    Clock::time_point deadline = Clock::now() + m_timing.respondTimeout;
    bool pendingSeen = false;
    std::unique_lock<std::mutex> g(st->lock);
    for (;;) {
        if (!m_sending.load()) {
            out.kind = ResetOutcome::Kind::Stopped;
            break;
        }
        if (reply.state == Histogram::WriteReply::State::Accepted) {
            out.kind = ResetOutcome::Kind::Accepted;
            break;
        }
        if (reply.state == Histogram::WriteReply::State::Refused) {
            out.kind = ResetOutcome::Kind::Refused;
            out.nrc = reply.nrc;
            break;
        }
        if (reply.state == Histogram::WriteReply::State::Pending && !pendingSeen) {
            pendingSeen = true;
            deadline = Clock::now() + m_timing.pendingTimeout;
            reply = Histogram::WriteReply {};
        }
        if (Clock::now() >= deadline) {
            out.kind = ResetOutcome::Kind::NoReply;
            break;
        }
        st->wake.wait_until(g, deadline);
    }
    return out;
}
