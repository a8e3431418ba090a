#include "bus/CANClientHelper.h"

#include "J1939Decoding.h"
#include "adapters/RP1210Support.h"
#include "bus/RouterTable.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

#include <QVariant>

#include <algorithm>
#include <exception>

namespace {

const DebugPrinting debug_log_print(true);

constexpr quint32 kDM1 = 0xFECA;
constexpr quint32 kDM2 = 0xFECB;
constexpr quint32 kAckToGlobal = 0xE8FF;

} // namespace

CANClientHelper::CANClientHelper()
    : table(std::make_shared<RouterTable>())
{
}

CANClientHelper::~CANClientHelper()
{
    stopMessageTimer();
}

const std::vector<quint8>& CANClientHelper::CONTROLLER_ADDRESSES()
{
    static const std::vector<quint8> list { 0x4E, 0x35, 0x9E, 0xBC, 0x98, 0x9A, 0x99, 0x01 };
    return list;
}

void CANClientHelper::callRouter(const J1939Message& msg, bool captureCopy)
{
    const quint32 pgn = msg.pgn();
    const auto& faultBoxSources = CONTROLLER_ADDRESSES();
    if (pgn == kDM1
        && std::find(faultBoxSources.begin(), faultBoxSources.end(), msg.source()) != faultBoxSources.end()) {
        if (const std::optional<DiagnosticMessage> dm1 = decodeDM1(msg))
            emit GlobalSignals().RP1210.DM1Message(*dm1);
        else
            debug_log_print.error(QStringLiteral("In callRouter: DM1 of %1 bytes from 0x%2 cannot be decoded")
                                      .arg(msg.data().size())
                                      .arg(msg.source(), 2, 16, QLatin1Char('0')));
    }
    if (pgn == kDM1 || pgn == kAckToGlobal || pgn == kDM2)
        emit GlobalSignals().RP1210.DMMessages(msg);

    RouterCallStack& calls = RouterCallStack::current();
    if (pgn == UDS_RESPOND_PGN && msg.source() != DIAGNOSTIC_TOOL_SA && msg.source() != UDS_SA) {
        // A walk keeps its list and routers alive while they are called,
        // whatever changes the lists meanwhile.
        const RouterTable::Guarded<UDSMessageRouter>::Walk standing(table->standing, calls);
        for (const auto& e : standing) {
            const RouterSlot::Call call(*e, calls);
            if (call.entered())
                e->router->constantRoute(msg);
        }
        const RouterTable::Guarded<UDSMessageRouter>::Walk regular(table->regular, calls);
        for (const auto& e : regular) {
            const RouterSlot::Call call(*e, calls);
            if (call.entered())
                e->router->regularRoute(msg);
        }
    } else {
        // The filter reads only the router's own constant lists, so only a
        // router that takes the message pays for entering its slot.
        const RouterTable::Guarded<MessageRouter>::Walk plain(table->plain, calls);
        for (const auto& e : plain) {
            if (!e->router->accepts(msg))
                continue;
            const RouterSlot::Call call(*e, calls);
            if (call.entered())
                e->router->deliver(msg);
        }
    }

    if (captureCopy && GlobalVariables().can_capturing.load())
        emit GlobalSignals().RP1210.SendDataToCANCapture(msg, QStringLiteral("rx"));
}

RouterHandle CANClientHelper::registerRouter(std::shared_ptr<const MessageRouter> router)
{
    return RouterHandle(table, RouterTable::append(table->plain, std::move(router)));
}

RouterHandle CANClientHelper::registerUDSRouter(
    std::shared_ptr<const UDSMessageRouter> router, UDSRoute route)
{
    auto& list = route == UDSRoute::Standing ? table->standing : table->regular;
    return RouterHandle(table, RouterTable::append(list, std::move(router)));
}

void CANClientHelper::addRouter(std::shared_ptr<const MessageRouter> router)
{
    RouterTable::append(table->plain, std::move(router));
}

void CANClientHelper::addConstantRouter(std::shared_ptr<const UDSMessageRouter> router)
{
    RouterTable::append(table->standing, std::move(router));
}

void CANClientHelper::addRegularRouter(std::shared_ptr<const UDSMessageRouter> router)
{
    RouterTable::append(table->regular, std::move(router));
}

int CANClientHelper::removeRouterByID(const RouterId& function_id)
{
    auto taken = RouterTable::unlistWithId(table->standing, function_id);
    if (taken.empty())
        taken = RouterTable::unlistWithId(table->regular, function_id);
    for (const auto& e : taken)
        e->remove();
    return int(taken.size());
}

std::size_t CANClientHelper::routerCount() const
{
    return table->count();
}

void CANClientHelper::startMessageTimer()
{
    std::lock_guard<std::mutex> lock(rateLock);
    if (messageTimerFlag)
        return;
    // A loop stopped a moment ago has been joined by stopMessageTimer.
    messageTimerFlag = true;
    const quint64 generation = ++rateGeneration;
    rateLoops.fetch_add(1);
    rateThread = std::thread([this, generation] { rateLoop(generation); });
}

void CANClientHelper::stopMessageTimer()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(rateLock);
        messageTimerFlag = false;
        msg_counter.store(0);
        finished = std::move(rateThread);
    }
    rateWake.notify_all();
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
        finished.join();
    else if (finished.joinable())
        finished.detach();
}

void CANClientHelper::rateLoop(quint64 generation)
{
    // A loop whose generation is over ends even if a newer one has set the
    // flag again, so only one loop ever reports.
    std::unique_lock<std::mutex> lock(rateLock);
    const auto running = [&] { return messageTimerFlag && rateGeneration == generation; };
    while (running()) {
        const int count = msg_counter.exchange(0);
        lock.unlock();
        emit GlobalSignals().StatusBarMessagePerSec(QVariant(count));
        lock.lock();
        rateWake.wait_for(lock, rateInterval, [&] { return !running(); });
    }
    rateLoops.fetch_sub(1); // its reports have all been made
}
