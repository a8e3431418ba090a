#pragma once

// The other senders the E-Fan dashboard reads: the engine (0x00), the
// transmission (0x03) and the controllers that ask for fan speed (0x27,
// 0x5A, 0x66, 0x80). They send standard J1939 messages with values that
// move; they run no UDS server and send no DM1.
//
//   engine        0x00  EEC1 0xF004 and EEC2 0xF003 every 100 ms, CCVS 0xFEF1
//                       every 100 ms, IC1 0xFEF6 every 500 ms, ET1 0xFEEE and
//                       VEP1 0xFEF7 every second, CM1 to all every second
//   transmission  0x03  TRF1 0xFEF8 every second; CM1 to 0x00, 0x4E, 0x99 and
//                       to all every second
//   aux-cm1       0x27  CM1 to 0x4E every second
//   fan-requests  0x5A  the ECP request 0x78FF and the MCP request 0x75FF
//                       (byte 3 at 0.5 % per bit) every second
//   wave          0x66  CM1 to all every second
//   pcs           0x80  CM1 to 0x4E and to all every second
//
// CM1 carries the requested fan speed in byte 0 at 0.4 % per bit.

#include "SimulatedController.h"

namespace bench {

class VehicleSender : public SimulatedController {
public:
    ~VehicleSender() override;

protected:
    VehicleSender(ControllerConfig config);
    static ControllerConfig senderConfig(const char* kind, uint8_t address, const char* softwareId);
    // A value between `low` and `high` that swings once per `period` seconds.
    double swing(double low, double high, double period, double phase = 0) const;
    void send(uint8_t priority, uint32_t pgn, uint8_t destination, const Bytes& data);
    // CM1 with the requested percent fan speed.
    void sendCm1(uint8_t destination, double percent);

private:
    Clock::time_point begin;
};

#define TARVIK_BENCH_SENDER(Class, kind, address)                                                            \
    class Class : public VehicleSender {                                                                     \
    public:                                                                                                  \
        static constexpr const char* kKind = kind;                                                           \
        static constexpr uint8_t kDefaultAddress = address;                                                  \
        static ControllerConfig defaultConfig();                                                             \
        explicit Class(ControllerConfig config = defaultConfig());                                           \
        ~Class() override;                                                                                   \
    };

TARVIK_BENCH_SENDER(EngineController, "engine", 0x00)
TARVIK_BENCH_SENDER(TransmissionController, "transmission", 0x03)
TARVIK_BENCH_SENDER(AuxFanRequestController, "aux-cm1", 0x27)
TARVIK_BENCH_SENDER(EcpMcpRequestController, "fan-requests", 0x5A)
TARVIK_BENCH_SENDER(WaveController, "wave", 0x66)
TARVIK_BENCH_SENDER(PcsController, "pcs", 0x80)

#undef TARVIK_BENCH_SENDER

} // namespace bench
