#include "btms/BTMSTimeoutHandler.h"

#include "MonotonicClock.h"
#include "btms/BTMSHub.h"
#include "bus/CANClientHelper.h"
#include "bus/MessageRouter.h"
#include "core/DebugPrinting.h"
#include "core/GlobalVariables.h"

#include <algorithm>
#include <exception>

namespace {

const DebugPrinting debug_print(true);

QString failureText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

const std::vector<BtmsWatchdogGroup>& btmsWatchdogGroups()
{
    using S = BtmsSignal;
    static const std::vector<BtmsWatchdogGroup> groups = {
        { "message 1", BTMS_MSG1_PGNS,
            { S::t1_ambient_update, S::t2_discharge_update, S::t3_evap_out_update,
                S::t4_coolant_out_update } },
        { "message 2", BTMS_MSG2_PGNS,
            { S::t5_coolant_in_update, S::a1_cond_pressure_update, S::a2_evap_pressure_update,
                S::a3_coolant_level_update } },
        { "message 3", BTMS_MSG3_PGNS,
            { S::a4_valve_position_update, S::d1_fan1_status_update, S::d2_fan2_status_update,
                S::d3_hp_switch_status, S::d4_lp_switch_status_update, S::d5_hvil_status_update,
                S::d13_reverse_status_update, S::d14_fire_status_update, S::hvil_in_status_update,
                S::hvil_out_status_update } },
        { "message 4", BTMS_MSG4_PGNS,
            { S::compressor_speed_command, S::compressor_speed, S::compressor_voltage, S::compressor_current,
                S::compressor_power_kw } },
        { "message 5", BTMS_MSG5_PGNS, { S::heater_power_command, S::heater1_power, S::heater2_power } },
        { "message 6", BTMS_MSG6_PGNS,
            { S::pwm1_cond_fans_update, S::pwm2_update, S::pwm3_update, S::hvil_sink_current_update } },
        { "message 7", BTMS_MSG7_PGNS,
            { S::heater1_voltage, S::heater2_voltage, S::pump1_speed, S::pump2_speed, S::pump1_speed_command,
                S::pump2_speed_command } },
        { "message 8", BTMS_MSG8_PGNS,
            { S::pid_elapsed_time, S::pid_i_term, S::pid_p_term, S::pid_set_point } },
        { "message 9", BTMS_MSG9_PGNS, { S::controller_input_voltage } },
        { "h8rm0415_msg1", { QNDRA_MSG1_PGN },
            { S::coolant_status, S::btms_mode, S::btms_state, S::fault_code, S::power_estimate,
                S::hvil_status, S::t4_coolant_out_update, S::t1_ambient_update },
            true },
        { "h8rm0415_msg2", { QNDRA_MSG2_PGN },
            { S::fan_pwm_output, S::a3_coolant_level_update, S::pump1_speed, S::compressor_speed,
                S::compressor_voltage },
            true },
    };
    return groups;
}

int btmsWatchdogGroupOf(quint32 pgn)
{
    const int n = btmsMessageNumber(pgn);
    if (n > 0)
        return n - 1;
    if (pgn == QNDRA_MSG1_PGN)
        return 9;
    if (pgn == QNDRA_MSG2_PGN)
        return 10;
    return -1;
}

BTMSTimeoutHandler::BTMSTimeoutHandler(
    CANClientHelper& client, QObject* parent, std::chrono::milliseconds pollInterval)
    : QObject(parent)
    , marks(std::make_shared<Marks>())
{
    // The router holds the marks, not this object: a frame routed while the
    // watchdog goes away finds them still there, switched off.
    std::vector<quint32> pgns = ALL_BTMS_PGNS();
    pgns.insert(pgns.end(), QNDRA_MSG_PGNS.begin(), QNDRA_MSG_PGNS.end());
    std::shared_ptr<Marks> m = marks;
    client.addRouter(std::make_shared<MessageRouter>(
        [m](const J1939Message& message) {
            if (m->alive.load(std::memory_order_acquire))
                mark(*m, message);
        },
        pgns, std::vector<quint8>(BTMS_SOURCE_ADDRESSES.begin(), BTMS_SOURCE_ADDRESSES.end())));

    timer.setInterval(int(pollInterval.count()));
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &BTMSTimeoutHandler::poll);
    timer.start();
}

BTMSTimeoutHandler::~BTMSTimeoutHandler()
{
    marks->alive.store(false, std::memory_order_release);
}

void BTMSTimeoutHandler::msgReceived(const J1939Message& message)
{
    if (isBtmsSource(message.source()))
        mark(*marks, message);
}

void BTMSTimeoutHandler::mark(Marks& m, const J1939Message& message)
{
    try {
        const int group = btmsWatchdogGroupOf(message.pgn());
        if (group >= 0)
            m.received[std::size_t(group)].store(true, std::memory_order_release);
    } catch (const std::exception& e) {
        debug_print.error(QStringLiteral("In BTMSTimeoutHandler.msgReceived: ") + failureText(e));
    }
}

void BTMSTimeoutHandler::poll()
{
    ++polls;
    if (!View::pageIs(QStringLiteral("btms"))) {
        watching = false;
        return;
    }
    const double now = MonotonicClock::now();
    const double period = TIMEOUT_PERIOD.count() / 1000.0;
    if (!watching) {
        // A period starts with the page: what came before does not count.
        watching = true;
        periodStart = now;
        for (auto& r : marks->received)
            r.store(false, std::memory_order_release);
        return;
    }
    if (now - periodStart < period)
        return;
    // After a stall (a blocked GUI thread) the next period starts now
    // instead of catching up with checks in a row.
    periodStart = now - periodStart < 2 * period ? periodStart + period : now;
    checkTimeout();
}

void BTMSTimeoutHandler::checkTimeout()
{
    for (int group = 0; group < GROUP_COUNT; ++group) {
        try {
            if (!marks->received[std::size_t(group)].exchange(false, std::memory_order_acq_rel))
                triggerTimeout(group);
        } catch (const std::exception& e) {
            debug_print.error(QStringLiteral("In BTMSTimeoutHandler.checkTimeout: ") + failureText(e));
        }
    }
}

void BTMSTimeoutHandler::triggerTimeout(int group)
{
    const std::vector<BtmsWatchdogGroup>& groups = btmsWatchdogGroups();
    if (group < 0 || group >= int(groups.size()))
        return;
    const BtmsWatchdogGroup& g = groups[std::size_t(group)];
    if (g.quandraOnly && !GlobalVariables().quandraDetected())
        return;
    for (BtmsSignal s : g.hubSignals) {
        // Integer-valued status signals cannot carry the marker: their
        // displays keep their last value.
        if (!isRealBtmsSignal(s))
            continue;
        try {
            emitBtmsSignal(s, DEFAULT_VALUE_CODE);
        } catch (const std::exception& e) {
            debug_print.error(QStringLiteral("In BTMSTimeoutHandler.triggerTimeout: ") + failureText(e));
        }
    }
}
