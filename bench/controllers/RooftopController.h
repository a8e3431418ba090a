#pragma once

#include "FanController.h"

namespace bench {

// The rooftop hybrid cooler: characters 1 to 5 of its software
// identification are the part number, character 6 the revision.
class RooftopController : public FanController {
public:
    static constexpr const char* kKind = "rooftop";
    static constexpr uint8_t kDefaultAddress = 0x99;

    static ControllerConfig defaultConfig();
    static FanController::Profile profile();
    explicit RooftopController(ControllerConfig config = defaultConfig());
    ~RooftopController() override;
};

} // namespace bench
