#pragma once

// Shared pieces of the BTMS schematic tests: a private copy of the drawing,
// and a full set of updates that reaches every slot.

#include "TestSupport.h"
#include "btms/BTMSSchematicReadouts.h"
#include "core/GlobalSignals.h"
#include "efan/FunctionHelpers.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace btmstest {

inline QString sourceDrawing()
{
    return QStringLiteral(TARVIK_BTMS_SVG);
}

// A temporary folder holding a copy of the drawing as BTMS.svg.
struct DrawingCopy {
    QTemporaryDir dir;
    QString path;
    DrawingCopy()
    {
        path = dir.filePath(QStringLiteral("BTMS.svg"));
        EXPECT_TRUE(dir.isValid());
        EXPECT_TRUE(QFile::copy(sourceDrawing(), path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }
};

// Live values as a running BTMS unit sends them, through every readout.
inline void liveValues(BTMSSchematicReadouts& r)
{
    r.setAmbientTemperature(24.53125);
    r.setDischargeTemperature(71.25);
    r.setEvapOutTemperature(6.40625);
    r.setCoolantOutTemperature(18.75);
    r.setCoolantInTemperature(27.09375);
    r.setCondPressure(1512.2);
    r.setEvapPressure(348);
    r.setCoolantLevel(82);
    r.setValvePosition(25);
    r.setCompressorSpeedCommand(4200);
    r.setCompressorSpeed(4185);
    r.setCompressorCurrent(12.4);
    r.setCompressorVoltage(648);
    r.setCompressorPower(3.5);
    r.setHeaterVoltage(652);
    r.setHeaterPower(0);
    r.setHeaterCommand(0);
    r.setPump1Speed(3120);
    r.setPump1SpeedCommand(65);
    r.setPump2Speed(2890);
    r.setPump2SpeedCommand(55);
    r.setPWM1(60);
    r.setHVILCurrent(9.8);
    r.setFan1Status(1);
    r.setFan2Status(1);
    r.setHVILStatus(1);
    r.setHVILIn(0);
    r.setHVILOut(0);
    r.setLPValue(1);
    r.setHPValue(1);
}

// Every slot at least once, the variant ones included.
inline void everySlot(BTMSSchematicReadouts& r)
{
    r.applyStartState();
    liveValues(r);
    r.setHVILIn(7);
    r.setHVILOut(1);
    r.setLPValue(3);
    r.setHPValue(0);
    r.setConditionerLoopLineColor();
    r.showHideLPHPGroup(false);
    r.showHideLPHPGroup(true);
    r.setCoolantStatus_H8RM0415(1);
    r.setBTMSMode_H8RM0415(1);
    r.setBTMSState_H8RM0415(1);
    r.setFaultCode_H8RM0415(164);
    r.setPowerEstimate_H8RM0415(1234.5);
    r.setHVILStatus_H8RM0415(0);
    r.setPWM1_H8RM0415(55.5);
    r.set58RM0284InfoGroup(1, 1, 5000.0, 0, 17);
    r.detectQuandra();
    r.greenAllPaths();
    r.greyAllPaths();
    r.detectNormalBTMS();
}

// Runs `emitter` on a thread of its own, as the receive thread runs the
// decoders, and waits until its last emission has reached the GUI thread
// (the emitter's final signal is a marker the caller waits for).
inline void fromReceiveThread(
    const std::function<void(GlobalSignalsContainer&)>& emitter, const std::function<bool()>& arrived)
{
    std::thread t([&] { emitter(GlobalSignals()); });
    t.join();
    EXPECT_TRUE(testsupport::waitUntil(arrived));
}

// The live values of `liveValues`, as the hub's BTMS signals.
inline void emitLiveValues(GlobalSignalsContainer& hub)
{
    BTMSSignalsContainer& b = hub.BTMS;
    emit b.t1_ambient_update(24.53125);
    emit b.t2_discharge_update(71.25);
    emit b.t3_evap_out_update(6.40625);
    emit b.t4_coolant_out_update(18.75);
    emit b.t5_coolant_in_update(27.09375);
    emit b.a1_cond_pressure_update(1512.2);
    emit b.a2_evap_pressure_update(348);
    emit b.a3_coolant_level_update(82);
    emit b.a4_valve_position_update(25);
    emit b.compressor_speed_command(4200);
    emit b.compressor_speed(4185);
    emit b.compressor_current(12.4);
    emit b.compressor_voltage(648);
    emit b.compressor_power_kw(3.5);
    emit b.heater1_voltage(652);
    emit b.heater1_power(0);
    emit b.heater_power_command(0);
    emit b.pump1_speed(3120);
    emit b.pump1_speed_command(65);
    emit b.pump2_speed(2890);
    emit b.pump2_speed_command(55);
    emit b.pwm1_cond_fans_update(60);
    emit b.hvil_sink_current_update(9.8);
    emit b.d1_fan1_status_update(1);
    emit b.d2_fan2_status_update(1);
    emit b.d5_hvil_status_update(1);
    emit b.hvil_in_status_update(0);
    emit b.hvil_out_status_update(0);
    emit b.d4_lp_switch_status_update(1);
    emit b.d3_hp_switch_status(1);
}

} // namespace btmstest
