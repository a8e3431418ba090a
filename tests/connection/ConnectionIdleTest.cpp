// The connection loop on its real pauses while nobody has asked it to
// connect: it sleeps until asked (or stopped), and the request wakes it.

#include "TestSupport.h"
#include "bus/CANClient.h"
#include "connection/ConnectionHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

TEST(ConnectionIdle, ARequestToConnectWakesTheWaitingLoop)
{
    CANClient client;
    ConnectionHandler handler { client };
    handler.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.isThreadAlive(); }, 60000));
    EXPECT_EQ(handler.state(), ConnectionHandler::Start);

    handler.startConnect();
    EXPECT_TRUE(testsupport::waitUntil([&] { return handler.state() != ConnectionHandler::Start; }, 60000))
        << "the loop still waits in Start";
    handler.shutdown();
    client.stop_rx();
    client.disconnect();
}

TEST(ConnectionIdle, AStopEndsTheWaitingLoop)
{
    CANClient client;
    ConnectionHandler handler { client };
    handler.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return handler.isThreadAlive(); }, 60000));
    // Shut down from another thread, so a loop that never wakes fails the
    // test instead of hanging it.
    auto done = std::async(std::launch::async, [&] { handler.shutdown(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done.wait();
    EXPECT_FALSE(handler.isThreadAlive());
}

} // namespace
