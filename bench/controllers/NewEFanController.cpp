#include "NewEFanController.h"

namespace bench {

ControllerConfig NewEFanController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "58KA0451#02", "S123456" });
    c.name = makeName(0x8A, 0, kDefaultAddress);
    return c;
}

NewEFanController::NewEFanController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

NewEFanController::~NewEFanController()
{
    stop();
}

} // namespace bench
