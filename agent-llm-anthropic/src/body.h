#pragma once
// The JSON body of one Anthropic Messages request, with the service's prompt-cache marks
// ("cache_control": {"type": "ephemeral"}) on the system prompt, the last tool, the last block of
// the first message and the last block of the latest user message when the request asks for
// caching. Plain functions; any thread.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"

namespace agent_llm_anthropic {

// The most cache marks the API accepts in one request.
inline constexpr std::size_t kMaxCacheBreakpoints = 4;

// {"max_tokens", "messages", "model", "system", "tools"} (members sorted by name). Fails with an
// AgentError::LlmError when the finished body carries more than kMaxCacheBreakpoints marks,
// which only marks already inside the request's tool definitions or blocks can cause.
agent_core::Result<nlohmann::json> build_body(const agent_core::LlmRequest& request);

// A new {"type": "ephemeral"}.
nlohmann::json ephemeral();

// Marks the last content block of `message` (added or replaced); nothing when there is no
// message, no "content" array or an empty one.
void mark_last_block(nlohmann::json* message);

// The marks in a body: elements of "system" and "tools", message blocks, and the blocks nested in
// a block's own "content" array (tool results). Anything missing or of another type counts 0.
std::size_t count_cache_breakpoints(const nlohmann::json& body);

}  // namespace agent_llm_anthropic
