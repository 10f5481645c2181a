/*
 * Runs a token bucket without a timer: allow() first credits the time since the previous call.
 */
#include "kit/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace kit {

RateLimiter::RateLimiter(double capacity, double refillPerSecond, double now)
    : capacity(capacity), refillPerSecond(refillPerSecond), tokens(capacity), lastRefill(now) {}

bool RateLimiter::allow(double cost, double now) {
    double elapsed = now - lastRefill;
    if (!(elapsed >= 0)) elapsed = 0;  // a clock that went backwards, or NaN, refills nothing
    const double refilled = tokens + refillPerSecond * elapsed;
    // With capacity 10, a refill of 2 per second, 4 tokens and 5 seconds gone, 14 is cut to 10.
    tokens = std::isnan(refilled) ? capacity : std::min(refilled, capacity);
    lastRefill = now;
    if (cost <= tokens) {
        tokens -= cost;
        return true;
    }
    return false;
}

}  // namespace kit
