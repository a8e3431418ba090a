#pragma once

#include "FanController.h"

namespace bench {

// The E-Fan controller of the first form: its software identification is one
// field, "73412", the revision letter and what follows.
class OldEFanController : public FanController {
public:
    static constexpr const char* kKind = "efan-old";
    static constexpr uint8_t kDefaultAddress = 0x35;

    static ControllerConfig defaultConfig();
    static FanController::Profile profile();
    explicit OldEFanController(ControllerConfig config = defaultConfig());
    ~OldEFanController() override;
};

} // namespace bench
