#pragma once

#include "SimulatedController.h"

namespace bench {

// The ECP fan controller: characters 1 to 5 of its software identification
// are the part number, character 6 the revision.
class EcpController : public SimulatedController {
public:
    static constexpr const char* kKind = "ecp";
    static constexpr uint8_t kDefaultAddress = 0x9A;

    static ControllerConfig defaultConfig();
    explicit EcpController(ControllerConfig config = defaultConfig());
    ~EcpController() override;
};

} // namespace bench
