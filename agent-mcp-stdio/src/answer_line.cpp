#include "agent-mcp-stdio/src/stdio_client.h"

#include "platform/bounded_json.h"
#include "platform/json_reader.h"
#include "platform/unicode.h"

namespace agent_mcp_stdio {

namespace {

using agent_core::AgentError;
using nlohmann::json;

// The answer to request `id`: an object whose "id" is that non-negative integer and that is not
// a request or notification of the server's own.
bool answers(const json& message, std::uint64_t id) {
    if (!message.is_object() || message.contains("method")) return false;
    const auto found = message.find("id");
    return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

}  // namespace

std::optional<agent_core::Result<json>> McpStdioClient::answer_in(std::string_view line, std::uint64_t id) {
    if (!platform::isValidUtf8(line))
        return AgentError(AgentError::ToolError, "stream did not contain valid UTF-8");
    // Banners, blank lines and log lines are not JSON and are skipped like other messages. A
    // line nested too deep or too large to be taken may be the answer itself: skipping it could
    // wait for good, so it fails the request.
    // A lone surrogate's escape is read as U+FFFD: the line may be the answer, and skipping it
    // would leave the request waiting for good.
    const std::optional<std::string> mended = platform::withLoneSurrogatesReplaced(line);
    if (mended) line = *mended;
    json message;
    const platform::json::Status parsed = platform::parseOutsideJson(platform::trimWhiteSpace(line), message);
    if (platform::beyondOutsideLimits(parsed))
        return AgentError(AgentError::ToolError,
                          "mcp server sent JSON past the reader's limits: " + parsed.text());
    if (!parsed || !answers(message, id)) return std::nullopt;
    if (const auto error = message.find("error"); error != message.end())
        return AgentError(AgentError::ToolError, "mcp error: " + platform::json::write(*error));
    const auto result = message.find("result");
    return result == message.end() ? json(nullptr) : std::move(*result);
}

}  // namespace agent_mcp_stdio
