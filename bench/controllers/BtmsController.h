#pragma once

#include "SimulatedController.h"

namespace bench {

// The battery thermal-management controller: a software identification of
// two fields, the first the part number up to "#".
class BtmsController : public SimulatedController {
public:
    static constexpr const char* kKind = "btms";
    static constexpr uint8_t kDefaultAddress = 0xBC;

    static ControllerConfig defaultConfig();
    explicit BtmsController(ControllerConfig config = defaultConfig());
    ~BtmsController() override;
};

} // namespace bench
