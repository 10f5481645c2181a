/*
 * Translates between the agent's messages and the JSON of the OpenAI chat completions format, in
 * both directions and without any network access. Outgoing, request_text has request_body build
 * the document and then writes it out with its own serialiser. Incoming, read_answer parses the
 * body, judges the HTTP status and leaves a successful document to read_reply. Tool call ids tie
 * the two directions together: the id given to a call in a reply is the one its result must carry
 * in a later request. The only shared state is a constant schema built on first use.
 */
#include "agent-llm-openai/src/chat.h"

#include <cstdint>
#include <unordered_set>

#include "agent-core/src/usage.h"
#include "platform/bounded_json.h"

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

// Appends to `parts`, which must be an array, one entry for a text or an image; other kinds of
// block add nothing. An image of type "image/png" with the data "AAAA" becomes the URL
// "data:image/png;base64,AAAA".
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

// Wraps a flat definition (name, description, input_schema) in the nested "function" form. Members
// that are missing or of the wrong type do not fail the request: the name falls back to "tool" and
// the description to an empty text.
json toolDefinition(const json& definition) {
    const bool object = definition.is_object();
    // The pointer leads into `definition`; null stands for a missing member and for a definition
    // that is no object.
    const auto member = [&](const char* name) -> const json* {
        if (!object) return nullptr;
        const auto it = definition.find(name);
        return it == definition.end() ? nullptr : &*it;
    };
    const json* name = member("name");
    const json* description = member("description");
    const json* schema = member("input_schema");
    // A schema is passed on whatever its type; only a missing one is replaced by the parameters of
    // the computer tool.
    return {{"type", "function"},
            {"function",
             {{"name", name && name->is_string() ? *name : json("tool")},
              {"description", description && description->is_string() ? *description : json("")},
              {"parameters", schema ? *schema : computer_parameters()}}}};
}

// The id of every tool call that names its own, so that invented ones stay clear of them.
std::unordered_set<std::string> namedCallIds(const json& calls) {
    std::unordered_set<std::string> ids;
    for (const json& call : calls) {
        // An entry that is no object has no id to collect; read_reply later invents one for it.
        if (!call.is_object()) continue;
        const auto id = call.find("id");
        if (id != call.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
    return ids;
}

// Appends `text` as a JSON string: copied whole when nothing in it needs escaping.
void writeString(std::string& out, const std::string& text) {
    // Plain means ASCII from 0x20 up, without the quote and the backslash. A base64 data URL meets
    // this and is appended in one piece, while `a"b` takes the slower way and comes out as
    // `"a\"b"`. Bytes from 0x80 up also go that way, because dump checks the UTF-8 and replaces
    // what is invalid.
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

// Writes compact JSON straight into `out`, so nested values need no temporary strings of their
// own. It calls itself once per level of nesting, so the stack use grows with the depth of the
// value.
void writeValue(std::string& out, const json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            // The comma goes before every member but the first, so an empty object comes out as {}
            // and none trails at the end.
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
        // Numbers, booleans and null: short, and with nothing to escape.
        out += compact(value);
    }
}

}  // namespace

std::string decoding_failure(std::string_view detail) {
    return "error decoding response body: " + std::string(detail);
}

std::string request_text(const std::string& model, const LlmRequest& request) {
    std::string out;
    writeValue(out, request_body(model, request));
    return out;
}

// The parts of a tool result are laid out in place, without the id of their call. request_body
// therefore comes here only for messages that hold no tool result. Tool uses are dropped by
// addPart.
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
    // Built once, on the first call; C++ makes this initialisation safe between threads. The
    // reference stays valid until the program ends.
    static const json schema = [] {
        // The shape of a point, shared by both coordinate members. Only "action" is required
        // below, since which other members are needed depends on the action. json::array makes
        // sure that the one-element list stays an array.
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

// The system text goes first, then the conversation in its order. One message of the agent may
// become several here, because each tool result needs a message of its own.
json request_body(const std::string& model, const LlmRequest& request) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", request.system}});
    for (const auto& entry : request.messages) {
        // The calls go into "tool_calls" and the content is null; only the tool uses of such a
        // message are carried over. The role is tested too, as this form belongs to the assistant.
        if (entry.role == "assistant" && hasToolUse(entry)) {
            json calls = json::array();
            for (const auto& block : entry.content) {
                const auto* use = block.get_if<ContentBlock::ToolUse>();
                if (!use) continue;
                // The format wants the arguments as a string holding JSON, not as an object:
                // {"action":"key"} is sent as "{\"action\":\"key\"}". read_reply undoes this for
                // incoming calls.
                calls.push_back({{"id", use->id},
                                 {"type", "function"},
                                 {"function", {{"name", use->name}, {"arguments", compact(use->input)}}}});
            }
            messages.push_back(
                {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
        } else if (hasToolResult(entry)) {
            // Images are collected over all results of the message and sent after the last "tool"
            // message, since the answers to the calls must follow the assistant's message without
            // another role in between. Two results with one image each give tool, tool, user, the
            // last with both images.
            json images = json::array();
            for (const auto& block : entry.content) {
                const auto* result = block.get_if<ContentBlock::ToolResult>();
                if (!result) continue;
                json texts = json::array();
                for (const auto& inner : result->content) {
                    if (inner.is<ContentBlock::Text>()) addPart(texts, inner);
                    if (inner.is<ContentBlock::Image>()) addPart(images, inner);
                }
                // A result without texts still gets its message, with an empty content array, so
                // that its call does not stay unanswered.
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

// Gives none only when the reply holds no first choice to read. Anything malformed further in is
// tolerated and leaves the matching part of the response empty. Choices after the first are
// ignored.
std::optional<LlmResponse> read_reply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& choice = choices->front();
    // Stands in for a missing message or function, so that the lookups below need no null checks.
    // It has to live as long as the pointers that may lead to it.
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
        // Content that is null or empty, as is usual beside tool calls, adds no text block.
        if (content != message->end() && content->is_string() &&
            !content->get_ref<const std::string&>().empty())
            response.content.push_back(ContentBlock::text(content->get<std::string>()));
        const auto calls = message->find("tool_calls");
        if (calls != message->end() && calls->is_array()) {
            // The calls themselves decide the stop reason; the reply's own "finish_reason" is not
            // consulted. An empty list counts as no tool use.
            toolUse = !calls->empty();
            // Gathered over the whole list before the loop, because a call further down may name
            // an id that would otherwise be invented for an earlier one.
            const std::unordered_set<std::string> named = namedCallIds(*calls);
            std::size_t invented = 0;
            // "call_N" for a call without an id, skipping every N whose id a call of the reply
            // names: two results must never answer one id.
            const auto invent = [&] {
                // With the ids (none), "call_0", (none), the first call skips 0 and gets "call_1",
                // and the third gets "call_2". The counter moves on after each try, so no invented
                // id comes twice, and the loop ends because the named ids are finite.
                for (;;) {
                    std::string id = "call_" + std::to_string(invented++);
                    if (!named.contains(id)) return id;
                }
            };
            for (const json& call : *calls) {
                const json* function = &empty;
                std::string id;
                const auto idMember = call.find("id");  // end() when the call is no object
                if (idMember != call.end() && idMember->is_string())
                    id = idMember->get<std::string>();
                else
                    id = invent();
                // A call that is no object, or has no function, still yields a block, with an
                // empty name and an empty input, so the response has one tool use for each entry
                // of the list.
                if (call.is_object()) {
                    const auto it = call.find("function");
                    if (it != call.end() && it->is_object()) function = &*it;
                }
                std::string name;
                json input = json::object();
                if (const auto it = function->find("name"); it != function->end() && it->is_string())
                    name = it->get<std::string>();
                if (const auto it = function->find("arguments"); it != function->end() && it->is_string()) {
                    // Arguments that do not read, those too deep or too large included, leave the
                    // empty input: the tool then names what is missing to the model.
                    json parsed;
                    // Read into a value of its own, so that a failed parse cannot leave half a
                    // document in `input`.
                    if (platform::parseOutsideJson(it->get_ref<const std::string&>(), parsed))
                        input = std::move(parsed);
                }
                response.content.push_back(
                    ContentBlock::tool_use(std::move(id), std::move(name), std::move(input)));
            }
        }
    }
    response.stop_reason = toolUse ? "tool_use" : "end_turn";
    const auto usage = reply.find("usage");
    // Without a "usage" member the counts keep their defaults.
    if (usage != reply.end()) {
        response.usage.input_tokens = agent_core::llm::token_count(*usage, "prompt_tokens");
        response.usage.output_tokens = agent_core::llm::token_count(*usage, "completion_tokens");
    }
    return response;
}

// The body is parsed before the status is judged, so a body that is not JSON is reported as a
// decoding failure whatever the status. After that, a status outside 200 to 299 is an error even
// if the document holds choices.
agent_core::Result<LlmResponse> read_answer(int status, std::string_view body) {
    using agent_core::AgentError;
    json document;
    if (const platform::json::Status read = platform::parseOutsideJson(body, document); !read)
        return AgentError(AgentError::LlmError, decoding_failure(read.text()));
    if (status < 200 || status > 299) {
        std::string detail;
        // The "error" member is quoted as JSON whatever its type: status 400 with {"error":"bad"}
        // gives `400 Bad Request: "bad"`. Without that member the detail stays empty.
        if (document.is_object())
            if (const auto it = document.find("error"); it != document.end()) detail = compact(*it);
        return AgentError(AgentError::LlmError, status_line(status) + ": " + detail);
    }
    auto response = read_reply(document);
    if (!response) return AgentError(AgentError::LlmError, "local model returned no choices");
    return std::move(*response);
}

// Gives the code with its reason: 404 becomes "404 Not Found", and a code not in the table, such
// as 299, becomes "299 <unknown status code>". The table is searched from the top, so its order
// does not affect the result as long as each code stands there once.
std::string status_line(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace agent_llm_openai
