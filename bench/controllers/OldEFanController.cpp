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

FanController::Profile OldEFanController::profile()
{
    FanController::Profile p;
    p.form = FanController::Form::Old;
    p.fans = { 8, 2, 4 };
    p.canSwitchForm = true;
    p.thermistor = true;
    p.oldSoftwareId = softwareIdText({ "73412B" });
    p.newSoftwareId = softwareIdText({ "58KA0452#01", "S654321" });
    return p;
}

OldEFanController::OldEFanController(ControllerConfig config)
    : FanController(std::move(config), profile())
{
}

OldEFanController::~OldEFanController()
{
    stop();
}

} // namespace bench
