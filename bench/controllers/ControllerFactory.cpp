#include "ControllerFactory.h"

#include "BtmsController.h"
#include "EcpController.h"
#include "McpController.h"
#include "NewEFanController.h"
#include "OldEFanController.h"
#include "RooftopController.h"
#include "VehicleSenders.h"

#include <functional>

namespace bench {

namespace {

struct Kind {
    std::string name;
    std::function<ControllerConfig()> defaults;
    std::function<std::unique_ptr<SimulatedController>(ControllerConfig)> make;
};

template <typename T> Kind kind()
{
    return { T::kKind, [] { return T::defaultConfig(); },
        [](ControllerConfig c) -> std::unique_ptr<SimulatedController> {
            return std::make_unique<T>(std::move(c));
        } };
}

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> table = {
        kind<NewEFanController>(),
        kind<OldEFanController>(),
        kind<EcpController>(),
        kind<McpController>(),
        kind<RooftopController>(),
        kind<BtmsController>(),
        kind<EngineController>(),
        kind<TransmissionController>(),
        kind<AuxFanRequestController>(),
        kind<EcpMcpRequestController>(),
        kind<WaveController>(),
        kind<PcsController>(),
    };
    return table;
}

const Kind* findKind(const std::string& name)
{
    for (const Kind& k : kinds())
        if (k.name == name)
            return &k;
    return nullptr;
}

} // namespace

const std::vector<std::string>& controllerKinds()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const Kind& k : kinds())
            n.push_back(k.name);
        return n;
    }();
    return names;
}

std::optional<ControllerConfig> defaultConfig(const std::string& kind)
{
    if (const Kind* k = findKind(kind))
        return k->defaults();
    return std::nullopt;
}

std::unique_ptr<SimulatedController> makeController(ControllerConfig config)
{
    if (const Kind* k = findKind(config.kind))
        return k->make(std::move(config));
    return nullptr;
}

std::unique_ptr<SimulatedController> makeController(const std::string& kind)
{
    auto config = defaultConfig(kind);
    return config ? makeController(std::move(*config)) : nullptr;
}

bool configureController(
    ControllerConfig& config, const std::string& option, const std::string& value, std::string* error)
{
    if (config.kind == BtmsController::kKind)
        return BtmsController::configure(config, option, value, error);
    *error = "the " + config.kind + " controller has no option \"" + option + "\"";
    return false;
}

} // namespace bench
