#include "agent-llm-openai/src/chat.h"

#include <cstdint>

namespace agent_llm_openai {

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using json = nlohmann::json;

// Compact JSON text; text that is not UTF-8 gets U+FFFD rather than failing the request.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void addPart(json& parts, const ContentBlock& block) {
    if (const auto* text = block.get_if<ContentBlock::Text>()) {
        parts.push_back({{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
        // Built member by member: a braced list would copy the data URL once per level.
        json url = json::object();
        url["url"] = "data:" + image->source.media_type + ";base64," + image->source.data;
        json part = json::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        parts.push_back(std::move(part));
    }
}

bool hasToolUse(const agent_core::Message& message) {
    for (const auto& block : message.content)
        if (block.is<ContentBlock::ToolUse>()) return true;
    return false;
}

bool hasToolResult(const agent_core::Message& message) {
    for (const auto& block : message.content)
        if (block.is<ContentBlock::ToolResult>()) return true;
    return false;
}

// {"content": content, "role": role, ...}, moving `content` in.
json message(std::string role, json content) {
    json out = json::object();
    out["role"] = std::move(role);
    out["content"] = std::move(content);
    return out;
}

json toolDefinition(const json& definition) {
    const bool object = definition.is_object();
    const auto member = [&](const char* name) -> const json* {
        if (!object) return nullptr;
        const auto it = definition.find(name);
        return it == definition.end() ? nullptr : &*it;
    };
    const json* name = member("name");
    const json* description = member("description");
    const json* schema = member("input_schema");
    return {{"type", "function"},
            {"function",
             {{"name", name && name->is_string() ? *name : json("tool")},
              {"description", description && description->is_string() ? *description : json("")},
              {"parameters", schema ? *schema : computer_parameters()}}}};
}

// A token count: a non-negative integer, else 0.
std::uint64_t count(const json& usage, const char* name) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(name);
    if (it == usage.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Appends `text` as a JSON string: copied whole when nothing in it needs escaping.
void writeString(std::string& out, const std::string& text) {
    bool plain = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        plain &= byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    }
    if (!plain) {
        out += compact(json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void writeValue(std::string& out, const json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, name);
            out += ':';
            writeValue(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeValue(out, element);
        }
        out += ']';
    } else if (value.is_string()) {
        writeString(out, value.get_ref<const std::string&>());
    } else {
        out += compact(value);
    }
}

}  // namespace

std::string request_text(const std::string& model, const LlmRequest& request) {
    std::string out;
    writeValue(out, request_body(model, request));
    return out;
}

json to_openai_content(const std::vector<ContentBlock>& blocks) {
    json parts = json::array();
    for (const auto& block : blocks) {
        if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
            for (const auto& inner : result->content) addPart(parts, inner);
        } else {
            addPart(parts, block);
        }
    }
    return parts;
}

const json& computer_parameters() {
    static const json schema = [] {
        const json integers = {{"type", "array"}, {"items", {{"type", "integer"}}}};
        return json{{"type", "object"},
                    {"required", json::array({"action"})},
                    {"properties",
                     {{"action", {{"type", "string"}}},
                      {"coordinate", integers},
                      {"start_coordinate", integers},
                      {"text", {{"type", "string"}}},
                      {"scroll_direction", {{"type", "string"}}},
                      {"scroll_amount", {{"type", "integer"}}},
                      {"duration", {{"type", "number"}}}}}};
    }();
    return schema;
}

json request_body(const std::string& model, const LlmRequest& request) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", request.system}});
    for (const auto& entry : request.messages) {
        if (entry.role == "assistant" && hasToolUse(entry)) {
            json calls = json::array();
            for (const auto& block : entry.content) {
                const auto* use = block.get_if<ContentBlock::ToolUse>();
                if (!use) continue;
                calls.push_back({{"id", use->id},
                                 {"type", "function"},
                                 {"function", {{"name", use->name}, {"arguments", compact(use->input)}}}});
            }
            messages.push_back(
                {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
        } else if (hasToolResult(entry)) {
            json images = json::array();
            for (const auto& block : entry.content) {
                const auto* result = block.get_if<ContentBlock::ToolResult>();
                if (!result) continue;
                json texts = json::array();
                for (const auto& inner : result->content) {
                    if (inner.is<ContentBlock::Text>()) addPart(texts, inner);
                    if (inner.is<ContentBlock::Image>()) addPart(images, inner);
                }
                json tool = message("tool", std::move(texts));
                tool["tool_call_id"] = result->tool_use_id;
                messages.push_back(std::move(tool));
            }
            if (!images.empty()) messages.push_back(message("user", std::move(images)));
        } else {
            messages.push_back(message(entry.role, to_openai_content(entry.content)));
        }
    }
    json tools = json::array();
    for (const auto& definition : request.tools) tools.push_back(toolDefinition(definition));
    json document = json::object();
    document["model"] = model;
    document["max_tokens"] = request.max_tokens;
    document["messages"] = std::move(messages);
    document["tools"] = std::move(tools);
    return document;
}

std::optional<LlmResponse> read_reply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& choice = choices->front();
    const json empty = json::object();
    const json* message = &empty;
    if (choice.is_object()) {
        const auto it = choice.find("message");
        if (it != choice.end()) message = &*it;
    }
    LlmResponse response;
    bool toolUse = false;
    if (message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end() && content->is_string() &&
            !content->get_ref<const std::string&>().empty())
            response.content.push_back(ContentBlock::text(content->get<std::string>()));
        const auto calls = message->find("tool_calls");
        if (calls != message->end() && calls->is_array()) {
            toolUse = !calls->empty();
            std::size_t missing = 0;
            for (const json& call : *calls) {
                const json* function = &empty;
                std::string id;
                if (call.is_object()) {
                    const auto idMember = call.find("id");
                    if (idMember != call.end() && idMember->is_string())
                        id = idMember->get<std::string>();
                    else
                        id = "call_" + std::to_string(missing++);
                    const auto it = call.find("function");
                    if (it != call.end() && it->is_object()) function = &*it;
                } else {
                    id = "call_" + std::to_string(missing++);
                }
                std::string name;
                json input = json::object();
                if (const auto it = function->find("name"); it != function->end() && it->is_string())
                    name = it->get<std::string>();
                if (const auto it = function->find("arguments"); it != function->end() && it->is_string()) {
                    json parsed = json::parse(it->get_ref<const std::string&>(), nullptr, false);
                    if (!parsed.is_discarded()) input = std::move(parsed);
                }
                response.content.push_back(
                    ContentBlock::tool_use(std::move(id), std::move(name), std::move(input)));
            }
        }
    }
    response.stop_reason = toolUse ? "tool_use" : "end_turn";
    const auto usage = reply.find("usage");
    if (usage != reply.end()) {
        response.usage.input_tokens = count(*usage, "prompt_tokens");
        response.usage.output_tokens = count(*usage, "completion_tokens");
    }
    return response;
}

}  // namespace agent_llm_openai
