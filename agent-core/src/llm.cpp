/*
 * Builds messages and their content blocks and converts them to and from JSON. Writing goes from a
 * message down through its blocks and recurses where a tool result holds blocks of its own.
 * Reading finds a block's tag first, then reads the fields that tag calls for, and comes back to
 * the block reader for nested content. The block and image source readers fill a local value and
 * move it to the output only on success, so a failed read leaves the caller's value as it was.
 */
#include "agent-core/src/llm.h"

#include <array>
#include <utility>

namespace agent_core {

namespace json = platform::json;

// ContentBlock is an aggregate: the inner braces make the alternative and the outer ones store it
// in `value`, so these factories need no constructors.
ContentBlock ContentBlock::text(std::string text) {
    return ContentBlock{Text{std::move(text)}};
}

ContentBlock ContentBlock::image(const Screenshot& screenshot) {
    return ContentBlock{Image{ImageSource{screenshot.media_type, screenshot.data}}};
}

ContentBlock ContentBlock::tool_result(std::string_view tool_use_id, std::vector<ContentBlock> content,
                                       bool is_error) {
    return ContentBlock{ToolResult{std::string(tool_use_id), std::move(content), is_error}};
}

ContentBlock ContentBlock::tool_use(std::string id, std::string name, nlohmann::json input) {
    return ContentBlock{ToolUse{std::move(id), std::move(name), std::move(input)}};
}

// The two Message factories fix the role strings. The struct itself takes any text as a role, and
// message_to_json writes it unchanged.
Message Message::user(std::vector<ContentBlock> content) {
    return Message{"user", std::move(content)};
}

Message Message::assistant(std::vector<ContentBlock> content) {
    return Message{"assistant", std::move(content)};
}

namespace llm {

namespace {

enum class Tag { Text, Image, ToolUse, ToolResult, Unknown };

// The match is exact, case included. Any other name gives Unknown rather than an error, so one
// block of an unfamiliar type does not make the whole content unreadable.
Tag tag_of(std::string_view name) {
    if (name == "text") return Tag::Text;
    if (name == "image") return Tag::Image;
    if (name == "tool_use") return Tag::ToolUse;
    if (name == "tool_result") return Tag::ToolResult;
    return Tag::Unknown;
}

// The tag's value: a string, else "invalid type: ..., expected variant identifier".
json::Status read_tag(const json::Cursor& c, Tag& out) {
    if (c.kind() != json::Kind::String) return c.invalidType("variant identifier");
    out = tag_of(c.value().string);
    return {};
}

// The fields of the variant `tag` from `fields` (an object, or an array of the fields alone).
json::Status read_variant(Tag tag, const json::Cursor& fields, ContentBlock& out) {
    // Each field-bearing case reads into a local of its own type and sets `out` only when the
    // whole record was read. `fields` may be an object or an array, and the order of the declared
    // fields is their order in the array form, so reordering them changes what is accepted.
    switch (tag) {
        case Tag::Text: {
            ContentBlock::Text text;
            json::Status s =
                json::Record("struct variant ContentBlock::Text").required("text", text.text).read(fields);
            if (s) out.value = std::move(text);
            return s;
        }
        case Tag::Image: {
            ContentBlock::Image image;
            json::Status s =
                json::Record("struct variant ContentBlock::Image")
                    .required("source",
                              [&](const json::Cursor& c) { return read_image_source(c, image.source); })
                    .read(fields);
            if (s) out.value = std::move(image);
            return s;
        }
        case Tag::ToolUse: {
            ContentBlock::ToolUse use;
            json::Status s = json::Record("struct variant ContentBlock::ToolUse")
                                 .required("id", use.id)
                                 .required("name", use.name)
                                 .required("input",
                                           [&](const json::Cursor& c) {
                                               // The arguments can be any JSON value, so they are
                                               // converted whole and not checked against a shape
                                               // here.
                                               use.input = json::toValue(c.value());
                                               return json::Status();
                                           })
                                 .read(fields);
            if (s) out.value = std::move(use);
            return s;
        }
        // The content goes through read_content, which comes back to this function for each block
        // in it. A tool result may therefore hold any kind of block, even another tool result, and
        // each level of nesting adds a level of calls.
        case Tag::ToolResult: {
            ContentBlock::ToolResult result;
            json::Status s =
                json::Record("struct variant ContentBlock::ToolResult")
                    .required("tool_use_id", result.tool_use_id)
                    .required("content",
                              [&](const json::Cursor& c) { return read_content(c, result.content); })
                    .defaulted("is_error", result.is_error)
                    .read(fields);
            if (s) out.value = std::move(result);
            return s;
        }
        case Tag::Unknown: {
            // Everything but the kind is dropped; only the array form counts its elements.
            if (fields.kind() == json::Kind::Array) {
                json::Status s = json::Record("unit variant ContentBlock::Unknown").read(fields);
                if (!s) return s;
            }
            out.value = ContentBlock::Unknown{};
            return {};
        }
    }
    return {};
}

// Finds the member `name` of an object: none, or the one member; a second one is refused.
json::Status find_member(const json::Cursor& object, std::string_view name, const json::Member*& found) {
    // The search goes on after the first match, because only the rest of the members can show a
    // duplicate. An absent member is a success with a null `found`, so callers must check the
    // status and then the pointer. It points at the member itself, not a copy, and must not be
    // used once the parsed value is gone.
    found = nullptr;
    for (const json::Member& member : object.members()) {
        if (member.name != name) continue;
        if (found != nullptr) return object.atMemberName(member, "duplicate field `" + member.name + "`");
        found = &member;
    }
    return {};
}

}  // namespace

nlohmann::json image_source_to_json(const ImageSource& source) {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = "base64";
    out["media_type"] = source.media_type;
    out["data"] = source.data;
    return out;
}

nlohmann::json content_block_to_json(const ContentBlock& block) {
    nlohmann::json out = nlohmann::json::object();
    // The branches are `if constexpr` because each uses fields that only its own type has; with a
    // plain `if` the lambda would not compile for the other types. The last branch takes Unknown
    // by elimination, so an alternative added to the variant would be written as "unknown" until
    // it gets a branch here.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ContentBlock::Text>) {
                out["type"] = "text";
                out["text"] = v.text;
            } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
                out["type"] = "image";
                out["source"] = image_source_to_json(v.source);
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
                out["type"] = "tool_use";
                out["id"] = v.id;
                out["name"] = v.name;
                out["input"] = v.input;
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
                out["type"] = "tool_result";
                out["tool_use_id"] = v.tool_use_id;
                out["content"] = content_to_json(v.content);
                // Left out when false, which the reader takes as the default, so the flag survives
                // being written and read back.
                if (v.is_error) out["is_error"] = true;
            } else {
                out["type"] = "unknown";
            }
        },
        block.value);
    return out;
}

nlohmann::json content_to_json(const std::vector<ContentBlock>& blocks) {
    // Made an array from the start, so that no blocks give [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const ContentBlock& block : blocks) out.push_back(content_block_to_json(block));
    return out;
}

nlohmann::json message_to_json(const Message& message) {
    nlohmann::json out = nlohmann::json::object();
    out["role"] = message.role;
    out["content"] = content_to_json(message.content);
    return out;
}

json::Status read_content_block(const json::Cursor& value, ContentBlock& out) {
    ContentBlock block;
    if (value.kind() == json::Kind::Array) {
        const auto& items = value.value().items;
        // Without this check items.front() would be undefined for an empty array.
        if (items.empty()) return value.custom("missing field `type`");
        Tag tag = Tag::Unknown;
        if (json::Status s = read_tag(value.at(items.front()), tag); !s) return s;
        // The fields are what follows the tag: ["text", "hi"] gives the tag Text and a `rest` of
        // ["hi"]. This array is built here, not parsed, so it borrows begin and end from the whole
        // one. It lives only in this branch, and `block` owns what is read from it.
        json::Value rest;
        rest.kind = json::Kind::Array;
        rest.begin = value.value().begin;
        rest.end = value.value().end;
        rest.items.assign(items.begin() + 1, items.end());
        if (json::Status s = read_variant(tag, value.asContent().at(rest), block); !s)
            return value.place(s.error());
        out = std::move(block);
        return {};
    }
    if (value.kind() != json::Kind::Object) return value.invalidType("internally tagged enum ContentBlock");
    const json::Member* type = nullptr;
    // The tag is looked up before any field is read, so "type" may stand anywhere in the object,
    // even after the fields it governs.
    if (json::Status s = find_member(value, "type", type); !s) return s;
    if (type == nullptr) return value.custom("missing field `type`");
    Tag tag = Tag::Unknown;
    if (json::Status s = read_tag(value.at(type->value), tag); !s) return s;
    // Here the whole object is passed on, "type" included, while the array form cuts the tag off
    // first.
    if (json::Status s = read_variant(tag, value.asContent(), block); !s) return value.place(s.error());
    out = std::move(block);
    return {};
}

json::Status read_content(const json::Cursor& value, std::vector<ContentBlock>& out) {
    return value.readArray(out, read_content_block);
}

json::Status read_image_source(const json::Cursor& value, ImageSource& out) {
    static constexpr std::array<std::string_view, 1> kKinds = {"base64"};
    // Unlike a content block, an image source has no array form: anything but an object is
    // refused.
    if (value.kind() != json::Kind::Object) return value.invalidType("internally tagged enum ImageSource");
    const json::Member* type = nullptr;
    if (json::Status s = find_member(value, "type", type); !s) return s;
    if (type == nullptr) return value.custom("missing field `type`");
    // Only the check matters. With a single name in kKinds a successful read can give no index but
    // 0, so `kind` is not used afterwards; a second kind would need a branch on it before the
    // fields are read.
    std::size_t kind = 0;
    if (json::Status s = value.at(type->value).readVariant(kKinds, "variant identifier", kind); !s) return s;
    ImageSource source;
    json::Status s = json::Record("struct variant ImageSource::Base64")
                         .required("media_type", source.media_type)
                         .required("data", source.data)
                         .read(value.asContent());
    if (!s) return value.place(s.error());
    out = std::move(source);
    return {};
}

}  // namespace llm

}  // namespace agent_core
