#include "OldEFanController.h"

namespace bench {

ControllerConfig OldEFanController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "73412B" });
    c.name = makeName(0x8A, 0, kDefaultAddress);
    return c;
}

OldEFanController::OldEFanController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

OldEFanController::~OldEFanController()
{
    stop();
}

} // namespace bench
