#pragma once
// A schedule clock for tests: the present moment is what the test sets, and each wait between
// two checks lasts until the test releases it (the moment then moves on by the wait's period).
// A test waits for the runner's n-th wait to know that its n-th check has ended. Thread-safe.

#include "app/agent/schedule_clock.h"

#include <condition_variable>
#include <mutex>

namespace agent_host {

class FakeScheduleClock final : public ScheduleClock {
public:
    explicit FakeScheduleClock(std::int64_t now) : now_(now) {}

    std::int64_t now() override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    bool sleep(std::chrono::seconds period, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        changed_.notify_all();
        const bool released = changed_.wait(lock, stop, [&] { return releases_ > 0; });
        if (!released) return false;
        --releases_;
        now_ += period.count();
        return true;
    }

    void set(std::int64_t now) {
        std::lock_guard guard(mutex_);
        now_ = now;
    }
    // Ends the runner's current (or next) wait: the next check begins.
    void release() {
        std::lock_guard guard(mutex_);
        ++releases_;
        changed_.notify_all();
    }
    // Waits until the runner has begun `count` waits, that is ended `count` checks; false after
    // the ceiling.
    bool waitForWaits(int count, std::chrono::milliseconds ceiling = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ceiling, [&] { return waits_ >= count; });
    }
    int waits() {
        std::lock_guard guard(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::int64_t now_;
    int waits_ = 0;
    int releases_ = 0;
};

}  // namespace agent_host
