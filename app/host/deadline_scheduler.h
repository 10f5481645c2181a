#pragma once
// One-shot timers on a clock that keeps counting while the computer is suspended
// (CLOCK_BOOTTIME), for the pairing window (120 s of the user's time, not of awake time) and a
// phone's silence. schedule(), now() and cancel() may be called from any thread; the callback
// runs on the scheduler's executor.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace host {

class ScheduledDeadline {
public:
    virtual ~ScheduledDeadline() = default;
    // The callback will not run (if it has not started yet). Safe to call more than once.
    virtual void cancel() = 0;
};

class DeadlineScheduler {
public:
    virtual ~DeadlineScheduler() = default;
    virtual std::unique_ptr<ScheduledDeadline> schedule(std::chrono::nanoseconds delay,
                                                        std::function<void()> fire) = 0;
    // The clock the delays run on, for measuring between two readings (not a date).
    virtual std::chrono::nanoseconds now() const = 0;
};

// The time since boot, suspend included.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class BootClockScheduler final : public DeadlineScheduler {
public:
    explicit BootClockScheduler(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    std::unique_ptr<ScheduledDeadline> schedule(std::chrono::nanoseconds delay,
                                                std::function<void()> fire) override;
    std::chrono::nanoseconds now() const override { return BootClock::now().time_since_epoch(); }

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace host
