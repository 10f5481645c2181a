/*
 * Wraps the JSON library so that refused input or text comes back as a value to test instead of an
 * exception, and turns integers into sortable keys.
 */
#include "app/agent/json_text.h"

#include "platform/bounded_json.h"

namespace agent_host {

Json parseJson(std::string_view text) {
    return platform::parseBoundedJson(text, kJsonNestingLimit);
}

std::optional<std::string> writeJson(const Json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

IntegerKey IntegerKey::of(const Json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member == object.end()) return {};
    // Unsigned goes first because the library also counts it as an integer, and values above the
    // signed maximum would not fit below.
    if (member->is_number_unsigned()) return {false, member->get<std::uint64_t>()};
    if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        if (value >= 0) return {false, static_cast<std::uint64_t>(value)};
        // Adding one before negating keeps the lowest 64-bit value from overflowing; -5 becomes 4,
        // then 5.
        return {true, static_cast<std::uint64_t>(-(value + 1)) + 1};
    }
    return {};
}

}  // namespace agent_host
