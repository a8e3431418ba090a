#include "btms/BTMSHub.h"

#include "core/GlobalSignals.h"

namespace {

using RealSlot = void (BTMSSignalsContainer::*)(double);
using IntSlot = void (BTMSSignalsContainer::*)(int);
using B = BTMSSignalsContainer;
using H = QuandraH8RM0415;

// The real-valued signals of group BTMS in BtmsSignal order.
constexpr RealSlot kReal[] = {
    &B::t1_ambient_update,
    &B::t2_discharge_update,
    &B::t3_evap_out_update,
    &B::t4_coolant_out_update,
    &B::t5_coolant_in_update,
    &B::a1_cond_pressure_update,
    &B::a2_evap_pressure_update,
    &B::a3_coolant_level_update,
    &B::a4_valve_position_update,
    &B::compressor_speed_command,
    &B::compressor_speed,
    &B::compressor_voltage,
    &B::compressor_current,
    &B::compressor_power_kw,
    &B::heater_power_command,
    &B::heater1_power,
    &B::heater2_power,
    &B::pwm1_cond_fans_update,
    &B::pwm2_update,
    &B::pwm3_update,
    &B::hvil_sink_current_update,
    &B::heater1_voltage,
    &B::heater2_voltage,
    &B::pump1_speed,
    &B::pump2_speed,
    &B::pump1_speed_command,
    &B::pump2_speed_command,
    &B::pid_set_point,
    &B::pid_p_term,
    &B::pid_i_term,
    &B::pid_elapsed_time,
    &B::controller_input_voltage,
};
static_assert(std::size(kReal) == std::size_t(BtmsSignal::controller_input_voltage) + 1);

// The integer-valued signals of group BTMS in BtmsSignal order.
constexpr IntSlot kInt[] = {
    &B::d1_fan1_status_update,
    &B::d2_fan2_status_update,
    &B::d3_hp_switch_status,
    &B::d4_lp_switch_status_update,
    &B::d5_hvil_status_update,
    &B::d13_reverse_status_update,
    &B::d14_fire_status_update,
    &B::hvil_in_status_update,
    &B::hvil_out_status_update,
};
static_assert(std::size(kInt)
    == std::size_t(BtmsSignal::hvil_out_status_update) - std::size_t(BtmsSignal::d1_fan1_status_update) + 1);

} // namespace

bool emitBtmsSignal(BtmsSignal signal, double value)
{
    GlobalSignalsContainer& hub = GlobalSignals();
    const int index = int(signal);
    if (signal <= BtmsSignal::controller_input_voltage) {
        (hub.BTMS.*kReal[index])(value);
        return true;
    }
    if (signal <= BtmsSignal::hvil_out_status_update)
        return emitInt(hub.BTMS, kInt[index - int(BtmsSignal::d1_fan1_status_update)], value);
    switch (signal) {
    case BtmsSignal::coolant_status:
        return emitInt(hub.H8RM0415, &H::coolant_status, value);
    case BtmsSignal::btms_mode:
        return emitInt(hub.H8RM0415, &H::btms_mode, value);
    case BtmsSignal::btms_state:
        return emitInt(hub.H8RM0415, &H::btms_state, value);
    case BtmsSignal::fault_code:
        return emitInt(hub.H8RM0415, &H::fault_code, value);
    case BtmsSignal::hvil_status:
        return emitInt(hub.H8RM0415, &H::hvil_status, value);
    case BtmsSignal::power_estimate:
        emit hub.H8RM0415.power_estimate(value);
        return true;
    case BtmsSignal::fan_pwm_output:
        emit hub.H8RM0415.fan_pwm_output(value);
        return true;
    case BtmsSignal::ReverseOverride:
    case BtmsSignal::FireOverride: {
        if (value != 0 && value != 1)
            return false;
        if (signal == BtmsSignal::ReverseOverride)
            emit hub.GUI.ReverseOverride(value == 1);
        else
            emit hub.GUI.FireOverride(value == 1);
        return true;
    }
    default:
        return false;
    }
}

QMetaObject::Connection connectBtmsSignal(
    BtmsSignal signal, const QObject* context, std::function<void(double)> slot)
{
    GlobalSignalsContainer& hub = GlobalSignals();
    const int index = int(signal);
    const auto real = [slot](double v) { slot(v); };
    const auto whole = [slot](int v) { slot(v); };
    const auto flag = [slot](bool v) { slot(v ? 1 : 0); };
    if (signal <= BtmsSignal::controller_input_voltage)
        return QObject::connect(&hub.BTMS, kReal[index], context, real);
    if (signal <= BtmsSignal::hvil_out_status_update)
        return QObject::connect(
            &hub.BTMS, kInt[index - int(BtmsSignal::d1_fan1_status_update)], context, whole);
    switch (signal) {
    case BtmsSignal::coolant_status:
        return QObject::connect(&hub.H8RM0415, &H::coolant_status, context, whole);
    case BtmsSignal::btms_mode:
        return QObject::connect(&hub.H8RM0415, &H::btms_mode, context, whole);
    case BtmsSignal::btms_state:
        return QObject::connect(&hub.H8RM0415, &H::btms_state, context, whole);
    case BtmsSignal::fault_code:
        return QObject::connect(&hub.H8RM0415, &H::fault_code, context, whole);
    case BtmsSignal::hvil_status:
        return QObject::connect(&hub.H8RM0415, &H::hvil_status, context, whole);
    case BtmsSignal::power_estimate:
        return QObject::connect(&hub.H8RM0415, &H::power_estimate, context, real);
    case BtmsSignal::fan_pwm_output:
        return QObject::connect(&hub.H8RM0415, &H::fan_pwm_output, context, real);
    case BtmsSignal::ReverseOverride:
        return QObject::connect(&hub.GUI, &GUISignalsContainer::ReverseOverride, context, flag);
    case BtmsSignal::FireOverride:
        return QObject::connect(&hub.GUI, &GUISignalsContainer::FireOverride, context, flag);
    default:
        return {};
    }
}
