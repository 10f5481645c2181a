#pragma once
// Model prices and the estimated spend of task records: the built-in price table per model,
// the cost of one usage and the dollars spent by task records since a given time. Nothing is
// billed or metered; spend is estimated from the token counts each record keeps. Pure
// functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "agent-core/src/task.h"
#include "agent-core/src/usage.h"

namespace agent_policy::budget {

// US dollars per million tokens.
struct Rates {
    double input = 0;
    double output = 0;
    double cache_write = 0;  // prices cache_creation_input_tokens
    double cache_read = 0;   // prices cache_read_input_tokens

    bool operator==(const Rates&) const = default;
};

// The rates of the first row whose id is the model name, or the id followed by "-" and one
// or more ASCII digits (a dated variant); none for a model without prices. Case-sensitive.
std::optional<Rates> rates_for(std::string_view model);
// The dollars one usage of `model` costs; none when the model has no prices.
std::optional<double> cost_of_model(const agent_core::Usage& usage, std::string_view model);
// The dollars spent by the records created at or after `since` (Unix seconds) whose model has
// prices, summed in record order; 0 when there are none.
double spent_usd(std::span<const agent_core::TaskRecord> records, std::uint64_t since);

}  // namespace agent_policy::budget
