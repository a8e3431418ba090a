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

FanController::Profile RooftopController::profile()
{
    FanController::Profile p;
    p.form = FanController::Form::Old;
    p.fans = { 0, 0, 4 };
    return p;
}

RooftopController::RooftopController(ControllerConfig config)
    : FanController(std::move(config), profile())
{
}

RooftopController::~RooftopController()
{
    stop();
}

} // namespace bench
