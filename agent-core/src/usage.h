#pragma once
// Token counts of one model call or of a whole run, with their two JSON layouts: declared
// order when written as a member of a record (the task file), sorted by name when turned into a
// JSON value (the run summary). A plain value.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace agent_core {

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;

    bool operator==(const Usage&) const = default;
};

namespace llm {

// Each count added separately, stopping at the largest 64-bit value instead of wrapping.
Usage saturating_add(const Usage& a, const Usage& b);

// The four members in declared order, for writing straight into a record's text.
nlohmann::ordered_json usage_to_member(const Usage& usage);
// The four members as a JSON value (kept sorted by name).
nlohmann::json usage_to_value(const Usage& usage);

// Member `name` of a provider's usage object as a token count, read saturating so that a limit
// is still reached with servers that send counts as floats or as huge integers: an integer as it
// is, a fraction rounded down, anything beyond 64 bits the largest count; a negative number, a
// value that is not a number, a missing member or a `usage` that is not an object, 0.
std::uint64_t token_count(const nlohmann::json& usage, std::string_view name);

// Reads a Usage (object or array form): every member optional and 0 when absent; a present
// one a non-negative integer that fits 64 bits; other members ignored; a member named twice
// refused (in text); an array of up to four counts in declared order. Works on text
// (platform::json::readText) and on parsed values (platform::json::readValue).
platform::json::Status read_usage(const platform::json::Cursor& value, Usage& out);

}  // namespace llm

}  // namespace agent_core
