#pragma once
// The tool servers of one run: every server listed in "mcp.json" beside the run's task store that
// the run's bounds leave room for is started, greeted and asked for its tools, which join the
// run's registry. Runs on the thread that sets the run up, before its first model call.

#include <filesystem>
#include <optional>

#include "agent-core/src/bounds.h"
#include "agent-core/src/cancel.h"
#include "agent-core/src/tool.h"
#include "agent-mcp-stdio/src/stdio_client.h"

namespace agent_ffi {

// "mcp.json" in the folder that holds the task store folder `store_dir`; none for an empty path
// or a file-system root. A single relative name gives "mcp.json" in the working directory.
std::optional<std::filesystem::path> mcp_config_beside(const std::filesystem::path& store_dir);

// Whether `bounds` could let the run use any tool of the server `server_id`: there is no list
// of allowed tools, or the list names one of "<server_id>__...". A server that could offer
// nothing the run may call is not started.
bool bounds_could_use_server(const agent_core::Bounds& bounds, std::string_view server_id);

// Starts the configured servers one after the other, in the order of "mcp.json", and adds the
// tools of each to `registry` (after whatever it already holds, such as the notes tools).
// Writes one line per server to standard error:
//   "halcyrine: mcp '<id>' failed to start: <error>"
//   "halcyrine: mcp '<id>' (<label>) registered <n> tool(s)"
//   "halcyrine: mcp '<id>' listed no tools: <error>"
// A server that fails or lists nothing is dropped; the others go on. Once `cancel` is set no
// further server is started, a server being greeted gives up and one whose tools are being
// added stops adding them. Never fails.
void register_configured_mcp_servers(agent_core::ToolRegistry& registry,
                                     const std::filesystem::path& store_dir, const agent_core::Bounds& bounds,
                                     const agent_core::CancelToken& cancel = agent_core::CancelToken::never(),
                                     const agent_mcp_stdio::ClientLimits& limits = {});

}  // namespace agent_ffi
