// Routers registered through handles: removed when the handle goes, never
// called after the removal returns, and a removal waits for a callback of
// the router running on another thread but not for its own.

#include "bus/CANClientHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

J1939Message frame(quint32 pgn, quint8 sa)
{
    const quint8 da = J1939Message::isPdu1(pgn) ? quint8(pgn & 0xFF) : 0xFF;
    return J1939Message(pgn, 6, sa, da, QByteArray::fromHex("0662F18A01000000"));
}

// What a tool window does while it is open: one router of each kind, whose
// callbacks write to the window's own (plain, unsynchronised) members. A
// callback after the window is gone would be a use after free and a data
// race, which ThreadSanitizer reports.
class RouterWindow {
public:
    explicit RouterWindow(CANClientHelper& client)
    {
        plain = client.registerRouter(std::make_shared<MessageRouter>(
            [this](const J1939Message& m) { seen(m); }, std::vector<quint32> { 0xFEEE }));
        standing = client.registerUDSRouter(
            std::make_shared<UDSMessageRouter>([this](const J1939Message& m) { seen(m); },
                std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }),
            UDSRoute::Standing);
        regular = client.registerUDSRouter(
            std::make_shared<UDSMessageRouter>([this](const J1939Message& m) { seen(m); },
                std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }),
            UDSRoute::Regular);
    }

    long frames = 0;
    quint32 lastGroup = 0;

private:
    void seen(const J1939Message& m)
    {
        ++frames;
        lastGroup = m.pgn();
    }

    // Declared last: destroyed first, before the members their callbacks use.
    RouterHandle plain;
    RouterHandle standing;
    RouterHandle regular;
};

// Calls the client's dispatch on its own thread, as the receive loop does.
class FrameFlow {
public:
    explicit FrameFlow(CANClientHelper& client)
        : rx([this, &client] {
            const J1939Message reply = frame(0xDAFA, 0x4E);
            const J1939Message engine = frame(0xFEEE, 0x00);
            while (run.load()) {
                client.callRouter(reply, false);
                client.callRouter(engine, false);
                dispatched.fetch_add(1);
            }
        })
    {
    }
    ~FrameFlow()
    {
        run = false;
        rx.join();
    }
    // Waits until the flow has made `n` more rounds.
    bool advance(long n)
    {
        const long target = dispatched.load() + n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (dispatched.load() < target)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::yield();
        return true;
    }

private:
    std::atomic<bool> run { true };
    std::atomic<long> dispatched { 0 };
    std::thread rx;
};

TEST(RouterHandle, WindowOpenedAndClosedAHundredTimesWhileFramesFlowLeavesTheCountAsItWas)
{
    CANClientHelper client;
    std::atomic<long> permanent { 0 };
    client.addRouter(std::make_shared<MessageRouter>([&](const J1939Message&) { permanent++; }));
    const std::size_t before = client.routerCount();

    FrameFlow flow(client);
    long reached = 0;
    for (int i = 0; i < 100; ++i) {
        auto window = std::make_unique<RouterWindow>(client);
        EXPECT_EQ(client.routerCount(), before + 3);
        ASSERT_TRUE(flow.advance(2));
        window.reset();
        EXPECT_EQ(client.routerCount(), before);
        ++reached;
    }
    EXPECT_EQ(reached, 100);
    EXPECT_TRUE(flow.advance(1));
    EXPECT_GT(permanent.load(), 0);
}

TEST(RouterHandle, NoCallAfterResetReturnsAndMovedHandlesRemoveOnce)
{
    CANClientHelper client;
    std::atomic<bool> removed { false };
    std::atomic<int> late { 0 };
    std::atomic<long> calls { 0 };
    FrameFlow flow(client);
    for (int i = 0; i < 100; ++i) {
        removed = false;
        RouterHandle h = client.registerRouter(std::make_shared<MessageRouter>([&](const J1939Message&) {
            calls++;
            if (removed.load())
                late++;
        }));
        RouterHandle moved = std::move(h);
        EXPECT_FALSE(h.registered());
        ASSERT_TRUE(flow.advance(1));
        h.reset(); // empty: nothing to remove
        EXPECT_EQ(client.routerCount(), 1u);
        moved.reset();
        removed = true;
        EXPECT_EQ(client.routerCount(), 0u);
    }
    EXPECT_TRUE(flow.advance(3));
    EXPECT_EQ(late.load(), 0);
    EXPECT_GT(calls.load(), 0);
}

// The callback blocks inside dispatches nested to a depth: one, and deeper
// than a thread announces its calls (those are counted in the slot).
TEST(RouterHandle, RemovalWaitsForACallbackRunningOnAnotherThread)
{
    for (const int nesting : { 1, 24 }) {
        SCOPED_TRACE(nesting);
        CANClientHelper client;
        std::mutex m;
        std::condition_variable cv;
        bool inside = false;
        bool release = false;
        bool finished = false;
        // A relay nests the dispatches; the router removed is called only
        // at the innermost one.
        int depth = 0;
        RouterHandle relay = client.registerRouter(std::make_shared<MessageRouter>(
            [&](const J1939Message&) {
                client.callRouter(frame(++depth < nesting - 1 ? 0xFEEF : 0xFEEE, 0x00), false);
            },
            std::vector<quint32> { 0xFEEF }));
        RouterHandle h = client.registerRouter(std::make_shared<MessageRouter>(
            [&](const J1939Message&) {
                std::unique_lock<std::mutex> lock(m);
                inside = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                finished = true;
            },
            std::vector<quint32> { 0xFEEE }));
        std::thread rx([&] { client.callRouter(frame(nesting > 1 ? 0xFEEF : 0xFEEE, 0x00), false); });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
        }
        auto removal = std::async(std::launch::async, [&] {
            h.reset();
            std::lock_guard<std::mutex> lock(m);
            return finished; // the callback must have returned by now
        });
        // The removal has unlisted the router but still waits for the call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client.routerCount() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(client.routerCount(), 1u);
        EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(removal.get());
        rx.join();
    }
}

TEST(RouterHandle, RemovalFromInsideItsOwnCallbackDoesNotWaitForItself)
{
    CANClientHelper client;
    int calls = 0;
    RouterHandle self;
    RouterHandle standing;
    self = client.registerRouter(std::make_shared<MessageRouter>([&](const J1939Message&) {
        ++calls;
        self.reset();
    }));
    standing = client.registerUDSRouter(std::make_shared<UDSMessageRouter>(
                                            [&](const J1939Message&) {
                                                ++calls;
                                                standing.reset();
                                            },
                                            std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }),
        UDSRoute::Standing);
    std::thread rx([&] {
        for (int i = 0; i < 3; ++i) {
            client.callRouter(frame(0xFEEE, 0x00), false);
            client.callRouter(frame(0xDAFA, 0x4E), false);
        }
    });
    rx.join();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(client.routerCount(), 0u);

    // The same from a dispatch nested deeper than a thread announces.
    int depth = 0;
    int deepCalls = 0;
    RouterHandle deep = client.registerRouter(std::make_shared<MessageRouter>([&](const J1939Message& msg) {
        ++deepCalls;
        if (++depth < 24)
            client.callRouter(msg, false);
        else
            deep.reset();
        --depth;
    }));
    std::thread rx2([&] {
        for (int i = 0; i < 3; ++i)
            client.callRouter(frame(0xFEEE, 0x00), false);
    });
    rx2.join();
    EXPECT_EQ(deepCalls, 24);
    EXPECT_EQ(client.routerCount(), 0u);
}

TEST(RouterHandle, HandleOutlivesItsClient)
{
    RouterHandle h;
    {
        CANClientHelper client;
        h = client.registerRouter(std::make_shared<MessageRouter>([](const J1939Message&) {}));
        EXPECT_EQ(client.routerCount(), 1u);
    }
    h.reset();
    EXPECT_FALSE(h.registered());
}

TEST(RouterHandle, RemoveByIdWaitsLikeAHandle)
{
    CANClientHelper client;
    std::atomic<int> late { 0 };
    std::atomic<bool> removed { false };
    FrameFlow flow(client);
    for (qint64 id = 0; id < 50; ++id) {
        removed = false;
        client.addRegularRouter(std::make_shared<UDSMessageRouter>(
            [&](const J1939Message&) {
                if (removed.load())
                    late++;
            },
            std::vector<quint32> { 0xDAFA }, std::vector<quint8> { 0x4E }, id));
        ASSERT_TRUE(flow.advance(1));
        EXPECT_EQ(client.removeRouterByID(id), 1);
        removed = true;
    }
    EXPECT_TRUE(flow.advance(2));
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(client.routerCount(), 0u);
}

} // namespace

// A list replaced while a dispatch walks it stays alive until the walk ends:
// a router removed from it is not called again, yet not destroyed under the
// walk; the next change after the walk frees it.
TEST(RouterHandle, ListReplacedDuringAWalkLivesUntilTheWalkEnds)
{
    CANClientHelper client;
    RouterHandle second;
    std::weak_ptr<const MessageRouter> secondRouter;
    int secondCalls = 0;
    bool aliveAfterRemoval = false;
    RouterHandle first = client.registerRouter(std::make_shared<MessageRouter>([&](const J1939Message&) {
        second.reset();
        aliveAfterRemoval = !secondRouter.expired();
    }));
    {
        auto router = std::make_shared<MessageRouter>([&](const J1939Message&) { ++secondCalls; });
        secondRouter = router;
        second = client.registerRouter(std::move(router));
    }
    std::thread rx([&] { client.callRouter(frame(0xFEEE, 0x00), false); });
    rx.join();
    EXPECT_TRUE(aliveAfterRemoval);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_FALSE(secondRouter.expired()); // retired with the list walked
    RouterHandle later = client.registerRouter(std::make_shared<MessageRouter>([](const J1939Message&) {}));
    EXPECT_TRUE(secondRouter.expired());
    EXPECT_EQ(client.routerCount(), 2u);
}
