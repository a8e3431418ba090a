#pragma once

// The routing base of a CAN client: one dispatch for every received message
// (fault box, diagnostic monitor, UDS routers, plain routers, capture copy),
// the router lists, and the message-rate thread that reports the frames per
// second to the status bars.

#include "J1939Message.h"
#include "MessageRouter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

    void addRouter(std::shared_ptr<const MessageRouter> router);
    void addConstantRouter(std::shared_ptr<const UDSMessageRouter> router);
    void addRegularRouter(std::shared_ptr<const UDSMessageRouter> router);

    // Removes the standing UDS routers with this identifier or, when none
    // has it, the regular ones. Safe from any thread, from inside a callback
    // too; once it returns no dispatch calls a removed router again.
    // Returns the number removed.
    int removeRouterByID(const RouterId& function_id);

    void startMessageTimer();
    void stopMessageTimer();

    // The receive loop counts each frame it reads.
    void countFrame() { msg_counter.fetch_add(1, std::memory_order_relaxed); }
    int pendingFrameCount() const { return msg_counter.load(); }

    // Period of the rate report; one second unless a test shortens it.
    void setMessageTimerInterval(std::chrono::milliseconds interval) { rateInterval = interval; }

private:
    template <typename R>
    using List = std::vector<std::shared_ptr<const R>>;
    template <typename R>
    using Snapshot = std::shared_ptr<const List<R>>;

    // Copy-on-write lists: a dispatch takes the current list under its lock
    // and walks it outside; changes build a new list.
    template <typename R>
    struct Guarded {
        mutable std::mutex lock;
        Snapshot<R> list = std::make_shared<const List<R>>();
        Snapshot<R> snapshot() const
        {
            std::lock_guard<std::mutex> g(lock);
            return list;
        }
    };

    template <typename R>
    static void append(Guarded<R>& g, std::shared_ptr<const R> router);
    static int removeWithId(Guarded<UDSMessageRouter>& g, const RouterId& id);

    void rateLoop(quint64 generation);

    Guarded<MessageRouter> routers;
    Guarded<UDSMessageRouter> uds_constant_routers;
    Guarded<UDSMessageRouter> uds_regular_routers;

    std::atomic<int> msg_counter{ 0 };
    std::chrono::milliseconds rateInterval{ 1000 };

    std::mutex rateLock; // guards the rate thread and its flag
    std::condition_variable rateWake;
    bool messageTimerFlag = false;
    quint64 rateGeneration = 0;
    std::thread rateThread;
};
