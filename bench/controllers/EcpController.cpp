#include "EcpController.h"

namespace bench {

ControllerConfig EcpController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "61234D", "V2.10" });
    c.name = makeName(0x8B, 0, kDefaultAddress);
    return c;
}

EcpController::EcpController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

EcpController::~EcpController()
{
    stop();
}

} // namespace bench
