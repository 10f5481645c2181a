#pragma once
// A wall clock for tests that moves only when told to. Safe to call from any thread.

#include <atomic>

#include "kit/wall_clock.h"

namespace kit {

class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(double secondsSinceReferenceDate = 800'000'000.0)
        : now_(secondsSinceReferenceDate) {}

    double secondsSinceReferenceDate() const override { return now_.load(); }
    void set(double secondsSinceReferenceDate) { now_.store(secondsSinceReferenceDate); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

}  // namespace kit
