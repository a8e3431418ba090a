/*
 * Simulates vehicle controllers that broadcast moving values as J1939 messages. Each constructor
 * registers periodic timers whose callbacks fill eight bytes with 0xFF, overwrite the simulated
 * fields and hand the result to send(). The values come from swing(), which depends on the time
 * since construction, so the callbacks keep nothing between ticks. The default configurations
 * differ in kind, address and software identifier and share the rest through senderConfig().
 */
#include "VehicleSenders.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

using namespace std::chrono_literals;

// Numbers whose second-lowest byte is below 0xF0 (0xE000, 0x7800, 0x7500) are addressed: their low
// byte stays 0 and the destination is passed separately to send(). The others are broadcast by
// definition.
constexpr uint32_t kPgnCm1 = 0xE000;
constexpr uint32_t kPgnEec2 = 0xF003;
constexpr uint32_t kPgnEec1 = 0xF004;
constexpr uint32_t kPgnEt1 = 0xFEEE;
constexpr uint32_t kPgnCcvs = 0xFEF1;
constexpr uint32_t kPgnIc1 = 0xFEF6;
constexpr uint32_t kPgnVep1 = 0xFEF7;
constexpr uint32_t kPgnTrf1 = 0xFEF8;
constexpr uint32_t kPgnEcpRequest = 0x7800; // to all: 0x78FF
constexpr uint32_t kPgnMcpRequest = 0x7500; // to all: 0x75FF

// J1939 keeps one-byte values above 250 for special meanings such as error and not available, so
// results are rounded and held within 0 to 250.
uint8_t byteOf(double raw)
{
    return uint8_t(std::clamp(std::lround(raw), 0L, 250L));
}

// A 16-bit parameter (little endian) at `at`.
void putWord(Bytes& d, std::size_t at, double raw)
{
    // 0xFAFF is the same limit for two bytes. An engine speed of 1800 rpm is 14400 raw, 0x3840,
    // stored as 40 38.
    const long v = std::clamp(std::lround(raw), 0L, 0xFAFFL);
    d[at] = uint8_t(v & 0xFF);
    d[at + 1] = uint8_t(v >> 8);
}

} // namespace

VehicleSender::VehicleSender(ControllerConfig config)
    : SimulatedController(std::move(config))
    , begin(Clock::now())
{
}

VehicleSender::~VehicleSender()
{
    // Timer callbacks use begin through this, and the base destructor runs only after begin is
    // gone, so the stop belongs here. A sender that adds members its timers use must stop in its
    // own destructor.
    stop();
}

ControllerConfig VehicleSender::senderConfig(const char* kind, uint8_t address, const char* softwareId)
{
    ControllerConfig c;
    c.kind = kind;
    c.address = address;
    c.softwareId = softwareIdText({ softwareId });
    c.udsServer = false;
    c.timing.dm1Period = std::chrono::milliseconds(0);
    c.name = makeName(0x00, 0, address);
    return c;
}

double VehicleSender::swing(double low, double high, double period, double phase) const
{
    const double t = std::chrono::duration<double>(Clock::now() - begin).count();
    return low + (high - low) * (0.5 - 0.5 * std::cos(2 * M_PI * (t / period + phase)));
}

void VehicleSender::send(uint8_t priority, uint32_t pgn, uint8_t destination, const Bytes& data)
{
    sendMessage(Message { priority, pgn, 0, destination, data }, true);
}

void VehicleSender::sendCm1(uint8_t destination, double percent)
{
    // 0xFF marks the parameters not simulated here as not available.
    Bytes d(8, 0xFF);
    d[0] = byteOf(percent / 0.4);
    send(6, kPgnCm1, destination, d);
}

ControllerConfig EngineController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "ENG-SIM-1");
}

EngineController::EngineController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    addTimer(100ms, [this] {
        Bytes eec1(8, 0xFF);
        // Offsets count from 0, so the speed fills the fourth and fifth bytes, at 0.125 rpm per
        // bit.
        putWord(eec1, 3, swing(700, 1800, 30) / 0.125); // engine speed, rpm
        send(3, kPgnEec1, kGlobalAddress, eec1);
        Bytes eec2(8, 0xFF);
        eec2[2] = byteOf(swing(20, 80, 25)); // percent load at current speed
        send(3, kPgnEec2, kGlobalAddress, eec2);
        Bytes ccvs(8, 0xFF);
        // 1/256 km/h per bit: 90 km/h is 23040, stored as 00 5A.
        putWord(ccvs, 1, swing(0, 90, 60) * 256); // wheel-based speed, km/h
        send(6, kPgnCcvs, kGlobalAddress, ccvs);
    });
    addTimer(500ms, [this] {
        Bytes ic1(8, 0xFF);
        // One degree per bit with an offset of -40, so 30 °C is sent as 70.
        ic1[2] = byteOf(swing(30, 50, 40) + 40); // intake manifold temperature, °C
        send(6, kPgnIc1, kGlobalAddress, ic1);
    });
    addTimer(1000ms, [this] {
        Bytes et1(8, 0xFF);
        et1[0] = byteOf(swing(80, 95, 120) + 40); // coolant, °C
        send(6, kPgnEt1, kGlobalAddress, et1);
        Bytes vep1(8, 0xFF);
        // 0.05 V per bit: 27.5 V is sent as 550.
        putWord(vep1, 4, swing(27.5, 28.5, 45) / 0.05); // battery potential, V
        send(6, kPgnVep1, kGlobalAddress, vep1);
        sendCm1(kGlobalAddress, swing(10, 90, 30));
    });
}

EngineController::~EngineController() = default;

ControllerConfig TransmissionController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "TRN-SIM-1");
}

TransmissionController::TransmissionController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    addTimer(1000ms, [this] {
        Bytes trf1(8, 0xFF);
        // 1/32 °C per bit with an offset of -273: 70 °C becomes 343 / 0.03125 = 10976.
        putWord(trf1, 4, (swing(70, 95, 90) + 273) / 0.03125); // oil temperature, °C
        send(6, kPgnTrf1, kGlobalAddress, trf1);
        // Taken once before the loop so that all four destinations get the same request; calling
        // swing() for each would let them drift apart.
        const double request = swing(20, 70, 40, 0.25);
        for (uint8_t destination : { uint8_t(0x00), uint8_t(0x4E), uint8_t(0x99), kGlobalAddress })
            sendCm1(destination, request);
    });
}

TransmissionController::~TransmissionController() = default;

ControllerConfig AuxFanRequestController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "AUX-SIM-1");
}

AuxFanRequestController::AuxFanRequestController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    // The half-period phase starts this request at 60 percent and brings it down to 0 after 25
    // seconds.
    addTimer(1000ms, [this] { sendCm1(0x4E, swing(0, 60, 50, 0.5)); });
}

AuxFanRequestController::~AuxFanRequestController() = default;

ControllerConfig EcpMcpRequestController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "REQ-SIM-1");
}

EcpMcpRequestController::EcpMcpRequestController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    addTimer(1000ms, [this] {
        Bytes ecp(8, 0xFF);
        ecp[3] = byteOf(swing(20, 80, 30) / 0.5);
        send(6, kPgnEcpRequest, kGlobalAddress, ecp);
        Bytes mcp(8, 0xFF);
        // The different period and phase keep this request from moving in step with the ECP one.
        mcp[3] = byteOf(swing(10, 70, 35, 0.3) / 0.5);
        send(6, kPgnMcpRequest, kGlobalAddress, mcp);
    });
}

EcpMcpRequestController::~EcpMcpRequestController() = default;

ControllerConfig WaveController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "WAV-SIM-1");
}

WaveController::WaveController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    addTimer(1000ms, [this] { sendCm1(kGlobalAddress, swing(15, 85, 45, 0.6)); });
}

WaveController::~WaveController() = default;

ControllerConfig PcsController::defaultConfig()
{
    return senderConfig(kKind, kDefaultAddress, "PCS-SIM-1");
}

PcsController::PcsController(ControllerConfig config)
    : VehicleSender(std::move(config))
{
    addTimer(1000ms, [this] {
        // One value for both messages, so the addressed request and the global one agree.
        const double request = swing(25, 75, 55, 0.8);
        sendCm1(0x4E, request);
        sendCm1(kGlobalAddress, request);
    });
}

PcsController::~PcsController() = default;

} // namespace bench
