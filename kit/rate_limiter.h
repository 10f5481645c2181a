#pragma once
// A token bucket guarding work a remote peer can trigger (handshakes, input frames). A value
// type without a lock: its owner keeps it in a field and calls it from its own strand.

namespace kit {

struct RateLimiter {
    double capacity;         // the most tokens the bucket holds
    double refillPerSecond;  // tokens added per second of elapsed time
    double tokens;           // available now, between 0 and capacity
    double lastRefill;       // the time of the last refill, on the caller's clock

    // A full bucket. `now` is in seconds on the caller's clock (this system uses the wall
    // clock as seconds since 1 January 2001 UTC, see WallClock).
    RateLimiter(double capacity, double refillPerSecond, double now);

    // Refills for the time since the last call, then takes `cost` if that many tokens are
    // there. The refill is kept, and `lastRefill` moves to `now`, also when the cost is refused
    // or the clock went backwards.
    bool allow(double cost, double now);
};

}  // namespace kit
