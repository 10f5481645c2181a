/*
 * Builds the request body in one pass: messages and tools are converted first, cache marks are
 * placed on the JSON copies, and the assembled body is then counted as a whole. The marking
 * helpers skip anything of an unexpected shape, so the final count decides whether the body is
 * returned or refused.
 */
#include "agent-llm-anthropic/src/body.h"

#include <string>

namespace agent_llm_anthropic {

namespace {

using nlohmann::json;

std::size_t marked(const json& value) {
    return value.is_object() && value.contains("cache_control") ? 1 : 0;
}

std::size_t marked_elements(const json& holder, const char* key) {
    if (!holder.is_object()) return 0;
    const auto found = holder.find(key);
    if (found == holder.end() || !found->is_array()) return 0;
    std::size_t count = 0;
    for (const auto& element : *found) count += marked(element);
    return count;
}

void mark(json& element) {
    // Indexing by key throws on a JSON string or array and turns a null into an object, so only
    // objects are touched.
    if (element.is_object()) element["cache_control"] = ephemeral();
}

}  // namespace

json ephemeral() {
    return json{{"type", "ephemeral"}};
}

void mark_last_block(json* message) {
    if (message == nullptr || !message->is_object()) return;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array() || content->empty()) return;
    mark(content->back());
}

std::size_t count_cache_breakpoints(const json& body) {
    std::size_t count = marked_elements(body, "system") + marked_elements(body, "tools");
    if (!body.is_object()) return count;
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return count;
    for (const auto& message : *messages) {
        if (!message.is_object()) continue;
        const auto content = message.find("content");
        if (content == message.end() || !content->is_array()) continue;
        for (const auto& block : *content) count += marked(block) + marked_elements(block, "content");
    }
    return count;
}

agent_core::Result<json> build_body(const agent_core::LlmRequest& request) {
    json messages = json::array();
    for (const auto& message : request.messages)
        messages.push_back(agent_core::llm::message_to_json(message));
    json tools = json::array();
    for (const auto& tool : request.tools) tools.push_back(tool);

    json system;
    if (request.cache) {
        system =
            json::array({json{{"type", "text"}, {"text", request.system}, {"cache_control", ephemeral()}}});
        // Assigning replaces a mark the last tool already had, so that tool still counts once.
        if (!tools.empty()) mark(tools.back());
        if (!messages.empty()) {
            mark_last_block(&messages.front());
            // Walks back to the latest user message. With user, assistant, user, indexes 0 and 2
            // are marked; with a single message the walk ends at 0, which already has its mark.
            for (std::size_t i = messages.size(); i-- > 0;) {
                const auto role = messages[i].find("role");
                if (role != messages[i].end() && role->is_string() && *role == "user") {
                    if (i != 0) mark_last_block(&messages[i]);
                    break;
                }
            }
        }
    } else {
        system = request.system;
    }

    json body{{"model", request.model},
              {"max_tokens", request.max_tokens},
              {"system", std::move(system)},
              {"tools", std::move(tools)},
              {"messages", std::move(messages)}};
    // The code above adds at most 1 + 1 + 2 = 4 marks. A further mark on an earlier tool makes 5
    // and fails the request here, before anything is sent.
    const std::size_t marks = count_cache_breakpoints(body);
    if (marks > kMaxCacheBreakpoints)
        return agent_core::AgentError(agent_core::AgentError::LlmError,
                                      "internal error: the request carries " + std::to_string(marks) +
                                          " cache breakpoints; the API allows " +
                                          std::to_string(kMaxCacheBreakpoints));
    return body;
}

}  // namespace agent_llm_anthropic
