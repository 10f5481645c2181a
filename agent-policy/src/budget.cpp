/*
 * Estimates dollars from token counts with a fixed price table. A model name selects a row, the
 * row's rates price one usage, and the total adds up the records that pass the time and model
 * checks. A model without a row has no cost, so its records add nothing.
 */
#include "agent-policy/src/budget.h"

#include <algorithm>
#include <array>
#include <utility>

namespace agent_policy::budget {

namespace {

struct PriceRow {
    std::string_view id;
    Rates rates;
};

// Searched in this order.
constexpr std::array<PriceRow, 6> kPrices = {{
    {"claude-opus-5", {5, 25, 6.25, 0.5}},
    {"claude-opus-4-8", {5, 25, 6.25, 0.5}},
    {"claude-sonnet-5", {3, 15, 3.75, 0.3}},
    {"claude-sonnet-4-6", {3, 15, 3.75, 0.3}},
    {"claude-haiku-4-5", {1, 5, 1.25, 0.1}},
    {"claude-fable-5", {10, 50, 12.5, 1}},
}};

// The digits-only suffix keeps other models off the row: "claude-opus-5-123" matches
// "claude-opus-5", but "claude-opus-5-mini" and "claude-opus-5-" do not.
bool names_row(std::string_view model, std::string_view id) {
    if (!model.starts_with(id)) return false;
    std::string_view rest = model.substr(id.size());
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest[0] != '-') return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Rates> rates_for(std::string_view model) {
    for (const PriceRow& row : kPrices) {
        if (names_row(model, row.id)) return row.rates;
    }
    return std::nullopt;
}

std::optional<double> cost_of_model(const agent_core::Usage& usage, std::string_view model) {
    std::optional<Rates> r = rates_for(model);
    if (!r) return std::nullopt;
    double a = static_cast<double>(usage.input_tokens) * r->input +
               static_cast<double>(usage.output_tokens) * r->output;
    a = a + static_cast<double>(usage.cache_creation_input_tokens) * r->cache_write;
    a = a + static_cast<double>(usage.cache_read_input_tokens) * r->cache_read;
    // Rates are per million tokens: 200,000 input at 3 plus 10,000 output at 15 sum to 750,000,
    // which is 0.75 dollars.
    return a / 1'000'000.0;
}

double spent_usd(std::span<const agent_core::TaskRecord> records, std::uint64_t since) {
    double total = 0;
    for (const agent_core::TaskRecord& record : records) {
        // A record created exactly at `since` counts. The model check must precede the dereference
        // below.
        if (record.created_at_unix < since || !record.model) continue;
        if (std::optional<double> cost = cost_of_model(record.usage, *record.model)) total += *cost;
    }
    return total;
}

}  // namespace agent_policy::budget
