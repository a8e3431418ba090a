#include "bus/LongMessageHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <vector>

namespace {

using namespace std::chrono_literals;

struct Sent {
    quint32 pgn;
    quint8 pri, sa, da;
    QByteArray data;
};

QByteArray bytes(std::initializer_list<int> b)
{
    QByteArray out;
    for (int v : b)
        out.append(char(v));
    return out;
}

QByteArray pattern(int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char(i * 7 + 3));
    return out;
}

// A handler with a recording sender and a clock the test moves by hand.
struct Rig {
    Rig()
        : handler(
            [this](quint32 pgn, quint8 pri, quint8 sa, quint8 da, const QByteArray& data) {
                sent.push_back({ pgn, pri, sa, da, data });
            },
            [this] { return now; })
    {
    }

    std::pair<bool, J1939Message> frame(quint8 pri, quint32 pgn, quint8 sa, quint8 da, const QByteArray& d)
    {
        return handler.assemble(pri, pgn, sa, da, d);
    }

    static QByteArray announce(int control, int size, int packets, quint32 pgn, int maxPerCts = 0xFF)
    {
        return bytes({ control, size & 0xFF, size >> 8, packets, maxPerCts, int(pgn & 0xFF),
            int((pgn >> 8) & 0xFF), int(pgn >> 16) });
    }

    // Packet n (from 1) of `payload`, padded with 0xFF.
    static QByteArray packet(const QByteArray& payload, int n)
    {
        QByteArray d(1, char(n));
        d.append(payload.mid((n - 1) * 7, 7));
        while (d.size() < 8)
            d.append(char(0xFF));
        return d;
    }

    // Sends packets in the given order; returns the completed messages.
    std::vector<J1939Message> packets(
        quint8 pri, quint8 sa, quint8 da, const QByteArray& payload, const std::vector<int>& order)
    {
        std::vector<J1939Message> out;
        for (int n : order) {
            auto r = frame(pri, 0xEB00, sa, da, packet(payload, n));
            if (r.first)
                out.push_back(r.second);
        }
        return out;
    }

    std::chrono::steady_clock::time_point now {};
    std::vector<Sent> sent;
    LongMessageHandler handler;
};

TEST(LongMessageHandler, OrdinaryFramePassesThrough)
{
    Rig r;
    auto [ready, msg] = r.frame(3, 0xF004, 0x00, 0xFF, bytes({ 1, 2, 3, 4, 5, 6, 7, 8 }));
    EXPECT_TRUE(ready);
    EXPECT_EQ(msg.pgn(), 0xF004u);
    EXPECT_EQ(msg.size(), 8);
    EXPECT_EQ(msg.priority(), 3);
    EXPECT_TRUE(r.sent.empty());
}

TEST(LongMessageHandler, BamOfTwentyBytesDropsThePaddingAndAnswersNothing)
{
    Rig r;
    const QByteArray payload = pattern(20);
    EXPECT_FALSE(r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA)).first);
    const auto done = r.packets(7, 0x4E, 0xFF, payload, { 1, 2, 3 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data(), payload);
    EXPECT_EQ(done[0].pgn(), 0xFEDAu);
    EXPECT_EQ(done[0].destination(), 0xFF);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.handler.pendingTransfers(), 0);
}

TEST(LongMessageHandler, RtsToTheToolIsInvitedAndAcknowledged)
{
    Rig r;
    const QByteArray payload = pattern(16);
    r.frame(6, 0xECF9, 0x4E, 0xF9, Rig::announce(0x10, 16, 3, 0xFEDA));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].pgn, 0xEC00u);
    EXPECT_EQ(r.sent[0].pri, 6);
    EXPECT_EQ(r.sent[0].sa, 0xF9);
    EXPECT_EQ(r.sent[0].da, 0x4E);
    EXPECT_EQ(r.sent[0].data, bytes({ 0x11, 0x03, 0x01, 0xFF, 0xFF, 0xDA, 0xFE, 0x00 }));

    const auto done = r.packets(6, 0x4E, 0xF9, payload, { 1, 2, 3 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].pgn(), 0xFEDAu);
    EXPECT_EQ(done[0].data(), payload);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].pri, 7);
    EXPECT_EQ(r.sent[1].da, 0x4E);
    EXPECT_EQ(r.sent[1].data, bytes({ 0x13, 0x10, 0x00, 0x03, 0xFF, 0xDA, 0xFE, 0x00 }));
}

TEST(LongMessageHandler, CtsHonoursTheSendersPacketsPerCts)
{
    Rig r;
    const QByteArray payload = pattern(33); // 5 packets
    r.frame(7, 0xECF9, 0x35, 0xF9, Rig::announce(0x10, 33, 5, 0xFEDA, 2));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 2, 1 }));
    // Packet 3 is outside the first window and is not taken.
    EXPECT_TRUE(r.packets(7, 0x35, 0xF9, payload, { 1, 2 }).empty());
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 2, 3 }));
    EXPECT_TRUE(r.packets(7, 0x35, 0xF9, payload, { 3, 4 }).empty());
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 1, 5 }));
    const auto done = r.packets(7, 0x35, 0xF9, payload, { 5 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data(), payload);
    EXPECT_EQ(r.sent.size(), 4u); // three CTS and the EoMA
    EXPECT_EQ(quint8(r.sent.back().data[0]), 0x13);
}

TEST(LongMessageHandler, LongestMessageByRtsArrivesWhole)
{
    Rig r;
    const QByteArray payload = pattern(1785);
    r.frame(7, 0xECF9, 0x98, 0xF9, Rig::announce(0x10, 1785, 255, 0xDA00));
    std::vector<int> order;
    for (int i = 1; i <= 255; ++i)
        order.push_back(i);
    const auto done = r.packets(7, 0x98, 0xF9, payload, order);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data(), payload);
    EXPECT_EQ(done[0].pgn(), 0xDAF9u); // a PDU1 group carries its destination
}

TEST(LongMessageHandler, TransfersThatMustNotComplete)
{
    const QByteArray payload = pattern(20);
    struct Case {
        const char* name;
        quint8 dtPriority;
        std::vector<int> order;
        int delivered;
    } cases[] = {
        { "in order", 7, { 1, 2, 3 }, 1 },
        { "out of order", 7, { 1, 3, 2 }, 0 },
        { "final packet repeated", 7, { 1, 2, 3, 3 }, 1 },
        { "middle packet repeated", 7, { 1, 1, 2, 3 }, 1 },
        { "other priority", 6, { 1, 2, 3 }, 0 },
    };
    for (const Case& c : cases) {
        Rig r;
        r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA));
        EXPECT_EQ(int(r.packets(c.dtPriority, 0x4E, 0xFF, payload, c.order).size()), c.delivered) << c.name;
    }
}

TEST(LongMessageHandler, RtsToAnotherNodeIsReassembledSilently)
{
    Rig r;
    const QByteArray payload = pattern(16);
    r.frame(6, 0xEC00, 0x4E, 0x00, Rig::announce(0x10, 16, 3, 0xFEDA));
    const auto done = r.packets(6, 0x4E, 0x00, payload, { 1, 2, 3 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data(), payload);
    EXPECT_TRUE(r.sent.empty());
}

TEST(LongMessageHandler, AnnouncementsThatOpenNothing)
{
    struct Case {
        const char* name;
        QByteArray frame;
    } cases[] = {
        { "CTS", Rig::announce(0x11, 20, 3, 0xFEDA) },
        { "EoMA", Rig::announce(0x13, 20, 3, 0xFEDA) },
        { "abort", Rig::announce(0xFF, 20, 3, 0xFEDA) },
        { "too short to need transport", Rig::announce(0x20, 8, 2, 0xFEDA) },
        { "too long", Rig::announce(0x20, 1786, 256 & 0xFF, 0xFEDA) },
        { "wrong packet count", Rig::announce(0x20, 20, 4, 0xFEDA) },
        { "frame of seven bytes", Rig::announce(0x20, 20, 3, 0xFEDA).left(7) },
    };
    for (const Case& c : cases) {
        Rig r;
        EXPECT_FALSE(r.frame(7, 0xECF9, 0x4E, 0xF9, c.frame).first) << c.name;
        EXPECT_EQ(r.handler.pendingTransfers(), 0) << c.name;
        EXPECT_TRUE(r.sent.empty()) << c.name;
    }
}

TEST(LongMessageHandler, ARefusedOrForeignAnnouncementLeavesTheRunningTransfer)
{
    // A transfer to the tool, one packet per CTS; the same sender then
    // announces a transfer with a wrong packet count, and one to another
    // node that allows no packets at all: neither changes the transfer to
    // the tool nor its limit.
    Rig r;
    const QByteArray payload = pattern(20); // 3 packets
    r.frame(0, 0xEC00, 0x4C, 0xF9, Rig::announce(0x10, 20, 3, 0xFEDA, 1));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 1, 1 }));
    r.frame(0, 0xEC00, 0x4C, 0xF9, Rig::announce(0x10, 20, 9, 0xFEDA, 16));
    r.frame(0, 0xEC00, 0x4C, 0xFB, Rig::announce(0x10, 20, 9, 0xFEDA, 0));
    EXPECT_EQ(r.sent.size(), 1u) << "nothing answers them";
    EXPECT_TRUE(r.packets(0, 0x4C, 0xF9, payload, { 1 }).empty());
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 1, 2 }));
    EXPECT_TRUE(r.packets(0, 0x4C, 0xF9, payload, { 2 }).empty());
    EXPECT_EQ(r.sent.back().data.left(3), bytes({ 0x11, 1, 3 }));
    const auto done = r.packets(0, 0x4C, 0xF9, payload, { 3 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data(), payload);
}

TEST(LongMessageHandler, EleventhTransferPushesOutTheOldest)
{
    Rig r;
    for (int sa = 1; sa <= 11; ++sa)
        r.frame(7, 0xECFF, quint8(sa), 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA));
    EXPECT_EQ(r.handler.pendingTransfers(), 10);
    const QByteArray payload = pattern(20);
    EXPECT_TRUE(r.packets(7, 1, 0xFF, payload, { 1, 2, 3 }).empty());
    EXPECT_EQ(r.packets(7, 2, 0xFF, payload, { 1, 2, 3 }).size(), 1u);
}

TEST(LongMessageHandler, NewAnnouncementReplacesAStalledTransfer)
{
    Rig r;
    const QByteArray first = pattern(20);
    r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA));
    r.packets(7, 0x4E, 0xFF, first, { 1 }); // stalls after packet 1
    const QByteArray second = pattern(14);
    r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 14, 2, 0xFECA));
    const auto done = r.packets(7, 0x4E, 0xFF, second, { 1, 2 });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].pgn(), 0xFECAu);
    EXPECT_EQ(done[0].data(), second);
    EXPECT_EQ(r.handler.pendingTransfers(), 0);
}

TEST(LongMessageHandler, AbortFromEitherSideEndsTheConnection)
{
    for (bool fromReceiver : { false, true }) {
        Rig r;
        r.frame(7, 0xEC00, 0x4E, 0x00, Rig::announce(0x10, 20, 3, 0xFEDA));
        const quint8 sa = fromReceiver ? 0x00 : 0x4E;
        const quint8 da = fromReceiver ? 0x4E : 0x00;
        r.frame(7, 0xEC00, sa, da, Rig::announce(0xFF, 0x01, 0xFF, 0xFEDA));
        EXPECT_EQ(r.handler.pendingTransfers(), 0) << fromReceiver;
    }
}

TEST(LongMessageHandler, SilentTransferExpires)
{
    Rig r;
    const QByteArray payload = pattern(20);
    r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA));
    r.packets(7, 0x4E, 0xFF, payload, { 1 });
    r.now += J1939Tp::T1; // exactly at the limit: still alive
    r.packets(7, 0x4E, 0xFF, payload, { 2 });
    r.now += J1939Tp::T1 + 1ms;
    EXPECT_TRUE(r.packets(7, 0x4E, 0xFF, payload, { 3 }).empty());
    EXPECT_EQ(r.handler.pendingTransfers(), 0);
}

TEST(LongMessageHandler, ShortDataFrameIsNotCounted)
{
    Rig r;
    const QByteArray payload = pattern(20);
    r.frame(7, 0xECFF, 0x4E, 0xFF, Rig::announce(0x20, 20, 3, 0xFEDA));
    r.frame(7, 0xEB00, 0x4E, 0xFF, Rig::packet(payload, 1).left(7));
    EXPECT_TRUE(r.packets(7, 0x4E, 0xFF, payload, { 2, 3 }).empty());
    EXPECT_EQ(r.packets(7, 0x4E, 0xFF, payload, { 1, 2, 3 }).size(), 1u);
}

} // namespace

namespace {

// Good transfers from a few senders, interleaved with frames that break the
// rules (random control bytes and counts, short frames, stray and repeated
// packets, aborts, new announcements in mid-transfer): nothing crashes, and
// every message delivered is, byte for byte, one that a sender announced.
TEST(LongMessageHandler, MalformedTrafficNeverDeliversAWrongMessage)
{
    std::mt19937 random(20261216);
    auto byte = [&] { return char(random() & 0xFF); };
    Rig r;
    std::vector<QByteArray> sent;
    std::vector<J1939Message> delivered;
    auto take = [&](std::pair<bool, J1939Message> got) {
        if (got.first && got.second.pgn() == 0xFEDA)
            delivered.push_back(got.second);
    };
    for (int round = 0; round < 300; ++round) {
        const quint8 sa = quint8(0x10 + random() % 4);
        const int size = 9 + int(random() % 200);
        QByteArray payload(size, '\0');
        for (char& c : payload)
            c = byte();
        const int packets = J1939Tp::packetCount(size);
        take(r.frame(7, 0xECFF, sa, 0xFF, Rig::announce(0x20, size, packets, 0xFEDA)));
        sent.push_back(payload);
        for (int n = 1; n <= packets; ++n) {
            // Noise from a fifth sender, and now and then from the same one.
            QByteArray noise(int(random() % 10), '\0');
            for (char& c : noise)
                c = byte();
            take(r.frame(7, random() % 2 ? 0xECFF : 0xEBFF, 0x20, 0xFF, noise));
            switch (random() % 40) {
            case 0: // a new announcement of another group replaces the transfer
                take(r.frame(7, 0xECFF, sa, 0xFF, Rig::announce(0x20, size, packets, 0xFECA)));
                break;
            case 1: // a packet is lost (a later repeat may bring it after all)
                continue;
            case 2: // a short packet from the sender
                take(r.frame(7, 0xEBFF, sa, 0xFF, Rig::packet(payload, n).left(5)));
                break;
            case 3: // a packet repeated
                if (n > 1)
                    take(r.frame(7, 0xEBFF, sa, 0xFF, Rig::packet(payload, n - 1)));
                break;
            default:
                break;
            }
            take(r.frame(7, 0xEBFF, sa, 0xFF, Rig::packet(payload, n)));
        }
    }
    ASSERT_FALSE(delivered.empty());
    for (const J1939Message& m : delivered)
        EXPECT_NE(std::find(sent.begin(), sent.end(), m.data()), sent.end()) << m.data().size();
    EXPECT_LE(r.handler.pendingTransfers(), LongMessageHandler::MAX_QUEUE_LENGTH);
}

} // namespace
