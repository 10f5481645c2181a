#pragma once
// Reading and writing the agent's JSON files as free values (keys in file order), for the views
// that pass every key they do not name through unchanged. Any thread.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace agent_host {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused on reading, so that writing a value back (which recurses) can never
// exhaust the stack. The agent's files are a few levels deep.
inline constexpr int kJsonNestingLimit = 128;

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON, holds more
// than the value, or nests deeper than kJsonNestingLimit.
Json parseJson(std::string_view text);

// `value` as compact JSON (indent < 0) or indented by `indent` spaces; none when it holds text
// that is not UTF-8.
std::optional<std::string> writeJson(const Json& value, int indent = -1);

// The value of an integer member as a sortable key: 0 when missing or not an integer (a
// fraction or an integer written with an exponent is not one).
struct IntegerKey {
    bool negative = false;
    std::uint64_t magnitude = 0;  // the value, or its distance below zero when negative

    static IntegerKey of(const Json& object, std::string_view name);
    friend bool operator<(const IntegerKey& a, const IntegerKey& b) {
        if (a.negative != b.negative) return a.negative;
        return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
    }
};

}  // namespace agent_host
