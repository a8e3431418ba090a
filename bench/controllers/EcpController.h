#pragma once

#include "FanController.h"

namespace bench {

// The ECP fan controller: characters 1 to 5 of its software identification
// are the part number, character 6 the revision.
class EcpController : public FanController {
public:
    static constexpr const char* kKind = "ecp";
    static constexpr uint8_t kDefaultAddress = 0x9A;

    static ControllerConfig defaultConfig();
    static FanController::Profile profile();
    explicit EcpController(ControllerConfig config = defaultConfig());
    ~EcpController() override;
};

} // namespace bench
