#pragma once
// The wall clock as the peer link reads it: seconds since 1 January 2001 00:00:00 UTC. A seam
// so that rate limits can be tested without waiting. Safe to call from any thread.

namespace kit {

// Seconds between the Unix epoch and 1 January 2001 00:00:00 UTC.
inline constexpr double referenceDateUnixSeconds = 978307200.0;

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual double secondsSinceReferenceDate() const = 0;
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
public:
    double secondsSinceReferenceDate() const override;
};

}  // namespace kit
