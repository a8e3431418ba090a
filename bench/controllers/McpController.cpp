#include "McpController.h"

namespace bench {

ControllerConfig McpController::defaultConfig()
{
    ControllerConfig c;
    c.kind = kKind;
    c.address = kDefaultAddress;
    c.softwareId = softwareIdText({ "52345C" });
    c.name = makeName(0x8C, 0, kDefaultAddress);
    return c;
}

McpController::McpController(ControllerConfig config)
    : SimulatedController(std::move(config))
{
}

McpController::~McpController()
{
    stop();
}

} // namespace bench
