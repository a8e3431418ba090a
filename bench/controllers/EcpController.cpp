/*
 * Sets up a fan controller that stays in the old form and has two fans in the RAD bank, so that
 * bank's frames are all it sends and obeys.
 */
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

FanController::Profile EcpController::profile()
{
    FanController::Profile p;
    p.form = FanController::Form::Old;
    p.fans = { 2, 0, 0 };
    return p;
}

EcpController::EcpController(ControllerConfig config)
    : FanController(std::move(config), profile())
{
}

EcpController::~EcpController()
{
    stop();
}

} // namespace bench
