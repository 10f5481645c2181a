/*
 * Turns the tools a server lists into tools that can be offered to the model. Registration wraps
 * each listed definition, checks its qualified name and adds it to the registry; a later call goes
 * through that wrapper to the shared client. The qualified name faces the model and appears in
 * errors, while the plain name is what the server receives.
 */
#include "agent-core/src/mcp.h"

#include <utility>

#include "platform/log.h"
#include "platform/unicode.h"

namespace agent_core {

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;

// Plain ranges do not depend on the locale, as std::isalnum would, and no byte of a non-ASCII
// character falls in them.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string McpTool::qualified(std::string_view server, std::string_view tool) {
    std::string name;
    // The 2 is for the underscores: "fs" and "read" give "fs__read", 8 bytes.
    name.reserve(server.size() + 2 + tool.size());
    name.append(server).append("__").append(tool);
    return name;
}

// Members are initialised in the order the class declares them: client_ first, because qualified_
// asks it for the server id, and qualified_ before schema_, which copies it. The client must not
// be null.
McpTool::McpTool(std::shared_ptr<McpClient> client, const McpToolDef& definition)
    : client_(std::move(client)),
      qualified_(qualified(client_->server_id(), definition.name)),
      tool_(definition.name),
      schema_(nlohmann::json{{"description", definition.description},
                             {"input_schema", definition.input_schema},
                             {"name", qualified_}}) {}

Result<std::vector<ContentBlock>> McpTool::call(const nlohmann::json& input) {
    Result<std::string> answer = client_->call_tool(tool_, input);
    if (!answer) return AgentError(AgentError::ToolError, qualified_ + ": " + answer.error().to_string());
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock::text(std::move(answer).value()));
    return blocks;
}

namespace mcp {

std::string tool_name(std::string_view server_id, std::string_view tool) {
    return McpTool::qualified(server_id, tool);
}

bool is_acceptable_tool_name(std::string_view name) {
    // The limit covers the whole qualified name: a server id of 10 bytes leaves 52 for the tool.
    if (name.empty() || name.size() > kMaxToolNameBytes) return false;
    for (char c : name) {
        if (!is_name_byte(c)) return false;
    }
    return true;
}

Result<std::size_t> register_mcp_server(ToolRegistry& registry, const std::shared_ptr<McpClient>& client,
                                        const CancelToken& cancel) {
    Result<std::vector<McpToolDef>> definitions = client->list_tools();
    if (!definitions) return definitions.error();
    std::size_t added = 0;
    for (const McpToolDef& definition : *definitions) {
        // A server chooses how many tools it lists: a stop does not wait for them all.
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        auto tool = std::make_shared<McpTool>(client, definition);
        const std::string shown = platform::debugQuoted(tool->name());
        if (!is_acceptable_tool_name(tool->name())) {
            platform::writeDiagnostic("mcp tool " + shown +
                                      " skipped: a tool name must be 1 to 64 letters, digits, '_' or '-'");
            continue;
        }
        // Different pairs can join to one name: "a" with "b__c" and "a__b" with "c" both give
        // "a__b__c".
        if (registry.find(tool->name())) {
            platform::writeDiagnostic("mcp tool " + shown + " skipped: another tool already has that name");
            continue;
        }
        // `tool` is empty after the move, so nothing below may use it.
        registry.add(std::move(tool));
        ++added;
    }
    return added;
}

}  // namespace mcp

}  // namespace agent_core
