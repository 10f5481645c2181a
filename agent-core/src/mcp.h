#pragma once
// One connection to a tool server that speaks the Model Context Protocol, and the tools it
// lists. A client is a shared object that may be called from any thread of the run.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"

namespace agent_core {

// One tool as its server lists it.
struct McpToolDef {
    std::string name;             // the tool's name on its server, without the server's prefix
    std::string description;      // empty when the server gives none
    nlohmann::json input_schema;  // passed to the model unchanged

    bool operator==(const McpToolDef&) const = default;
};

class McpClient {
public:
    virtual ~McpClient() = default;

    // The server's id as configured; it prefixes the names of the server's tools.
    virtual std::string_view server_id() const = 0;
    // The server's tools in its own order.
    virtual Result<std::vector<McpToolDef>> list_tools() = 0;
    // Calls the tool `name` (its name on the server) with `arguments`; the server's answer as text.
    virtual Result<std::string> call_tool(std::string_view name, const nlohmann::json& arguments) = 0;
};

namespace mcp {

// The name the model sees for a server's tool: the server id, "__", the tool's own name.
std::string tool_name(std::string_view server_id, std::string_view tool);

}  // namespace mcp

}  // namespace agent_core
