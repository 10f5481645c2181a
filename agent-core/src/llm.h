#pragma once
// One conversation with a language model: messages and their content blocks with the JSON
// forms the Anthropic back end sends and reads, the request and answer of one model step, and
// the LlmClient contract every model back end implements. The records are plain values that
// own everything in them; copying one copies its nested blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/types.h"
#include "agent-core/src/usage.h"
#include "platform/json_reader.h"

namespace agent_core {

// Where an image block's bytes come from. There is one kind, base64 data ("base64").
struct ImageSource {
    std::string media_type;
    std::string data;  // base64, as the screenshot holds it

    bool operator==(const ImageSource&) const = default;
};

// One block of a message: text, an image, a tool use, a tool result, or a block of a type the
// system does not know (kept as nothing but its kind).
struct ContentBlock {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        ImageSource source;
        bool operator==(const Image&) const = default;
    };
    struct ToolUse {
        std::string id;        // the model's identifier of this call
        std::string name;      // the tool's name
        nlohmann::json input;  // the call's arguments, any JSON value
        bool operator==(const ToolUse&) const = default;
    };
    struct ToolResult {
        std::string tool_use_id;            // the id of the ToolUse it answers
        std::vector<ContentBlock> content;  // in practice text and image blocks
        bool is_error = false;
        bool operator==(const ToolResult&) const;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    // The variants in declared order.
    using Variant = std::variant<Text, Image, ToolUse, ToolResult, Unknown>;
    Variant value;

    // A text block (the text moved in or copied).
    static ContentBlock text(std::string text);
    // An image block with copies of the screenshot's media type and data.
    static ContentBlock image(const Screenshot& screenshot);
    // A tool-result block.
    static ContentBlock tool_result(std::string_view tool_use_id, std::vector<ContentBlock> content,
                                    bool is_error);
    static ContentBlock tool_use(std::string id, std::string name, nlohmann::json input);

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }

    bool operator==(const ContentBlock&) const = default;
};

inline bool ContentBlock::ToolResult::operator==(const ToolResult& other) const {
    return tool_use_id == other.tool_use_id && content == other.content && is_error == other.is_error;
}

// One turn of the conversation: "user" (prompt, screenshots, tool results) or "assistant".
struct Message {
    std::string role;
    std::vector<ContentBlock> content;

    static Message user(std::vector<ContentBlock> content);
    static Message assistant(std::vector<ContentBlock> content);

    bool operator==(const Message&) const = default;
};

// One model call. Each back end builds its own request body from it.
struct LlmRequest {
    std::string model;                  // a back end may send the model it was built with instead
    std::string system;                 // the system prompt
    std::vector<nlohmann::json> tools;  // tool definitions offered to the model
    std::vector<Message> messages;      // the conversation so far, oldest first
    std::optional<std::string> beta;    // the Anthropic beta-features header; none: no header
    std::uint32_t max_tokens = 0;       // most tokens the model may produce in this call
    bool cache = false;                 // mark prompt-cache breakpoints (Anthropic)

    bool operator==(const LlmRequest&) const = default;
};

// One model answer.
struct LlmResponse {
    std::vector<ContentBlock> content;  // text, tool uses, and Unknown for any other kind
    std::string stop_reason;            // exactly "tool_use" when the model asks for its tool uses
    Usage usage;                        // tokens of this call

    bool operator==(const LlmResponse&) const = default;
};

// A model back end. One client serves every step of a run, one step at a time, but the client
// must be safe to use from several threads at once.
class LlmClient {
public:
    virtual ~LlmClient() = default;

    // Sends one step and blocks until the answer, or until `cancel` is set, when the back end
    // drops the exchange and answers AgentError::Cancelled. The request is not changed. Every
    // other failure is an AgentError::LlmError with the back end's sentence for people.
    virtual Result<LlmResponse> complete(const LlmRequest& request, const CancelToken& cancel) = 0;

    // The same with nothing to cancel it.
    Result<LlmResponse> complete(const LlmRequest& request) {
        return complete(request, CancelToken::never());
    }
};

namespace llm {

// JSON values (members sorted by name when written): a message {"content", "role"}; a block
// {"type", ...its fields}, "is_error" only when true, an unknown block as {"type":"unknown"};
// an image source {"data", "media_type", "type":"base64"}.
nlohmann::json image_source_to_json(const ImageSource& source);
nlohmann::json content_block_to_json(const ContentBlock& block);
nlohmann::json content_to_json(const std::vector<ContentBlock>& blocks);
nlohmann::json message_to_json(const Message& message);

// Reads one block: an object whose "type" picks the variant ("text", "image", "tool_use",
// "tool_result"; any other string gives Unknown), or an array of the tag and the fields in
// declared order. Every field is required but "is_error" (absent: false). Errors name
// "internally tagged enum ContentBlock", "a sequence" and "a boolean".
platform::json::Status read_content_block(const platform::json::Cursor& value, ContentBlock& out);
// A list of blocks ("a sequence").
platform::json::Status read_content(const platform::json::Cursor& value, std::vector<ContentBlock>& out);
// An image source: "type" must be "base64" ("unknown variant `url`, expected `base64`").
platform::json::Status read_image_source(const platform::json::Cursor& value, ImageSource& out);

}  // namespace llm

}  // namespace agent_core
