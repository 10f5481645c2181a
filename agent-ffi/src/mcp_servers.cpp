/*
 * Starts the configured MCP servers for a run and adds their tools to its registry. The
 * configuration is looked up beside the store folder, and servers whose tools the run's bounds
 * rule out are never spawned. A server that fails is logged and skipped, so the others still
 * register; cancellation ends the loop.
 */
#include "agent-ffi/src/mcp_servers.h"

#include <memory>
#include <string>

#include "agent-core/src/mcp.h"
#include "agent-mcp-stdio/src/discover.h"
#include "platform/log.h"

namespace agent_ffi {

std::optional<std::filesystem::path> mcp_config_beside(const std::filesystem::path& store_dir) {
    std::filesystem::path folder = store_dir;
    // "/data/tasks/" names the same folder as "/data/tasks".
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (!folder.has_relative_path()) return std::nullopt;  // empty, or a root
    // "/data/tasks" gives "/data/mcp.json", and a bare "tasks" gives "mcp.json" in the working
    // directory.
    return folder.parent_path() / "mcp.json";
}

bool bounds_could_use_server(const agent_core::Bounds& bounds, std::string_view server_id) {
    // No list means no restriction by name, while an empty list rules out every server.
    if (!bounds.allowed_tools) return true;
    // The separator keeps ids apart that begin alike: "git" gives "git__", which matches
    // "git__log" but not "github__search".
    const std::string prefix = std::string(server_id) + "__";
    for (const std::string& name : *bounds.allowed_tools) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

void register_configured_mcp_servers(agent_core::ToolRegistry& registry,
                                     const std::filesystem::path& store_dir, const agent_core::Bounds& bounds,
                                     const agent_core::CancelToken& cancel,
                                     const agent_mcp_stdio::ClientLimits& limits) {
    using agent_mcp_stdio::McpStdioClient;
    for (const agent_mcp_stdio::discover::ServerSpec& spec :
         agent_mcp_stdio::discover::discover_servers(mcp_config_beside(store_dir))) {
        if (cancel.cancelled()) return;
        if (!bounds_could_use_server(bounds, spec.id)) continue;

        auto started = McpStdioClient::spawn(spec, cancel, limits);
        if (!started) {
            platform::writeDiagnostic("mcp '" + spec.id +
                                      "' failed to start: " + started.error().to_string());
            continue;
        }
        std::shared_ptr<agent_core::McpClient> client = std::move(started).value();
        const auto added = agent_core::mcp::register_mcp_server(registry, client, cancel);
        // Tested before the result, so that a listing cut off by cancellation is not logged as a
        // server's failure.
        if (cancel.cancelled()) return;
        if (!added) {
            platform::writeDiagnostic("mcp '" + spec.id + "' listed no tools: " + added.error().to_string());
            continue;
        }
        platform::writeDiagnostic("mcp '" + spec.id + "' (" + spec.imported_from + ") registered " +
                                  std::to_string(*added) + " tool(s)");
    }
}

}  // namespace agent_ffi
