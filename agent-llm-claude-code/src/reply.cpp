/*
 * Unpacks the program's output in two layers: the output is one JSON object, and the text in its
 * "result" member is searched for a second JSON value, the model's actual answer. read_output
 * drives this, calling extract_json for the inner value and to_response to turn it into content
 * blocks. history_lines works the other way and flattens messages into text for the next prompt.
 * The functions share no mutable state.
 */
#include "agent-llm-claude-code/src/client.h"

#include "platform/bounded_json.h"
#include "platform/json_reader.h"
#include "platform/unicode.h"

// Reading what the program answers and writing the conversation it is shown: no process here.

namespace agent_llm_claude_code {

namespace {

using agent_core::AgentError;
using agent_core::ContentBlock;
using agent_core::LlmResponse;
using json = nlohmann::json;

// Keeps the error sentence short when the model answers with long prose.
constexpr std::size_t kQuotedReplyBytes = 160;
constexpr std::string_view kElided = "[screenshot elided]";

AgentError llm_error(std::string text) {
    return AgentError(AgentError::LlmError, std::move(text));
}

std::string compact(const json& value) {
    // With the default handler, dump throws on invalid UTF-8; here such bytes are replaced. The -1
    // keeps the text on one line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

agent_core::Result<LlmResponse> read_output(std::string_view bytes) {
    const std::string decoded = platform::fromUtf8Lossy(bytes);
    json output;
    if (const platform::json::Status read =
            platform::parseOutsideJson(platform::trimWhiteSpace(decoded), output);
        !read)
        return llm_error("claude returned unparseable output: " + read.text());
    // Checked before the type of "result", so a reported error is told as such even when "result"
    // is missing or no string. Only a boolean true counts. The result is quoted as JSON, so a
    // string keeps its quotes: claude reported an error: "limit".
    if (output.is_object()) {
        const auto flag = output.find("is_error");
        if (flag != output.end() && flag->is_boolean() && flag->get<bool>()) {
            const auto result = output.find("result");
            return llm_error("claude reported an error: " + (result == output.end() ? "" : compact(*result)));
        }
    }
    // The object test comes first in the condition below, so `result` is not dereferenced for an
    // array or a number.
    const auto result = output.is_object() ? output.find("result") : output.end();
    if (!output.is_object() || result == output.end() || !result->is_string())
        return llm_error("claude returned no result field");
    const std::string& text = result->get_ref<const std::string&>();
    std::string too_deep;
    auto value = extract_json(text, &too_deep);
    if (!value)
        return llm_error("could not find JSON in the reply" +
                         (too_deep.empty() ? "" : " (" + too_deep + ")") + ": " +
                         std::string(platform::utf8PrefixWithinBytes(text, kQuotedReplyBytes)));
    return to_response(std::move(*value));
}

std::optional<json> extract_json(std::string_view text, std::string* too_deep) {
    // Each attempt overwrites `too_deep`, so it speaks of the last text read: a plain syntax error
    // in the second attempt clears the reason left by the first.
    const auto read = [too_deep](std::string_view candidate) -> std::optional<json> {
        json value;
        const platform::json::Status status = platform::parseOutsideJson(candidate, value);
        if (status) return value;
        if (too_deep) *too_deep = platform::beyondOutsideLimits(status) ? status.text() : std::string();
        return std::nullopt;
    };
    if (auto whole = read(platform::trimWhiteSpace(text))) return whole;
    const std::size_t open = text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    // Finds the brace that closes the first one. In `Sure: {"text":"a}b"} ok` the brace inside the
    // string is passed over and the candidate is `{"text":"a}b"}`.
    bool inString = false, escape = false;
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Toggled rather than set, so that a pair of backslashes cancels out: the quote in
            // `\"` stays inside the string, the one after `\\` closes it.
            if (c == '\\') {
                escape = !escape;
                continue;
            }
            if (c == '"' && !escape) inString = false;
            escape = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            // The scan starts on a "{", so `depth` is at least 1 whenever a "}" is met and cannot
            // wrap below zero.
            ++depth;
        } else if (c == '}' && --depth == 0) {
            // Only this first balanced object is tried; when it does not read, later ones are not
            // looked at.
            return read(text.substr(open, i - open + 1));
        }
    }
    return std::nullopt;
}

// "done" wins when both members are strings. A member of another type does not count, so
// {"done":true} becomes a tool use. The two texts are copied out because the pointers lead into
// `value`, which is moved only in the last branch.
LlmResponse to_response(json value) {
    LlmResponse response;
    const auto stringMember = [&](const char* name) -> const std::string* {
        if (!value.is_object()) return nullptr;
        const auto it = value.find(name);
        return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (const std::string* done = stringMember("done")) {
        response.content.push_back(ContentBlock::text(*done));
        response.stop_reason = "end_turn";
    } else if (const std::string* error = stringMember("error")) {
        response.content.push_back(ContentBlock::text("Cannot proceed: " + *error));
        response.stop_reason = "end_turn";
    } else {
        response.content.push_back(ContentBlock::tool_use("cc_1", "computer", std::move(value)));
        response.stop_reason = "tool_use";
    }
    return response;
}

// Keeps the order of the conversation; images and empty texts give no line. A text with line
// breaks stays one entry, so a limit on entries is not a limit on printed lines.
std::vector<std::string> history_lines(const std::vector<agent_core::Message>& messages) {
    std::vector<std::string> lines;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* text = block.get_if<ContentBlock::Text>()) {
                if (!text->text.empty()) lines.push_back(message.role + ": " + text->text);
            } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
                lines.push_back("assistant did: " + compact(use->input));
            } else if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
                for (const auto& inner : result->content) {
                    const auto* text = inner.get_if<ContentBlock::Text>();
                    if (text && !text->text.empty() && text->text != kElided)
                        lines.push_back("result: " + text->text);
                }
            }
        }
    }
    return lines;
}

}  // namespace agent_llm_claude_code
