#include "IsoTpChannel.h"

#include <algorithm>

namespace bench {

std::chrono::microseconds separationTime(uint8_t stMin)
{
    if (stMin <= 0x7F)
        return std::chrono::milliseconds(stMin);
    if (stMin >= 0xF1 && stMin <= 0xF9)
        return std::chrono::microseconds(100 * (stMin - 0xF0));
    return std::chrono::milliseconds(0x7F); // reserved values: the longest time
}

IsoTpChannel::IsoTpChannel(IsoTpTiming timing, SendData send, Deliver deliver)
    : timing(timing)
    , sendData(std::move(send))
    , deliver(std::move(deliver))
{
}

void IsoTpChannel::sendFrame(Bytes data)
{
    data.resize(8, timing.padding);
    sendData(data);
}

void IsoTpChannel::onFrame(const uint8_t* d, std::size_t size, bool functional, Clock::time_point now,
    std::optional<Clock::time_point> sentAt)
{
    if (size == 0)
        return;
    const auto type = IsoTpFrame(d[0] >> 4);
    if (functional && type != IsoTpFrame::Single)
        return;
    switch (type) {
    case IsoTpFrame::Single: {
        const std::size_t len = d[0] & 0x0F;
        if (len == 0 || len > 7 || len + 1 > size)
            return;
        // A new physical request ends a physical reception in progress; a
        // functional one is another reception of its own (another address)
        // and leaves it alone.
        if (!functional)
            rx.active = false;
        messageStart = sentAt.value_or(now);
        deliver(Bytes(d + 1, d + 1 + len), functional);
        return;
    }
    case IsoTpFrame::First: {
        if (size < 8)
            return;
        const std::size_t len = (std::size_t(d[0] & 0x0F) << 8) | d[1];
        if (len < 8)
            return;
        rx = Rx {};
        rx.active = true;
        rx.size = len;
        rx.payload.assign(d + 2, d + 8);
        rx.deadline = now + timing.N_Cr;
        rx.start = sentAt.value_or(now);
        rx.lastConsecutive.reset();
        sendFrame({ uint8_t(0x30 | uint8_t(FlowStatus::ContinueToSend)), timing.blockSize, timing.stMin });
        return;
    }
    case IsoTpFrame::Consecutive: {
        if (!rx.active)
            return;
        if ((d[0] & 0x0F) != (rx.sequence & 0x0F)) {
            rx.active = false; // wrong sequence: the message is lost
            return;
        }
        // The peer must keep the separation time we asked for between any
        // two consecutive frames (by the frames' send stamps).
        if (sentAt) {
            if (rx.lastConsecutive && *sentAt - *rx.lastConsecutive < separationTime(timing.stMin))
                ++separationShortfalls;
            rx.lastConsecutive = *sentAt;
        }
        const std::size_t take = std::min(size - 1, rx.size - rx.payload.size());
        rx.payload.insert(rx.payload.end(), d + 1, d + 1 + take);
        rx.sequence = uint8_t((rx.sequence + 1) & 0x0F);
        if (rx.payload.size() >= rx.size) {
            const Bytes done = std::move(rx.payload);
            messageStart = rx.start;
            rx = Rx {};
            deliver(done, false);
            return;
        }
        rx.deadline = now + timing.N_Cr;
        if (timing.blockSize && ++rx.blockCount >= timing.blockSize) {
            rx.blockCount = 0;
            sendFrame(
                { uint8_t(0x30 | uint8_t(FlowStatus::ContinueToSend)), timing.blockSize, timing.stMin });
        }
        return;
    }
    case IsoTpFrame::FlowControl: {
        if (!tx.active || !tx.awaitingFlow || size < 3)
            return;
        switch (FlowStatus(d[0] & 0x0F)) {
        case FlowStatus::ContinueToSend:
            tx.awaitingFlow = false;
            tx.blockSize = d[1];
            tx.blockLeft = d[1];
            tx.gap = separationTime(d[2]);
            tx.deadline = now;
            sendDueConsecutive(now);
            return;
        case FlowStatus::Wait:
            tx.deadline = now + timing.N_Bs;
            return;
        case FlowStatus::Overflow:
        default:
            endTx();
            return;
        }
    }
    }
}

bool IsoTpChannel::send(const Bytes& payload, Clock::time_point now)
{
    if (payload.empty() || payload.size() > kIsoTpMaxSize)
        return false;
    if (payload.size() <= 7) {
        Bytes f { uint8_t(payload.size()) };
        f.insert(f.end(), payload.begin(), payload.end());
        // A single frame between the frames of a segmented reply would end
        // the peer's reception of it: it waits for the reply's end.
        if (tx.active)
            queuedSingles.push_back(std::move(f));
        else
            sendFrame(f);
        return true;
    }
    if (tx.active)
        return false;
    tx = Tx {};
    tx.active = true;
    tx.awaitingFlow = true;
    tx.payload = payload;
    tx.cutAfter = cutAfter;
    cutAfter.reset();
    Bytes f { uint8_t(0x10 | (payload.size() >> 8)), uint8_t(payload.size()) };
    f.insert(f.end(), payload.begin(), payload.begin() + 6);
    tx.offset = 6;
    sendFrame(f);
    tx.deadline = now + timing.N_Bs;
    return true;
}

// Sends the consecutive frames that are due: all of the block at once with
// no separation time, else one per call.
void IsoTpChannel::sendDueConsecutive(Clock::time_point now)
{
    while (tx.active && !tx.awaitingFlow && now >= tx.deadline) {
        const std::size_t take = std::min<std::size_t>(7, tx.payload.size() - tx.offset);
        Bytes f { uint8_t(0x20 | tx.sequence) };
        f.insert(f.end(), tx.payload.begin() + long(tx.offset), tx.payload.begin() + long(tx.offset + take));
        sendFrame(f);
        tx.offset += take;
        tx.sequence = uint8_t((tx.sequence + 1) & 0x0F);
        if (tx.cutAfter && ++tx.sentConsecutive >= *tx.cutAfter) {
            endTx(); // the reply breaks off here
            return;
        }
        if (tx.offset >= tx.payload.size()) {
            endTx();
            return;
        }
        if (tx.blockSize && --tx.blockLeft == 0) {
            tx.awaitingFlow = true;
            tx.deadline = now + timing.N_Bs;
            return;
        }
        if (tx.gap.count() > 0) {
            tx.deadline = now + tx.gap;
            return;
        }
    }
}

void IsoTpChannel::poll(Clock::time_point now)
{
    if (rx.active && now >= rx.deadline)
        rx.active = false; // the peer stopped sending: the message is lost
    if (!tx.active || now < tx.deadline)
        return;
    if (tx.awaitingFlow)
        endTx(); // no flow control in time: the send is given up
    else
        sendDueConsecutive(now);
}

std::optional<Clock::time_point> IsoTpChannel::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    if (rx.active)
        next = rx.deadline;
    if (tx.active && (!next || tx.deadline < *next))
        next = tx.deadline;
    return next;
}

void IsoTpChannel::endTx()
{
    tx = Tx {};
    std::vector<Bytes> singles;
    singles.swap(queuedSingles);
    for (Bytes& f : singles)
        sendFrame(std::move(f));
}

void IsoTpChannel::clear()
{
    queuedSingles.clear();
    tx = Tx {};
    rx = Rx {};
}

} // namespace bench
