/*
 * Pins three small contracts the agent's code leans on: the two wordings of an error, the
 * value-or-error result, and the conversion of requested seconds into a bounded wait. The wordings
 * are compared as whole strings, so a change to a prefix or a full stop fails here. The waits are
 * compared as exact nanosecond counts, which makes rounding part of the contract.
 */
#include "agent-core/src/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

using agent_core::AgentError;
using agent_core::Result;
using namespace std::chrono_literals;

// Kinds that carry a text put it after a prefix, and an empty text keeps the prefix with its
// trailing space. Halted differs in plain words: its text stands alone, so it must already be a
// sentence fit for the user.
TEST(AgentError, GivesTechnicalTextAndPlainWords) {
    struct Case {
        AgentError error;
        const char* technical;
        const char* plain;
    } cases[] = {
        {AgentError(AgentError::LlmError, "timeout"), "llm error: timeout", "The model request failed: timeout"},
        {AgentError(AgentError::BackendError, "no display"), "backend error: no display",
         "Couldn't control this computer: no display"},
        {AgentError(AgentError::ToolError, ""), "tool error: ", "A tool failed: "},
        {AgentError(AgentError::StoreError, "disk full"), "store error: disk full",
         "Couldn't save the task history: disk full"},
        {AgentError(AgentError::Cancelled), "cancelled", "Stopped."},
        {AgentError(AgentError::StepLimitReached), "step limit reached", "Reached the step limit."},
        {AgentError(AgentError::Halted, "Paused by the owner."), "halted: Paused by the owner.",
         "Paused by the owner."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.technical);
        EXPECT_EQ(c.error.plain_words(), c.plain);
    }
    // A failed tool reaches the model with the run loop's own prefix before the error's text.
    EXPECT_EQ("tool error: " + AgentError(AgentError::ToolError, "T").to_string(), "tool error: tool error: T");
}

TEST(AgentResult, CarriesAValueOrAnError) {
    Result<int> good = 7;
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    Result<int> bad = AgentError(AgentError::Cancelled);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AgentError::Cancelled);
    // With no value to carry, a default-constructed Result<void> is the success.
    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed = AgentError(AgentError::StoreError, "x");
    EXPECT_EQ(failed.error().to_string(), "store error: x");
}

// A finite positive request is cut to the cap, so 10 s under a cap of 3 gives 3 s. Infinity is not
// cut but becomes zero, like NaN and negative requests; a NaN cap gives zero too. Fractions round
// to the nearest nanosecond: 1.0000000004 s is 1000000000.4 ns and loses the 0.4.
TEST(SafeSecs, BoundsRequestedWaits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds, cap;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {2.5, 3.0, 2500ms},
        {10.0, 3.0, 3s},
        {nan, 3.0, 0ns},
        {-1.0, 3.0, 0ns},
        {inf, 3.0, 0ns},
        {-inf, 3.0, 0ns},
        {0.0, 3.0, 0ns},
        {2.0, 0.0, 0ns},
        {2.0, nan, 0ns},
        {0.0000000001, 3.0, 0ns},
        {0.0000000025, 3.0, 3ns},             // the double lies just above 2.5 ns
        {1.0 / 1024, 3.0, 976562ns},          // exactly 976562.5 ns: ties go to the even count
        {3.0 / 1024, 3.0, 2929688ns},         // exactly 2929687.5 ns
        {1.0000000004, 5.0, 1000000000ns},
        {4.999999999, 5.0, 4999999999ns},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_core::types::safe_secs(c.seconds, c.cap), c.expected) << c.seconds;
    // A cap too large for the nanosecond count saturates instead of overflowing.
    EXPECT_EQ(agent_core::types::safe_secs(1e30, 1e30), std::chrono::nanoseconds::max());
}

}  // namespace
