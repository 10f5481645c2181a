/*
 * Turns a delay and a callback into a one-shot timer that also counts suspended time. Each
 * schedule() call makes its own BootDeadline, whose strand runs the arming, the end of the wait
 * and the cancelling one after another, so callers on other threads do not touch the timer
 * directly. The caller gets only a small handle, while the queued steps and the pending wait keep
 * the timer object alive.
 */
#include "app/host/deadline_scheduler.h"

#include <atomic>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <time.h>

namespace host {

namespace asio = boost::asio;

BootClock::time_point BootClock::now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

namespace {

// The reactor sleeps on the monotonic clock, which stops during suspend; waking at least once a
// second lets a deadline that passed while suspended fire promptly after resume.
struct BootClockWaitTraits {
    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        // For a deadline 5 s away this gives a wait of 1 s; asio then compares the clock with the
        // expiry again and goes on waiting, so the cap adds wake-ups but does not fire early.
        return std::min<BootClock::duration>(d, std::chrono::seconds(1));
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

using BootTimer = asio::basic_waitable_timer<BootClock, BootClockWaitTraits, asio::any_io_executor>;

class BootDeadline final : public ScheduledDeadline, public std::enable_shared_from_this<BootDeadline> {
public:
    explicit BootDeadline(const asio::any_io_executor& executor)
        : strand_(asio::make_strand(executor)), timer_(strand_) {}

    void arm(std::chrono::nanoseconds delay, std::function<void()> fire) {
        asio::post(strand_, [self = shared_from_this(), delay, fire = std::move(fire)]() mutable {
            if (self->cancelled_) return;
            self->timer_.expires_after(delay);
            self->timer_.async_wait([self, fire = std::move(fire)](const boost::system::error_code& error) {
                // A wait that has expired and is already queued can no longer be aborted by
                // timer_.cancel() and arrives without an error, so the flag has to be checked too.
                if (!error && !self->cancelled_) fire();
            });
        });
    }
    void cancel() override {
        // Set before posting, so an arm() step that is still queued sees it and starts no wait.
        cancelled_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    BootTimer timer_;
    std::atomic<bool> cancelled_ = false;
};

// The handle the caller holds; the timer itself lives on until its wait has ended.
class DeadlineHandle final : public ScheduledDeadline {
public:
    explicit DeadlineHandle(std::shared_ptr<BootDeadline> deadline) : deadline_(std::move(deadline)) {}
    void cancel() override { deadline_->cancel(); }

private:
    std::shared_ptr<BootDeadline> deadline_;
};

}  // namespace

std::unique_ptr<ScheduledDeadline> BootClockScheduler::schedule(std::chrono::nanoseconds delay,
                                                                std::function<void()> fire) {
    auto deadline = std::make_shared<BootDeadline>(executor_);
    deadline->arm(delay, std::move(fire));
    // Dropping the handle without cancel() leaves the deadline running, because the pending wait
    // holds its own reference.
    return std::make_unique<DeadlineHandle>(std::move(deadline));
}

}  // namespace host
