#include "CANClientHelper.h"

#include "DebugPrinting.h"
#include "GlobalSignals.h"
#include "GlobalVariables.h"
#include "J1939Decoding.h"
#include "RP1210Support.h"

#include <QVariant>

#include <algorithm>
#include <exception>

namespace {

const DebugPrinting debug_log_print(true);

constexpr quint32 kDM1 = 0xFECA;
constexpr quint32 kDM2 = 0xFECB;
constexpr quint32 kAckToGlobal = 0xE8FF;

} // namespace

CANClientHelper::CANClientHelper() = default;

CANClientHelper::~CANClientHelper()
{
    stopMessageTimer();
}

const std::vector<quint8>& CANClientHelper::CONTROLLER_ADDRESSES()
{
    static const std::vector<quint8> list{ 0x4E, 0x35, 0x9E, 0xBC, 0x98, 0x9A, 0x99, 0x01 };
    return list;
}

void CANClientHelper::callRouter(const J1939Message& msg, bool captureCopy)
{
    const quint32 pgn = msg.pgn();
    const auto& faultBoxSources = CONTROLLER_ADDRESSES();
    if (pgn == kDM1 && std::find(faultBoxSources.begin(), faultBoxSources.end(), msg.source()) != faultBoxSources.end()) {
        if (const std::optional<DiagnosticMessage> dm1 = decodeDM1(msg))
            emit GlobalSignals().RP1210.DM1Message(*dm1);
        else
            debug_log_print.error(QStringLiteral("In callRouter: DM1 of %1 bytes from 0x%2 cannot be decoded")
                                      .arg(msg.data().size())
                                      .arg(msg.source(), 2, 16, QLatin1Char('0')));
    }
    if (pgn == kDM1 || pgn == kAckToGlobal || pgn == kDM2)
        emit GlobalSignals().RP1210.DMMessages(msg);

    if (pgn == UDS_RESPOND_PGN && msg.source() != DIAGNOSTIC_TOOL_SA && msg.source() != UDS_SA) {
        // Each snapshot is held in a local: it keeps its routers alive while
        // they are called, whatever changes the lists meanwhile.
        const auto standing = uds_constant_routers.snapshot();
        for (const auto& r : *standing)
            r->constantRoute(msg);
        const auto regular = uds_regular_routers.snapshot();
        for (const auto& r : *regular)
            r->regularRoute(msg);
    } else {
        const auto plain = routers.snapshot();
        for (const auto& r : *plain)
            r->route(msg);
    }

    if (captureCopy && GlobalVariables().can_capturing.load())
        emit GlobalSignals().RP1210.SendDataToCANCapture(msg, QStringLiteral("rx"));
}

template <typename R>
void CANClientHelper::append(Guarded<R>& g, std::shared_ptr<const R> router)
{
    std::lock_guard<std::mutex> lock(g.lock);
    auto next = std::make_shared<List<R>>(*g.list);
    next->push_back(std::move(router));
    g.list = std::move(next);
}

void CANClientHelper::addRouter(std::shared_ptr<const MessageRouter> router)
{
    append(routers, std::move(router));
}

void CANClientHelper::addConstantRouter(std::shared_ptr<const UDSMessageRouter> router)
{
    append(uds_constant_routers, std::move(router));
}

void CANClientHelper::addRegularRouter(std::shared_ptr<const UDSMessageRouter> router)
{
    append(uds_regular_routers, std::move(router));
}

int CANClientHelper::removeWithId(Guarded<UDSMessageRouter>& g, const RouterId& id)
{
    std::lock_guard<std::mutex> lock(g.lock);
    auto next = std::make_shared<List<UDSMessageRouter>>();
    int removed = 0;
    for (const auto& r : *g.list) {
        if (r->functionId() && *r->functionId() == id) {
            r->markRemoved();
            ++removed;
        } else {
            next->push_back(r);
        }
    }
    if (removed)
        g.list = std::move(next);
    return removed;
}

int CANClientHelper::removeRouterByID(const RouterId& function_id)
{
    const int standing = removeWithId(uds_constant_routers, function_id);
    if (standing)
        return standing;
    return removeWithId(uds_regular_routers, function_id);
}

void CANClientHelper::startMessageTimer()
{
    std::lock_guard<std::mutex> lock(rateLock);
    if (messageTimerFlag)
        return;
    // A loop stopped a moment ago has been joined by stopMessageTimer.
    messageTimerFlag = true;
    const quint64 generation = ++rateGeneration;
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
}
