#pragma once

#include "FanController.h"

namespace bench {

// The E-Fan controller of the current form: its software identification has
// two or more fields, the first the part number with a "#" suffix.
class NewEFanController : public FanController {
public:
    static constexpr const char* kKind = "efan";
    static constexpr uint8_t kDefaultAddress = 0x4E;

    static ControllerConfig defaultConfig();
    static FanController::Profile profile();
    explicit NewEFanController(ControllerConfig config = defaultConfig());
    ~NewEFanController() override;
};

} // namespace bench
