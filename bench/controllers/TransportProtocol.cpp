#include "TransportProtocol.h"

#include <algorithm>

namespace bench {

namespace {

uint8_t packetCount(std::size_t size)
{
    return uint8_t((size + 6) / 7);
}

Bytes cmFrame(TpControl control, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint32_t pgn)
{
    Bytes d { uint8_t(control), b2, b3, b4, b5, 0, 0, 0 };
    writePgn(d.data() + 5, pgn);
    return d;
}

// The group as transfers carry it: the full 18 bits with a PDU1 group's
// destination byte cleared.
uint32_t carriedPgn(const Message& m)
{
    return isPdu1(m.pgn) ? (m.pgn & 0x3FF00) : (m.pgn & 0x3FFFF);
}

} // namespace

const char* abortReasonText(AbortReason reason)
{
    switch (reason) {
    case AbortReason::AlreadyInSession:
        return "already in one or more connection-managed sessions";
    case AbortReason::ResourcesNeeded:
        return "system resources were needed for another task";
    case AbortReason::Timeout:
        return "a timeout occurred";
    case AbortReason::CtsWhileSending:
        return "CTS received while a data transfer was in progress";
    case AbortReason::RetransmitLimit:
        return "maximum retransmit request limit reached";
    case AbortReason::UnexpectedPacket:
        return "unexpected data transfer packet";
    case AbortReason::BadSequence:
        return "bad sequence number";
    case AbortReason::DuplicateSequence:
        return "duplicate sequence number";
    case AbortReason::TooLarge:
        return "total message size is greater than 1785 bytes";
    case AbortReason::Other:
        return "other reason";
    }
    return "unknown reason";
}

TransportProtocol::TransportProtocol(
    uint8_t ownAddress, TransportTiming timing, SendFrame send, Deliver deliver)
    : own(ownAddress)
    , time(timing)
    , sendFrame(std::move(send))
    , deliver(std::move(deliver))
{
}

bool TransportProtocol::send(
    const Message& message, bool broadcast, Clock::time_point now, Corruption corruption)
{
    if (message.data.size() <= 8 || message.data.size() > kMaxTransportSize)
        return false;
    broadcast = broadcast || message.destination == kGlobalAddress;
    const uint8_t key = broadcast ? kGlobalAddress : message.destination;
    Waiting w { message, broadcast, corruption };
    if (outgoing.count(key)) {
        auto& q = waiting[key];
        if (q.size() >= kMaxWaiting)
            return false;
        q.push_back(std::move(w));
        return true;
    }
    start(std::move(w), now);
    return true;
}

void TransportProtocol::start(Waiting w, Clock::time_point now)
{
    const uint8_t key = w.broadcast ? kGlobalAddress : w.message.destination;
    Outgoing s;
    s.message = std::move(w.message);
    s.message.source = own;
    s.broadcast = w.broadcast;
    s.corruption = w.corruption;
    s.total = packetCount(s.message.data.size());
    const uint16_t size = uint16_t(s.message.data.size());
    const uint32_t pgn = carriedPgn(s.message);
    if (s.broadcast) {
        sendCm(kGlobalAddress,
            cmFrame(TpControl::Bam, uint8_t(size), uint8_t(size >> 8), uint8_t(s.total), 0xFF, pgn));
        s.phase = Phase::Sending;
        s.windowEnd = s.total;
        s.deadline = now + time.bamPacketGap;
    } else {
        sendCm(key,
            cmFrame(TpControl::Rts, uint8_t(size), uint8_t(size >> 8), uint8_t(s.total), time.packetsPerCts,
                pgn));
        s.phase = Phase::AwaitCts;
        s.deadline = now + time.T3;
    }
    outgoing[key] = std::move(s);
}

void TransportProtocol::sendCm(uint8_t destination, const Bytes& data)
{
    sendFrame(makeFrame(kTransportPriority, kPgnTpCm, destination, own, data));
}

void TransportProtocol::sendAbort(uint8_t destination, uint32_t pgn, AbortReason reason)
{
    sendCm(destination, cmFrame(TpControl::Abort, uint8_t(reason), 0xFF, 0xFF, 0xFF, pgn));
}

void TransportProtocol::sendPacket(const Outgoing& s, uint8_t sequence)
{
    Bytes d(8, 0xFF);
    d[0] = sequence;
    const std::size_t from = std::size_t(sequence - 1) * 7;
    const std::size_t n = std::min<std::size_t>(7, s.message.data.size() - from);
    std::copy_n(s.message.data.begin() + long(from), n, d.begin() + 1);
    sendFrame(makeFrame(
        kTransportPriority, kPgnTpDt, s.broadcast ? kGlobalAddress : s.message.destination, own, d));
}

// Sends the packets of the current window that are due. With no gap the
// whole window goes out at once.
void TransportProtocol::pump(uint8_t key, Outgoing& s, Clock::time_point now)
{
    if (s.phase != Phase::Sending || now < s.deadline)
        return;
    const auto gap = s.broadcast ? time.bamPacketGap : time.packetGap;
    while (s.next <= s.windowEnd) {
        if (!(s.corruption == Corruption::SkipPacket && s.next == 2))
            sendPacket(s, uint8_t(s.next));
        ++s.next;
        if (gap.count() > 0 && s.next <= s.windowEnd) {
            s.deadline = now + gap;
            return;
        }
    }
    if (s.broadcast) {
        finishOutgoing(key, true, std::nullopt, now);
        return;
    }
    s.phase = s.next > s.total ? Phase::AwaitEndOfMsg : Phase::AwaitCts;
    s.deadline = now + time.T3;
}

void TransportProtocol::finishOutgoing(
    uint8_t key, bool completed, std::optional<AbortReason> reason, Clock::time_point now)
{
    auto it = outgoing.find(key);
    if (it == outgoing.end())
        return;
    TransportOutcome outcome;
    outcome.sent = true;
    outcome.broadcast = it->second.broadcast;
    outcome.completed = completed;
    outcome.reason = reason;
    outcome.message = std::move(it->second.message);
    outgoing.erase(it);
    if (finished)
        finished(outcome);
    auto q = waiting.find(key);
    if (q != waiting.end() && !q->second.empty()) {
        Waiting w = std::move(q->second.front());
        q->second.pop_front();
        if (q->second.empty())
            waiting.erase(q);
        start(std::move(w), now);
    }
}

void TransportProtocol::finishIncoming(const InKey& key, bool completed, std::optional<AbortReason> reason)
{
    auto it = incoming.find(key);
    if (it == incoming.end())
        return;
    TransportOutcome outcome;
    outcome.broadcast = it->second.broadcast;
    outcome.completed = completed;
    outcome.reason = reason;
    outcome.message = std::move(it->second.message);
    incoming.erase(it);
    if (completed)
        deliver(outcome.message);
    if (finished)
        finished(outcome);
}

unsigned TransportProtocol::windowSize(const Incoming& s) const
{
    return std::max(1u, std::min<unsigned>(s.maxPerCts, time.packetsPerCts));
}

void TransportProtocol::sendCts(const Incoming& s)
{
    const unsigned count = std::min<unsigned>(windowSize(s), unsigned(s.total - s.next + 1));
    sendCm(s.message.source,
        cmFrame(TpControl::Cts, uint8_t(count), uint8_t(s.next), 0xFF, 0xFF, carriedPgn(s.message)));
}

bool TransportProtocol::onFrame(const vbus::Frame& frame, Clock::time_point now)
{
    if (!frame.extended || frame.errorFrame || frame.remote)
        return false;
    const IdFields id = splitId(frame.id);
    if (id.pgn != kPgnTpCm && id.pgn != kPgnTpDt)
        return false;
    if (id.destination != own && id.destination != kGlobalAddress)
        return true; // someone else's transfer
    if (id.pgn == kPgnTpCm)
        onControl(id, frame.data.data(), frame.dlc, now);
    else
        onData(id, frame.data.data(), frame.dlc, now);
    return true;
}

void TransportProtocol::onControl(const IdFields& id, const uint8_t* d, uint8_t dlc, Clock::time_point now)
{
    if (dlc < 8)
        return; // malformed
    const uint32_t pgn = readPgn(d + 5);
    const auto control = TpControl(d[0]);
    const bool toMe = id.destination == own;

    // Answers to a transfer of ours.
    if (toMe
        && (control == TpControl::Cts || control == TpControl::EndOfMsgAck || control == TpControl::Abort)) {
        auto it = outgoing.find(id.source);
        if (it != outgoing.end() && !it->second.broadcast && carriedPgn(it->second.message) == pgn) {
            Outgoing& s = it->second;
            if (control == TpControl::Abort) {
                finishOutgoing(id.source, false, AbortReason(d[1]), now);
            } else if (control == TpControl::EndOfMsgAck) {
                finishOutgoing(id.source, true, std::nullopt, now);
            } else if (s.phase == Phase::Sending) {
                sendAbort(id.source, pgn, AbortReason::CtsWhileSending);
                finishOutgoing(id.source, false, AbortReason::CtsWhileSending, now);
            } else if (d[1] == 0) {
                s.phase = Phase::Held;
                s.deadline = now + time.T4;
            } else if (d[2] == 0 || d[2] > s.total) {
                sendAbort(id.source, pgn, AbortReason::Other);
                finishOutgoing(id.source, false, AbortReason::Other, now);
            } else {
                s.next = d[2]; // a window may also ask for packets again
                s.windowEnd = std::min<unsigned>(s.total, unsigned(d[2]) + d[1] - 1);
                s.phase = Phase::Sending;
                s.deadline = now;
                pump(id.source, s, now);
            }
            return;
        }
        if (control != TpControl::Abort)
            return;
    }

    const InKey key { id.source, toMe ? own : kGlobalAddress };
    if (control == TpControl::Abort) {
        auto it = incoming.find(key);
        if (it != incoming.end() && carriedPgn(it->second.message) == pgn)
            finishIncoming(key, false, AbortReason(d[1]));
        return;
    }
    const bool rts = control == TpControl::Rts && toMe;
    const bool bam = control == TpControl::Bam && id.destination == kGlobalAddress;
    if (!rts && !bam)
        return;
    const uint16_t size = uint16_t(d[1] | (d[2] << 8));
    const uint8_t total = d[3];
    if (size <= 8 || size > kMaxTransportSize || total != packetCount(size)) {
        if (rts)
            sendAbort(id.source, pgn, size > kMaxTransportSize ? AbortReason::TooLarge : AbortReason::Other);
        return;
    }
    // A new announce from the same sender replaces its unfinished transfer.
    incoming.erase(key);
    Incoming s;
    s.message.priority = id.priority;
    s.message.pgn = isPdu1(pgn) ? (pgn & 0x3FF00) : pgn;
    s.message.source = id.source;
    s.message.destination = rts ? own : kGlobalAddress;
    s.size = size;
    s.total = total;
    s.broadcast = bam;
    s.maxPerCts = rts ? d[4] : 0xFF;
    if (rts) {
        s.windowEnd = std::min<unsigned>(total, windowSize(s));
        s.deadline = now + time.T2;
        sendCts(s);
    } else {
        s.windowEnd = total;
        s.deadline = now + time.T1;
    }
    incoming.emplace(key, std::move(s));
}

void TransportProtocol::onData(const IdFields& id, const uint8_t* d, uint8_t dlc, Clock::time_point now)
{
    const InKey key { id.source, id.destination == own ? own : kGlobalAddress };
    auto it = incoming.find(key);
    if (it == incoming.end() || dlc < 2)
        return;
    Incoming& s = it->second;
    const uint8_t seq = d[0];
    if (seq != s.next || seq > s.windowEnd) {
        const AbortReason reason = seq < s.next ? AbortReason::DuplicateSequence : AbortReason::BadSequence;
        if (!s.broadcast)
            sendAbort(id.source, carriedPgn(s.message), reason);
        finishIncoming(key, false, reason);
        return;
    }
    const std::size_t missing = s.size - s.message.data.size();
    s.message.data.insert(s.message.data.end(), d + 1, d + 1 + std::min<std::size_t>(missing, dlc - 1));
    ++s.next;
    if (s.next > s.total) {
        if (s.message.data.size() != s.size) { // short packets: the data does not add up
            if (!s.broadcast)
                sendAbort(id.source, carriedPgn(s.message), AbortReason::Other);
            finishIncoming(key, false, AbortReason::Other);
            return;
        }
        if (!s.broadcast)
            sendCm(id.source,
                cmFrame(TpControl::EndOfMsgAck, uint8_t(s.size), uint8_t(s.size >> 8), uint8_t(s.total), 0xFF,
                    carriedPgn(s.message)));
        finishIncoming(key, true, std::nullopt);
        return;
    }
    if (!s.broadcast && s.next > s.windowEnd) {
        s.windowEnd = std::min<unsigned>(s.total, s.next - 1 + windowSize(s));
        s.deadline = now + time.T2;
        sendCts(s);
        return;
    }
    s.deadline = now + time.T1;
}

void TransportProtocol::poll(Clock::time_point now)
{
    // Copy the keys: finishing a session may start the next one.
    std::vector<uint8_t> outKeys;
    for (const auto& [key, s] : outgoing)
        outKeys.push_back(key);
    for (uint8_t key : outKeys) {
        auto it = outgoing.find(key);
        if (it == outgoing.end() || now < it->second.deadline)
            continue;
        Outgoing& s = it->second;
        if (s.phase == Phase::Sending) {
            pump(key, s, now);
        } else {
            sendAbort(key, carriedPgn(s.message), AbortReason::Timeout);
            finishOutgoing(key, false, AbortReason::Timeout, now);
        }
    }
    std::vector<InKey> inKeys;
    for (const auto& [key, s] : incoming)
        if (now >= s.deadline)
            inKeys.push_back(key);
    for (const InKey& key : inKeys) {
        const Incoming& s = incoming.at(key);
        if (!s.broadcast)
            sendAbort(key.first, carriedPgn(s.message), AbortReason::Timeout);
        finishIncoming(key, false, AbortReason::Timeout);
    }
}

std::optional<Clock::time_point> TransportProtocol::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    auto take = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    for (const auto& [key, s] : outgoing)
        take(s.deadline);
    for (const auto& [key, s] : incoming)
        take(s.deadline);
    return next;
}

void TransportProtocol::clear()
{
    outgoing.clear();
    waiting.clear();
    incoming.clear();
}

} // namespace bench
