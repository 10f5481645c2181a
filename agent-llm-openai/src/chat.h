#pragma once
// The chat-completions documents: the request body built from the runtime's provider-neutral
// request (content blocks in the Anthropic style), and the reply read back into an answer. Pure
// functions; any thread. JSON objects are sorted maps, so members are written in ascending byte
// order of their names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"

namespace agent_llm_openai {

// Content parts of blocks, in order: a text part per text block, an "image_url" part with a data
// URL per image block, the text and image blocks directly inside a tool result, nothing for
// tool uses and unknown blocks. Always an array.
nlohmann::json to_openai_content(const std::vector<agent_core::ContentBlock>& blocks);

// The input schema sent for a tool definition that has none (the computer tool's input).
const nlohmann::json& computer_parameters();

// The request document {"max_tokens", "messages", "model", "tools"}: the system message first,
// then each message as one object, an assistant turn with tool uses as its "tool_calls", and
// tool results as "tool" messages holding their text, followed by one user message with their
// images (servers refuse images inside tool messages). The request's own model, beta value and
// caching flag are not used.
nlohmann::json request_body(const std::string& model, const agent_core::LlmRequest& request);

// request_body written as compact JSON, the same bytes as nlohmann's compact dump with invalid
// UTF-8 replaced by U+FFFD; strings that need no escaping (the screenshots' base64) are copied
// whole instead of byte by byte.
std::string request_text(const std::string& model, const agent_core::LlmRequest& request);

// The answer in a reply document: the first choice's text (when a non-empty string) before its
// tool calls; tool calls without a string id get "call_0", "call_1", ... in reply order, leaving
// out every id that a call of the reply names; arguments that do not read as JSON (nested too
// deep or too large included) give the empty object; stop reason "tool_use" with tool calls, else
// "end_turn"; token counts read saturating (agent_core::llm::token_count). None when "choices"
// is missing, not an array or empty.
std::optional<agent_core::LlmResponse> read_reply(const nlohmann::json& reply);

// The answer of a reply that arrived whole, with its HTTP status: a body that does not read as
// one JSON value (nested too deep or too large included) fails with decoding_failure and the reader's
// reason, whatever the status; a status outside 200 to 299 then fails with its status_line and
// the compact JSON of the "error" member (or nothing); a reply without choices with "local model
// returned no choices". Every failure is AgentError::LlmError.
agent_core::Result<agent_core::LlmResponse> read_answer(int status, std::string_view body);

// "error decoding response body: " and `detail`: a body that could not be read, in the same
// words whichever way it happened.
std::string decoding_failure(std::string_view detail);

// "404 Not Found", "599 <unknown status code>": a status with its standard reason phrase.
std::string status_line(int status);

}  // namespace agent_llm_openai
