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

FanController::Profile McpController::profile()
{
    FanController::Profile p;
    p.form = FanController::Form::Old;
    p.fans = { 3, 0, 0 };
    return p;
}

McpController::McpController(ControllerConfig config)
    : FanController(std::move(config), profile())
{
}

McpController::~McpController()
{
    stop();
}

} // namespace bench
