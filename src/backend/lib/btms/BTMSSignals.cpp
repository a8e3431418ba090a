#include "btms/BTMSSignals.h"

#include "btms/BTMSHub.h"
#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "core/GlobalVariables.h"

namespace {

const DebugPrinting debug_print(true);

} // namespace

BTMSSignals::BTMSSignals(QObject* parent)
    : BTMSSignals(TarvikClient(), parent)
{
}

BTMSSignals::BTMSSignals(CANClient& client, QObject* parent, std::chrono::milliseconds watchdogPoll)
    : QObject(parent)
    , timeouts(client, this, watchdogPoll)
    , shared(std::make_shared<Shared>(client))
{
    std::shared_ptr<Shared> s = shared;
    const std::vector<quint8> sources(BTMS_SOURCE_ADDRESSES.begin(), BTMS_SOURCE_ADDRESSES.end());
    client.addRouter(std::make_shared<MessageRouter>(
        [s](const J1939Message& m) {
            if (s->alive.load(std::memory_order_acquire))
                apply(BtmsDecode::processJ1939(m, currentContext(m)), m.source(), s->client);
        },
        ALL_BTMS_PGNS(), sources));
    client.addRouter(std::make_shared<MessageRouter>(
        [s](const J1939Message& m) {
            if (s->alive.load(std::memory_order_acquire))
                apply(BtmsDecode::process_QNDRA(m, currentContext(m)), m.source(), s->client);
        },
        QNDRA_MSG_PGNS, QNDRA_MSG_SA));
}

BTMSSignals::~BTMSSignals()
{
    shared->alive.store(false, std::memory_order_release);
}

void BTMSSignals::processJ1939(const J1939Message& message)
{
    apply(BtmsDecode::processJ1939(message, currentContext(message)), message.source(), shared->client);
}

void BTMSSignals::process_QNDRA(const J1939Message& message)
{
    apply(BtmsDecode::process_QNDRA(message, currentContext(message)), message.source(), shared->client);
}

BtmsDecodeContext BTMSSignals::currentContext(const J1939Message& message)
{
    BtmsDecodeContext c;
    c.btms_page = View::pageIs(QStringLiteral("btms"));
    if (!c.btms_page)
        return c;
    GlobalVariablesContainer& state = GlobalVariables();
    c.quandra_detected = state.quandraDetected();
    c.zjx_58rm0284_detected = state.zjx58rm0284Detected();
    if (message.pgn() == BTMS_VARIANT_MSG3_PGN)
        c.sender_part_number = state.partNumber(message.source());
    return c;
}

void BTMSSignals::apply(const BtmsDecodeResult& result, quint8 source, const CANClient& client)
{
    GlobalSignalsContainer& hub = GlobalSignals();
    for (const BtmsAction& a : result) {
        switch (a.kind) {
        case BtmsAction::Kind::Value:
            emitBtmsSignal(a.signal, a.value);
            break;
        case BtmsAction::Kind::InfoBox: {
            const BtmsInfoBox& b = result.info_box;
            emit hub.ZJX58RM0284.info_box(b.mode, b.state, b.power, b.coolant_status, b.fault);
            break;
        }
        case BtmsAction::Kind::SetQuandraDetected:
            GlobalVariables().setQuandraDetected(true);
            break;
        case BtmsAction::Kind::SetZjxDetected:
            GlobalVariables().setZjx58rm0284Detected(true);
            break;
        case BtmsAction::Kind::StorePartNumber:
            GlobalVariables().addAddressAndPartNumber(source, result.part_number);
            break;
        case BtmsAction::Kind::StatusText: {
            // A firmware line: a controller has identified itself.
            const ConnectionStatus status { ConnectionState::ControllerFound,
                btmsStatusText(client.getVendorName(), client.getClientID(), client.getChannel(),
                    result.firmware_text) };
            emit hub.StatusBarUpdate(status.text);
            emit hub.ConnectionStatusChanged(status);
            break;
        }
        case BtmsAction::Kind::StopPNLoop:
            emit hub.RP1210.StopPNLoop();
            break;
        }
    }
    for (const QString& line : result.errors)
        debug_print.error(line);
}
