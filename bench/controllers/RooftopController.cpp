#include "RooftopController.h"

namespace bench {

ControllerConfig RooftopController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "44556E" });
    c.name = makeName(0x8D, 0, kDefaultAddress);
    return c;
}

RooftopController::RooftopController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

RooftopController::~RooftopController()
{
    stop();
}

} // namespace bench
