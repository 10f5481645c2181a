/*
 * Sums token counts, writes them out as JSON and reads them back, with two readers of different
 * strictness. token_count bends whatever number a provider sent into range and has no way to
 * report a failure, while read_usage hands back a Status. The functions share no state, so they
 * can be called in any order.
 */
#include "agent-core/src/usage.h"

#include <limits>

namespace agent_core::llm {

namespace {

std::uint64_t saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    // Unsigned addition wraps, and a wrapped sum is smaller than either operand: the largest value
    // plus 2 gives 1, which is less than a.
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
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // written text.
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

std::uint64_t token_count(const nlohmann::json& usage, std::string_view name) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(name);
    if (it == usage.end()) return 0;
    // Must come before the signed test, which also accepts unsigned numbers: a count above the
    // signed 64-bit maximum would turn negative there and be returned as 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    if (!it->is_number_float()) return 0;
    const double value = it->get<double>();
    // 2^64, the first whole number a count cannot hold; also catches infinity.
    constexpr double kBeyond = 18446744073709551616.0;
    if (!(value > 0)) return 0;  // negative, zero or not a number
    // Converting a double outside the target's range is undefined behaviour, so both bounds are
    // settled before the cast.
    if (value >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);  // truncation rounds a positive value down
}

platform::json::Status read_usage(const platform::json::Cursor& value, Usage& out) {
    Usage usage;
    platform::json::Status status = platform::json::Record("struct Usage")
                                        .defaulted("input_tokens", usage.input_tokens)
                                        .defaulted("output_tokens", usage.output_tokens)
                                        .defaulted("cache_read_input_tokens", usage.cache_read_input_tokens)
                                        .defaulted("cache_creation_input_tokens", usage.cache_creation_input_tokens)
                                        .read(value);
    // Filled only on success, so after a failed read the caller's value is unchanged.
    if (status) out = usage;
    return status;
}

}  // namespace agent_core::llm
