#pragma once
// A prompt runner that a test drives: each run records its arguments and then waits, on the
// coordinator's run thread, for the events and the end the test gives it. Thread-safe.

#include "app/agent/agent_bridge.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

namespace agent_host {

class FakePromptRunner final : public PromptRunner {
public:
    struct Call {
        std::string prompt, apiKey, persona;
        std::optional<std::string> scope;
        std::optional<std::vector<std::string>> allowedTools;
        bool headless = false;
    };

    RunOutcome runReporting(const std::string& prompt, const std::string& apiKey, const std::string& persona,
                            const std::optional<std::string>& scope,
                            const std::optional<std::vector<std::string>>& allowedTools, bool headless,
                            const Emit& emit) override {
        std::unique_lock lock(mutex_);
        const std::size_t index = runs_.size();
        runs_.push_back(Run{Call{prompt, apiKey, persona, scope, allowedTools, headless}, {}});
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [&] { return !runs_[index].steps.empty(); });
            Step step = std::move(runs_[index].steps.front());
            runs_[index].steps.pop_front();
            if (auto* outcome = std::get_if<RunOutcome>(&step)) return *outcome;
            lock.unlock();
            const auto& event = std::get<std::pair<kit::TaskEventKind, std::string>>(step);
            emit(event.first, event.second);
            lock.lock();
        }
    }

    void cancelRuns() override {
        std::lock_guard guard(mutex_);
        ++cancels_;
    }

    // Waits until the run with this index (0 for the first) has begun; false after 20 s.
    bool waitForRun(std::size_t index) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.size() > index; });
    }
    // Has the run report an event.
    void send(std::size_t index, kit::TaskEventKind kind, std::string text) {
        push(index, std::pair{kind, std::move(text)});
    }
    // Ends the run, after the events given before, with the code and last error.
    void finish(std::size_t index, std::int32_t code = run_code::kDone,
                std::optional<std::string> lastError = std::nullopt) {
        push(index, RunOutcome{code, std::move(lastError)});
    }

    std::size_t runCount() const {
        std::lock_guard guard(mutex_);
        return runs_.size();
    }
    Call call(std::size_t index) const {
        std::lock_guard guard(mutex_);
        return runs_.at(index).call;
    }
    int cancels() const {
        std::lock_guard guard(mutex_);
        return cancels_;
    }

private:
    using Step = std::variant<std::pair<kit::TaskEventKind, std::string>, RunOutcome>;
    struct Run {
        Call call;
        std::deque<Step> steps;
    };

    void push(std::size_t index, Step step) {
        waitForRun(index);
        std::lock_guard guard(mutex_);
        runs_.at(index).steps.push_back(std::move(step));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Run> runs_;
    int cancels_ = 0;
};

}  // namespace agent_host
