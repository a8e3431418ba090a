#pragma once

#include "FanController.h"

namespace bench {

// The MCP fan controller: a software identification of exactly one field,
// characters 1 to 5 the part number, character 6 the revision (a BTMS at the
// same address sends two fields).
class McpController : public FanController {
public:
    static constexpr const char* kKind = "mcp";
    static constexpr uint8_t kDefaultAddress = 0x98;

    static ControllerConfig defaultConfig();
    static FanController::Profile profile();
    explicit McpController(ControllerConfig config = defaultConfig());
    ~McpController() override;
};

} // namespace bench
