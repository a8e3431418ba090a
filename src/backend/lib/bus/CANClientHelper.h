#pragma once

// The routing base of a CAN client: one dispatch for every received message
// (fault box, diagnostic monitor, UDS routers, plain routers, capture copy),
// the router lists, and the message-rate thread that reports the frames per
// second to the status bars.

#include "J1939Message.h"
#include "bus/MessageRouter.h"
#include "bus/RouterHandle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RouterTable;

// Which replies a UDS router receives: every accepted one (standing
// routers) or those of one pending request (see `UDSMessageRouter`).
enum class UDSRoute { Standing, Regular };

class CANClientHelper {
public:
    CANClientHelper();
    virtual ~CANClientHelper();
    CANClientHelper(const CANClientHelper&) = delete;
    CANClientHelper& operator=(const CANClientHelper&) = delete;

    // DM1 messages from these reach the fault box.
    static const std::vector<quint8>& CONTROLLER_ADDRESSES();

    // Dispatches one received message; runs on the receive thread. With
    // `captureCopy`, a running capture gets the message; paths that capture
    // their raw frames themselves pass false.
    void callRouter(const J1939Message& msg, bool captureCopy = true);

    // Registers a router for as long as the returned handle holds it; its
    // reset or destruction removes the router (see `RouterHandle`).
    [[nodiscard]] RouterHandle registerRouter(std::shared_ptr<const MessageRouter> router);
    [[nodiscard]] RouterHandle registerUDSRouter(
        std::shared_ptr<const UDSMessageRouter> router, UDSRoute route);

    // Routers that stay for the client's life (or until removeRouterByID).
    void addRouter(std::shared_ptr<const MessageRouter> router);
    void addConstantRouter(std::shared_ptr<const UDSMessageRouter> router);
    void addRegularRouter(std::shared_ptr<const UDSMessageRouter> router);

    // Removes the standing UDS routers with this identifier or, when none
    // has it, the regular ones. Safe from any thread, from inside a callback
    // too; once it returns no dispatch calls a removed router again.
    // Returns the number removed.
    int removeRouterByID(const RouterId& function_id);

    // Routers of all three lists.
    std::size_t routerCount() const;

    void startMessageTimer();
    void stopMessageTimer();
    // A rate loop runs: from startMessageTimer until the loop has made its
    // last report and ended. Lets a test see that no report can follow.
    bool rateLoopRunning() const { return rateLoops.load() > 0; }

    // The receive loop counts each frame it reads.
    void countFrame() { msg_counter.fetch_add(1, std::memory_order_relaxed); }
    int pendingFrameCount() const { return msg_counter.load(); }

    // Period of the rate report; one second unless a test shortens it.
    void setMessageTimerInterval(std::chrono::milliseconds interval) { rateInterval = interval; }

private:
    void rateLoop(quint64 generation);

    // Shared with the handles, which may outlive the client.
    const std::shared_ptr<RouterTable> table;

    std::atomic<int> msg_counter { 0 };
    std::chrono::milliseconds rateInterval { 1000 };

    std::mutex rateLock; // guards the rate thread and its flag
    std::condition_variable rateWake;
    bool messageTimerFlag = false;
    quint64 rateGeneration = 0;
    std::thread rateThread;
    std::atomic<int> rateLoops { 0 }; // started and not yet ended
};
