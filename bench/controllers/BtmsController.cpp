#include "BtmsController.h"

namespace bench {

ControllerConfig BtmsController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "58RM0284#01", "S654321" });
    c.name = makeName(0x8E, 0, kDefaultAddress);
    return c;
}

BtmsController::BtmsController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

BtmsController::~BtmsController()
{
    stop();
}

} // namespace bench
