#pragma once
// One connection to a tool server that speaks the Model Context Protocol, the tools it lists,
// and the adapter that offers one of those tools to the model as a Tool. A client is a shared
// object that may be called from any thread of the run; an McpTool never changes once made.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/tool.h"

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

// One tool of a server as the model sees it, under the name "{server}__{tool}". Every tool of a
// server holds the same client; the server stays connected while any of them is held.
class McpTool : public Tool {
public:
    // The server id, "__", the tool's name; both unchanged, whatever they hold.
    static std::string qualified(std::string_view server, std::string_view tool);

    // A tool named qualified(client->server_id(), definition.name), whose schema is
    // {"description", "input_schema", "name"} from the definition.
    McpTool(std::shared_ptr<McpClient> client, const McpToolDef& definition);

    std::string_view name() const override { return qualified_; }
    nlohmann::json schema() const override { return schema_; }
    // The server's text as one text block; a failure of the client becomes
    // AgentError::ToolError "{qualified}: {the client's error}".
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override;

    // The tool's name on its server (what a call sends).
    const std::string& tool() const { return tool_; }

private:
    std::shared_ptr<McpClient> client_;
    std::string qualified_;
    std::string tool_;
    nlohmann::json schema_;
};

namespace mcp {

// The name the model sees for a server's tool (McpTool::qualified).
std::string tool_name(std::string_view server_id, std::string_view tool);

// Whether the model APIs accept `name` as a tool name: 1 to 64 ASCII letters, digits, '_' or '-'.
bool is_acceptable_tool_name(std::string_view name);

// Asks the client for its tools and adds one McpTool per listed tool to `registry`, in the listed
// order. A tool whose qualified name the model APIs refuse, or that some tool already in the
// registry (or listed earlier) carries, is skipped with a "halcyrine: " line on standard error
// naming it and why: offered, it would make every model request of the run fail or be shadowed.
// Returns how many tools were added, or the listing's error (nothing added). Once `cancel` is set
// no further tool is added and it fails with AgentError::Cancelled (those added stay).
Result<std::size_t> register_mcp_server(ToolRegistry& registry, const std::shared_ptr<McpClient>& client,
                                        const CancelToken& cancel = CancelToken::never());

}  // namespace mcp

}  // namespace agent_core
