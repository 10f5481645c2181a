#include "agent-policy/src/budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent_policy::budget {
namespace {

using agent_core::TaskRecord;
using agent_core::Usage;

TEST(ModelPrices, MatchExactAndDatedNamesOnly) {
    const Rates opus{5, 25, 6.25, 0.5};
    EXPECT_EQ(rates_for("claude-opus-5"), opus);
    EXPECT_EQ(rates_for("claude-opus-4-8-20260101"), opus);
    EXPECT_EQ(rates_for("claude-sonnet-4-6"), (Rates{3, 15, 3.75, 0.3}));
    EXPECT_EQ(rates_for("claude-haiku-4-5-1"), (Rates{1, 5, 1.25, 0.1}));
    EXPECT_EQ(rates_for("claude-fable-5"), (Rates{10, 50, 12.5, 1}));
    for (const char* unpriced : {"claude-opus-4", "CLAUDE-OPUS-5", "claude-opus-5-", "claude-opus-5-beta",
                                 "claude-opus-5-2026a", "claude-opus-50", "", "gpt-5"}) {
        EXPECT_EQ(rates_for(unpriced), std::nullopt) << unpriced;
    }
}

TEST(ModelPrices, CostEachTokenKindAtItsRate) {
    EXPECT_EQ(cost_of_model(Usage{1'000'000, 0, 0, 0}, "claude-opus-5"), 5.0);
    EXPECT_EQ(cost_of_model(Usage{0, 1'000'000, 0, 0}, "claude-opus-5"), 25.0);
    EXPECT_EQ(cost_of_model(Usage{0, 0, 1'000'000, 0}, "claude-opus-5"), 0.5);   // cache read
    EXPECT_EQ(cost_of_model(Usage{0, 0, 0, 1'000'000}, "claude-opus-5"), 6.25);  // cache write
    EXPECT_EQ(cost_of_model(Usage{}, "claude-opus-5"), 0.0);
    EXPECT_EQ(cost_of_model(Usage{1'000'000, 0, 0, 0}, "claude-opus-4"), std::nullopt);
    // The sum is formed in a fixed order: input and output, then cache write, then cache read.
    Usage mixed{123'457, 98'765, 4'321, 55'555};
    double a = 123'457.0 * 3 + 98'765.0 * 15;
    a = a + 55'555.0 * 3.75;
    a = a + 4'321.0 * 0.3;
    EXPECT_EQ(cost_of_model(mixed, "claude-sonnet-5"), a / 1'000'000);
}

TaskRecord record(std::uint64_t created, std::optional<std::string> model, std::uint64_t input) {
    TaskRecord r;
    r.created_at_unix = created;
    r.model = std::move(model);
    r.usage.input_tokens = input;
    return r;
}

TEST(DailySpend, CountsPricedRecordsFromSinceOn) {
    const std::uint64_t since = 1'700'000'000;
    std::vector<TaskRecord> records = {
        record(since, "claude-opus-5", 1'000'000),                   // exactly at since: 5
        record(since - 1, "claude-opus-5", 1'000'000),               // a second earlier
        record(since + 10, std::nullopt, 1'000'000),                 // no model
        record(since + 20, "gpt-5", 1'000'000),                      // no prices
        record(since + 30, "claude-haiku-4-5-20251001", 2'000'000),  // 2
    };
    EXPECT_EQ(spent_usd(records, since), 7.0);
    EXPECT_EQ(spent_usd(records, 0), 12.0);
    EXPECT_EQ(spent_usd({}, since), 0.0);
    EXPECT_EQ(spent_usd(records, UINT64_MAX), 0.0);
}

}  // namespace
}  // namespace agent_policy::budget
