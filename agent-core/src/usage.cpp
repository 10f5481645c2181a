#include "agent-core/src/usage.h"

#include <limits>

namespace agent_core::llm {

namespace {

std::uint64_t saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

Usage saturating_add(const Usage& a, const Usage& b) {
    return Usage{saturating(a.input_tokens, b.input_tokens), saturating(a.output_tokens, b.output_tokens),
                 saturating(a.cache_read_input_tokens, b.cache_read_input_tokens),
                 saturating(a.cache_creation_input_tokens, b.cache_creation_input_tokens)};
}

nlohmann::ordered_json usage_to_member(const Usage& usage) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["input_tokens"] = usage.input_tokens;
    out["output_tokens"] = usage.output_tokens;
    out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
    out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
    return out;
}

nlohmann::json usage_to_value(const Usage& usage) {
    nlohmann::json out = nlohmann::json::object();
    out["input_tokens"] = usage.input_tokens;
    out["output_tokens"] = usage.output_tokens;
    out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
    out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
    return out;
}

platform::json::Status read_usage(const platform::json::Cursor& value, Usage& out) {
    Usage usage;
    platform::json::Status status = platform::json::Record("struct Usage")
                                        .defaulted("input_tokens", usage.input_tokens)
                                        .defaulted("output_tokens", usage.output_tokens)
                                        .defaulted("cache_read_input_tokens", usage.cache_read_input_tokens)
                                        .defaulted("cache_creation_input_tokens", usage.cache_creation_input_tokens)
                                        .read(value);
    if (status) out = usage;
    return status;
}

}  // namespace agent_core::llm
