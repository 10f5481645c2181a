/*
 * Keeps a simulated clock and a list of entries, each shared between the scheduler and the handle
 * given to the caller. advance() moves the clock, collects the callbacks that have come due and
 * runs them in the order they were scheduled. A handle locks the scheduler's own mutex, so
 * cancel() may be called only while the scheduler still exists.
 */
#pragma once
// A deadline scheduler driven by the test: time moves only when advance() is called, and due
// callbacks run inside advance(), on the caller's thread.

#include "app/host/deadline_scheduler.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace host {

class FakeDeadlineScheduler final : public DeadlineScheduler {
public:
    std::unique_ptr<ScheduledDeadline> schedule(std::chrono::nanoseconds delay,
                                                std::function<void()> fire) override {
        std::lock_guard guard(lock_);
        auto entry = std::make_shared<Entry>(Entry{now_ + delay, std::move(fire), false});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry, lock_);
    }

    void advance(std::chrono::nanoseconds by) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(lock_);
            now_ += by;
            for (auto& entry : entries_) {
                // The exact moment counts as due: scheduled at 3 s with a delay of 2 s, an entry
                // fires once now_ reaches 5 s.
                if (!entry->cancelled && entry->at <= now_) {
                    // Also marks a fired entry, so the erase below drops it along with the
                    // cancelled ones.
                    entry->cancelled = true;
                    due.push_back(std::move(entry->fire));
                }
            }
            std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
        }
        // Runs without the lock, so a callback may call schedule(); what it adds waits for a later
        // advance(), even with no delay.
        for (auto& fire : due) fire();
    }
    // The time advanced so far.
    std::chrono::nanoseconds now() const override {
        std::lock_guard guard(lock_);
        return now_;
    }
    // Deadlines scheduled and neither fired nor cancelled.
    std::size_t pending() const {
        std::lock_guard guard(lock_);
        // Cancelled entries stay in the list until the next advance(), so its size alone would
        // count too many.
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                      [](const auto& entry) { return !entry->cancelled; }));
    }

private:
    struct Entry {
        std::chrono::nanoseconds at;
        std::function<void()> fire;
        bool cancelled;
    };
    class Handle final : public ScheduledDeadline {
    public:
        Handle(std::shared_ptr<Entry> entry, std::mutex& lock) : entry_(std::move(entry)), lock_(lock) {}
        void cancel() override {
            std::lock_guard guard(lock_);
            entry_->cancelled = true;
        }

    private:
        std::shared_ptr<Entry> entry_;
        std::mutex& lock_;
    };

    mutable std::mutex lock_;
    std::chrono::nanoseconds now_{0};
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace host
