#include "agent-core/src/mcp.h"

namespace agent_core::mcp {

std::string tool_name(std::string_view server_id, std::string_view tool) {
    std::string name;
    name.reserve(server_id.size() + 2 + tool.size());
    name.append(server_id).append("__").append(tool);
    return name;
}

}  // namespace agent_core::mcp
