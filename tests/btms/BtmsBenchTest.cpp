// The simulated BTMS: which messages each variant sends and how often, the
// frames read back through the program's decoders, values that move, manual
// commands followed, its options, and on a private bus: the messages, a
// message falling silent, and the command frames it records.

#include "BenchOptions.h"
#include "BtmsController.h"
#include "BtmsSimulation.h"
#include "ControllerFactory.h"
#include "VBus.h"
#include "btms/BTMSDecoding.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unistd.h>

using namespace std::chrono_literals;
using bench::BtmsVariant;

namespace {

std::map<BtmsSignal, double> decodeAll(BtmsVariant variant, const bench::BtmsState& state)
{
    std::map<BtmsSignal, double> values;
    BtmsDecodeContext ctx;
    ctx.btms_page = true;
    ctx.sender_part_number = QString::fromStdString(bench::btmsPartNumber(variant));
    const quint8 source = bench::sendsFromBusMakerAddress(variant) ? 0x98 : 0xBC;
    for (const bench::BtmsMessageSpec& spec : bench::btmsMessages(variant)) {
        const bench::Bytes b = bench::encodeBtmsMessage(spec.key, state, variant);
        const J1939Message m(spec.pgn, 6, source, spec.destination,
            QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size())));
        const BtmsDecodeResult r = spec.pgn == QNDRA_MSG1_PGN || spec.pgn == QNDRA_MSG2_PGN
            ? BtmsDecode::process_QNDRA(m, ctx)
            : BtmsDecode::processJ1939(m, ctx);
        EXPECT_FALSE(r.isEmpty()) << spec.key;
        for (const BtmsAction& a : r)
            if (a.kind == BtmsAction::Kind::Value)
                values[a.signal] = a.value;
    }
    return values;
}

TEST(BtmsBench, EachVariantSendsItsMessagesAtTheirRates)
{
    const std::map<BtmsVariant, std::string> expected = {
        { BtmsVariant::Standard, "1/100 2/100 3/100 4/100 5/100 6/100 7/100 8/100 9/1000" },
        { BtmsVariant::Brakka, "1/100 2/100 6/100 7/100 8/100 9/1000 ff21/100 ff22/100 ff23/100" },
        { BtmsVariant::Zjx, "1/100 2/100 3/100 4/100 5/100 6/100 7/100 8/100 9/1000 ff21/100" },
        { BtmsVariant::H8rm0415, "1/100 2/100 3/100 4/100 5/100 6/100 7/100 8/100 ffcc/1000 ffcd/1000" },
        { BtmsVariant::Unit58rm0327,
            "1/100 2/100 3/100 4/100 5/100 6/100 7/100 8/100 9/1000 ffcc/1000 ffcd/1000" },
    };
    for (const auto& [variant, list] : expected) {
        std::string got;
        for (const auto& spec : bench::btmsMessages(variant))
            got += (got.empty() ? "" : " ") + spec.key + "/" + std::to_string(spec.periodMs);
        EXPECT_EQ(got, list) << bench::btmsVariantName(variant);
    }
}

TEST(BtmsBench, FramesReadBackAsTheStateThroughTheDecoders)
{
    using S = BtmsSignal;
    for (BtmsVariant variant : bench::btmsVariants()) {
        SCOPED_TRACE(bench::btmsVariantName(variant));
        const bench::BtmsState s = bench::btmsStateAt(7.3, variant, {});
        const auto v = decodeAll(variant, s);
        const std::vector<std::tuple<S, double, double>> checks = {
            { S::t1_ambient_update, s.ambient, 0.5 }, // 8-bit in 0xFFCC
            { S::t2_discharge_update, s.discharge, 0.016 },
            { S::t3_evap_out_update, s.evapOut, 0.016 },
            { S::t4_coolant_out_update, s.coolantOut, 0.5 },
            { S::t5_coolant_in_update, s.coolantIn, 0.016 },
            { S::a1_cond_pressure_update, s.condPressure, 0.55 },
            { S::a2_evap_pressure_update, s.evapPressure, 0.5 },
            { S::a3_coolant_level_update, s.coolantLevel, 0.5 },
            { S::compressor_speed, s.compressorSpeed, 0.5 },
            { S::compressor_current, s.compressorCurrent, 0.05 },
            { S::pump1_speed, s.pump1Speed, 0.5 },
            { S::pump2_speed, s.pump2Speed, 0.5 },
            { S::pump1_speed_command, s.pump1Command, 0.25 },
            { S::pwm1_cond_fans_update, s.pwm1, 0.25 },
            { S::heater1_voltage, s.heater1Voltage, 2 },
            { S::pid_p_term, s.pidP, 0.005 },
        };
        for (const auto& [signal, want, tolerance] : checks) {
            ASSERT_TRUE(v.count(signal)) << btmsSignalName(signal);
            EXPECT_NEAR(v.at(signal), want, tolerance) << btmsSignalName(signal);
        }
    }
}

TEST(BtmsBench, ValuesMoveAndTheCompressorStartsAndStops)
{
    const auto at = [](double t) { return bench::btmsStateAt(t, BtmsVariant::Standard, {}); };
    EXPECT_EQ(at(0).compressorSpeed, 0);
    EXPECT_EQ(at(10).compressorSpeed, 3000);
    EXPECT_EQ(at(10).compressorCommand, 3000);
    EXPECT_EQ(at(25).compressorSpeed, 0);
    EXPECT_EQ(at(25).compressorCommand, 0);
    EXPECT_GT(at(21).compressorSpeed, 0);
    EXPECT_LT(at(21).compressorSpeed, 3000);
    EXPECT_NE(at(10).ambient, at(55).ambient);
    EXPECT_NE(at(10).condPressure, at(25).condPressure);
    EXPECT_NE(at(10).pump1Speed, at(20).pump1Speed);
    EXPECT_NE(at(10).pwm1, at(25).pwm1);
}

TEST(BtmsBench, FollowsManualCommands)
{
    bench::BtmsCommands c;
    bench::applyBtmsCommandFrame(1, { 0x64, 0x71, 0xFF, 0xFF, 0xD0, 0x07, 0xB8, 0x0B }, &c);
    bench::applyBtmsCommandFrame(2, { 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, &c);
    const bench::BtmsState s = bench::btmsStateAt(25, BtmsVariant::Standard, c);
    EXPECT_EQ(s.pump1Command, 50);
    EXPECT_EQ(s.pump1Speed, 2500);
    EXPECT_EQ(s.pwm1, 56.5);
    EXPECT_EQ(s.heaterCommand, 2000);
    EXPECT_EQ(s.compressorCommand, 3000);
    EXPECT_EQ(s.compressorSpeed, 3000);
    EXPECT_EQ(s.valve, 100);
    // Stop frames: no command, the unit's own choices again.
    bench::applyBtmsCommandFrame(1, bench::Bytes(8, 0xFF), &c);
    bench::applyBtmsCommandFrame(2, bench::Bytes(8, 0xFF), &c);
    EXPECT_FALSE(c.pump1Percent || c.fanPercent || c.heaterWatts || c.compressorRpm || c.valvePercent);
}

TEST(BtmsBench, CommandLineOptions)
{
    bench::BenchOptions o;
    std::string error;
    ASSERT_TRUE(bench::parseBenchOptions(
        { "--controllers", "efan,btms", "--variant", "btms=brakka", "--silence", "btms=3,ff22" }, &o, &error))
        << error;
    EXPECT_EQ(o.controllers[1].settings,
        (std::vector<std::pair<std::string, std::string>> {
            { "variant", "brakka" }, { "silence", "3,ff22" } }));
    EXPECT_NE(o.controllers[1].softwareId.find("58RM0190#"), std::string::npos);
    ASSERT_TRUE(
        bench::parseBenchOptions({ "--controllers", "btms@0x98", "--variant", "btms=h8rm0415" }, &o, &error))
        << error;
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        { { "--controllers", "btms", "--variant", "btms=h8rm0415" }, "btms@0x98" },
        { { "--controllers", "btms", "--variant", "btms=fridge" }, "unknown BTMS variant" },
        { { "--controllers", "btms", "--silence", "btms=3,10" }, "unknown BTMS message \"10\"" },
        { { "--controllers", "efan", "--variant", "efan=zjx" }, "no option" },
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(bench::parseBenchOptions(r.args, &o, &error));
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
    }
    EXPECT_NE(bench::benchUsage().find("--variant"), std::string::npos);
    EXPECT_NE(bench::benchUsage().find("--silence"), std::string::npos);
}

// On a private bus, the test playing the tool.
TEST(BtmsBench, OnTheBusSendsFallsSilentAndRecordsCommands)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string bus = "btms-" + std::to_string(::getpid());
    bench::ControllerConfig config = bench::BtmsController::variantConfig(BtmsVariant::Brakka);
    config.timing.dm1Period = 0ms;
    bench::BtmsController btms(config);
    std::string error;
    ASSERT_TRUE(btms.start(bus, &error, root)) << error;
    auto tool = vbus::Member::joinAt(root, bus, &error);
    ASSERT_TRUE(tool) << error;

    const auto receiveIds = [&](std::size_t frames) {
        std::set<uint32_t> ids;
        for (std::size_t n = 0; n < frames;)
            if (auto f = tool->receive(2000ms)) {
                ids.insert(f->id);
                ++n;
            } else {
                break;
            }
        return ids;
    };
    // One second of traffic: every message of the variant, from 0xBC.
    EXPECT_EQ(receiveIds(100),
        (std::set<uint32_t> { 0x18B5FFBC, 0x18B6FFBC, 0x18BAFFBC, 0x18BBFFBC, 0x18BCFFBC, 0x18BDFFBC,
            0x18FF21BC, 0x18FF22BC, 0x18FF23BC }));
    btms.setSilent("ff22", true);
    receiveIds(20); // what was on its way
    const auto quiet = receiveIds(100);
    EXPECT_FALSE(quiet.count(0x18FF22BC));
    EXPECT_TRUE(quiet.count(0x18FF21BC));

    // Manual command frames from the tool to destinations 1 and 2.
    const auto send = [&](uint32_t id, std::initializer_list<uint8_t> data) {
        vbus::Frame f;
        f.id = id;
        f.dlc = uint8_t(data.size());
        std::copy(data.begin(), data.end(), f.data.begin());
        ASSERT_TRUE(tool->send(f));
    };
    send(0x18B501F9, { 0x64, 0x71, 0xFF, 0xFF, 0xD0, 0x07, 0xB8, 0x0B });
    send(0x18B502F9, { 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
    send(0x18B503F9, { 0x00 }); // no manual command destination
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (btms.commands().size() < 2 && std::chrono::steady_clock::now() < deadline)
        tool->receive(10ms);
    const auto commands = btms.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].destination, 1);
    EXPECT_EQ(commands[0].source, 0xF9);
    EXPECT_EQ(bench::toHex(commands[0].data), "6471FFFFD007B80B");
    EXPECT_EQ(commands[1].destination, 2);
    EXPECT_EQ(bench::toHex(commands[1].data), "64FFFFFFFFFFFFFF");
    // The unit follows them: the pump and fan it reports are the commanded ones.
    const auto followed = std::chrono::steady_clock::now() + 60s;
    while (btms.lastState().pump1Command != 50 && std::chrono::steady_clock::now() < followed)
        tool->receive(10ms);
    EXPECT_EQ(btms.lastState().pump1Command, 50);
    EXPECT_EQ(btms.lastState().pwm1, 56.5);
    EXPECT_EQ(btms.lastState().valve, 100);
    btms.stop();
}

} // namespace
