// libFuzzer target for the MCP line reader, as a tool server's line reaches it while request 1
// waits: every line is skipped, answers, or fails the request with a ToolError (never an
// exception or a crash, whatever its nesting); an answer's result is copied and written as a
// call's text is.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent-mcp-stdio/src/stdio_client.h"
#include "platform/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        const auto answer = agent_mcp_stdio::McpStdioClient::answer_in(line, 1);
        if (!answer) return 0;
        if (!answer->ok()) {
            if (answer->error().kind() != agent_core::AgentError::ToolError) std::abort();
            return 0;
        }
        const nlohmann::json copy = **answer;
        (void)platform::json::write(copy);
        // A result may be handed to the next call as its arguments.
        (void)platform::json::write(nlohmann::json{{"params", {{"arguments", copy}}}});
    } catch (...) {
        std::abort();
    }
    return 0;
}
