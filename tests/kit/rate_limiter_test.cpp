/*
 * Drives a token bucket with explicit times, so refill and refusal can be checked without waiting,
 * and bounds the real wall clock. A call first adds tokens for the time since the previous one, up
 * to the capacity, and then either takes the cost or refuses and takes nothing. Because the bucket
 * carries its tokens and refill time from call to call, the order of calls within a test matters.
 */
#include "kit/rate_limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/fake_wall_clock.h"
#include "kit/wall_clock.h"

namespace {

using kit::FakeWallClock;
using kit::RateLimiter;

TEST(RateLimiter, AFullBucketAllowsItsCapacityThenRefillsContinuously) {
    FakeWallClock clock;
    // Capacity 10, refilled at 2 tokens per second: a quarter of a second brings 0.5, so a cost of
    // 1 needs two such steps.
    RateLimiter bucket(10, 2, clock.secondsSinceReferenceDate());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.allow(1, clock.secondsSinceReferenceDate())) << i;
    EXPECT_FALSE(bucket.allow(1, clock.secondsSinceReferenceDate()));
    clock.advance(0.25);
    EXPECT_FALSE(bucket.allow(1, clock.secondsSinceReferenceDate())) << "half a token is not enough";
    clock.advance(0.25);
    EXPECT_TRUE(bucket.allow(1, clock.secondsSinceReferenceDate())) << "the two quarters add up";
    EXPECT_FALSE(bucket.allow(1, clock.secondsSinceReferenceDate()));
}

TEST(RateLimiter, NeverHoldsMoreThanItsCapacity) {
    RateLimiter bucket(10, 2, 100);
    EXPECT_TRUE(bucket.allow(10, 100));
    // A call that costs 0 applies the refill without spending, which lets the next line read the
    // capped level.
    EXPECT_TRUE(bucket.allow(0, 1e9));
    EXPECT_DOUBLE_EQ(bucket.tokens, 10);
    EXPECT_FALSE(bucket.allow(10.5, 1e9));
}

TEST(RateLimiter, ARefusedCallKeepsItsRefillAndMovesTheRefillTime) {
    RateLimiter bucket(600, 600, 0);
    EXPECT_TRUE(bucket.allow(600, 0));
    EXPECT_FALSE(bucket.allow(2, 0.001));  // refills 0.6 of a token, refuses 2
    EXPECT_DOUBLE_EQ(bucket.lastRefill, 0.001);
    EXPECT_NEAR(bucket.tokens, 0.6, 1e-9);
    EXPECT_TRUE(bucket.allow(1, 0.002));  // 0.6 + 0.6
}

TEST(RateLimiter, AClockThatWentBackwardsAddsNothingButMovesTheRefillTimeBack) {
    RateLimiter bucket(10, 2, 50);
    EXPECT_TRUE(bucket.allow(10, 50));
    EXPECT_FALSE(bucket.allow(1, 40));
    EXPECT_DOUBLE_EQ(bucket.lastRefill, 40);
    EXPECT_DOUBLE_EQ(bucket.tokens, 0);
    // From 40 to 40.5 is half a second at 2 per second, exactly the 1 token asked for. Measured
    // from 50 it would still be refused.
    EXPECT_TRUE(bucket.allow(1, 40.5));  // measured from the earlier time
}

TEST(RateLimiter, ZeroCostIsAlwaysAllowedAndNotANumberNeverBreaksTheBucket) {
    RateLimiter bucket(3, 1, 0);
    EXPECT_TRUE(bucket.allow(3, 0));
    EXPECT_TRUE(bucket.allow(0, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(bucket.allow(0, nan));  // elapsed NaN counts as 0
    EXPECT_FALSE(std::isnan(bucket.tokens));
    RateLimiter odd(3, nan, 0);  // a refill that is not a number gives a full bucket
    EXPECT_TRUE(odd.allow(3, 1));
}

TEST(WallClock, CountsSecondsSinceTheFirstOfJanuary2001) {
    kit::SystemWallClock clock;
    // 2025-01-01T00:00:00Z is 757382400 s after the reference date.
    EXPECT_GT(clock.secondsSinceReferenceDate(), 757382400.0);
    // The upper bound, a hundred 365-day years later, would catch a clock that counts
    // milliseconds.
    EXPECT_LT(clock.secondsSinceReferenceDate(), 757382400.0 + 100.0 * 365 * 86400);
}

}  // namespace
