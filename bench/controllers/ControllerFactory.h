#pragma once

// Controllers by kind name, as the command line and tests choose them.

#include "SimulatedController.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// "efan", "efan-old", "ecp", "mcp", "rooftop", "btms", then the other
// senders: "engine", "transmission", "aux-cm1", "fan-requests", "wave", "pcs".
const std::vector<std::string>& controllerKinds();

// The defaults of a kind (address, software identification, NAME); nothing
// for an unknown kind.
std::optional<ControllerConfig> defaultConfig(const std::string& kind);

// A controller of `config.kind` with that configuration; null for an unknown kind.
std::unique_ptr<SimulatedController> makeController(ControllerConfig config);
std::unique_ptr<SimulatedController> makeController(const std::string& kind);

// A kind's own command-line option (for example the BTMS's "variant")
// applied to `config`; false with the reason when the kind has no such
// option or does not take the value.
bool configureController(
    ControllerConfig& config, const std::string& option, const std::string& value, std::string* error);

} // namespace bench
