#pragma once
// Starting the scripted MCP test server (scripted_mcp_server.py beside this header) with a
// script written into a test's temporary folder.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-mcp-stdio/src/discover.h"
#include "tests/support/temp_dir.h"

namespace test_support {

inline std::string scriptedServerPath() {
    return std::string(VELMORA_SOURCE_DIR) + "/tests/agent-mcp-stdio/scripted_mcp_server.py";
}

// A server entry that runs the scripted server with `script` (saved as "<id>.script.json" in
// `dir`); an empty script gives the well-behaved echo server.
inline agent_mcp_stdio::discover::ServerSpec scriptedServer(
    const std::filesystem::path& dir, const std::string& id,
    const nlohmann::json& script = nlohmann::json::object()) {
    const std::filesystem::path file = dir / (id + ".script.json");
    writeFile(file, script.dump());
    return agent_mcp_stdio::discover::ServerSpec{
        id, "python3", {scriptedServerPath(), file.string()}, "Halcyrine"};
}
inline agent_mcp_stdio::discover::ServerSpec scriptedServer(
    const TempDir& dir, const std::string& id, const nlohmann::json& script = nlohmann::json::object()) {
    return scriptedServer(dir.path(), id, script);
}

}  // namespace test_support
