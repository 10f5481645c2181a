#pragma once
// The schedule runner's sense of time: the present moment in whole Unix seconds and the wait
// between two checks, behind one seam so that tests step the runner check by check.
// Test double: app/agent/fake_schedule_clock.h. Any thread.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace agent_host {

class ScheduleClock {
public:
    virtual ~ScheduleClock() = default;
    // The present moment in whole seconds since the Unix epoch (the fraction dropped).
    virtual std::int64_t now() = 0;
    // Waits `period`, or less when `stop` is requested; false when it was stopped.
    virtual bool sleep(std::chrono::seconds period, std::stop_token stop) = 0;
};

// The system's real-time clock and a plain wait.
class SystemScheduleClock final : public ScheduleClock {
public:
    std::int64_t now() override;
    bool sleep(std::chrono::seconds period, std::stop_token stop) override;
};

}  // namespace agent_host
