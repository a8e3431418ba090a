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

FanController::Profile NewEFanController::profile()
{
    FanController::Profile p;
    p.form = FanController::Form::New;
    p.fans = { 8, 2, 4 };
    p.canSwitchForm = true;
    p.thermistor = true;
    p.newSoftwareId = softwareIdText({ "58KA0451#02", "S123456" });
    p.oldSoftwareId = softwareIdText({ "73413C" });
    return p;
}

NewEFanController::NewEFanController(ControllerConfig config)
    : FanController(std::move(config), profile())
{
}

NewEFanController::~NewEFanController()
{
    stop();
}

} // namespace bench
