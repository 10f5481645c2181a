#pragma once
// A scripted agent runtime for tests: it checks arguments and keeps its last error as the real
// library does, plays the runs a test queued (events, an optional wait for a cancel, a code and
// an error text), answers briefing prompts as the test sets them and computes next due times
// with the same arithmetic as the library. It records every call and every string it hands out,
// so a test can see what was passed and that each string came back. Thread-safe.

#include "agent-core/src/schedule.h"
#include "app/agent/agent_runtime.h"
#include "platform/unicode.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace agent_host {

class FakeAgentRuntime : public AgentRuntime {
public:
    // One event of a scripted run; a kind or text of none is passed as NULL.
    struct Event {
        std::optional<std::string> kind;
        std::optional<std::string> text;
    };

    // What one run does, in order: `onStart` (on the run's thread), the events, then, when
    // `waitForCancel` is set, a wait until `cancel()` (or `release()`) followed by
    // `eventsAfterCancel`; then it returns `code` (8 and 9 reported as 1, as the library does).
    // A non-zero code stores `error` as the last error, or "the run ended with code {}".
    struct Run {
        std::vector<Event> events;
        bool waitForCancel = false;
        std::vector<Event> eventsAfterCancel;
        std::int32_t code = run_code::kDone;
        std::optional<std::string> error;
        std::function<void()> onStart;
    };

    // The arguments of one `runScoped` call; NULL as none.
    struct RunCall {
        std::optional<std::string> prompt, apiKey, storeDirectory, persona, scope, allowedToolsJson;
        std::uint32_t headless = 0;
        void* context = nullptr;
    };

    struct BriefingCall {
        std::optional<std::string> storeDirectory, slot, date, month;
    };

    struct NextRunCall {
        std::optional<std::string> cadenceJson;
        std::int64_t now = 0;
        std::int64_t utcOffset = 0;
    };

    ~FakeAgentRuntime() override {
        std::lock_guard guard(mutex_);
        for (char* text : outstanding_) std::free(text);
    }

    // Queues the script of the next run not yet scripted. A run with nothing queued reports
    // "started" with its prompt and "done" with "Done." and returns 0.
    void queueRun(Run run) {
        std::lock_guard guard(mutex_);
        runs_.push_back(std::move(run));
    }

    // What `briefingPrompt` answers once its arguments pass: the prompt, or none with `error` as
    // the last error (none leaves the last error as it is). At first: none with "briefing: no
    // vault is configured on this machine".
    void setBriefingPrompt(std::optional<std::string> prompt,
                           std::optional<std::string> error = std::nullopt) {
        std::lock_guard guard(mutex_);
        briefingPrompt_ = std::move(prompt);
        briefingError_ = std::move(error);
    }

    // Replaces the library's arithmetic for readable cadences (a test of an absent due time).
    void setNextRun(std::function<std::int64_t(const agent_core::schedule::Cadence&, std::int64_t now,
                                               std::int64_t utcOffset)>
                        nextRun) {
        std::lock_guard guard(mutex_);
        nextRun_ = std::move(nextRun);
    }

    // What `providerProblem` answers from now on (at first: none).
    void setProviderProblem(std::optional<std::string> problem) {
        std::lock_guard guard(mutex_);
        providerProblem_ = std::move(problem);
    }

    // Sets or empties the last-error slot directly.
    void setLastError(std::optional<std::string> text) {
        std::lock_guard guard(mutex_);
        lastError_ = std::move(text);
    }

    // Ends the wait of every run waiting for a cancel without counting a cancel.
    void release() {
        std::lock_guard guard(mutex_);
        ++generation_;
        changed_.notify_all();
    }

    std::vector<RunCall> runCalls() const {
        std::lock_guard guard(mutex_);
        return runCalls_;
    }
    std::vector<BriefingCall> briefingCalls() const {
        std::lock_guard guard(mutex_);
        return briefingCalls_;
    }
    std::vector<NextRunCall> nextRunCalls() const {
        std::lock_guard guard(mutex_);
        return nextRunCalls_;
    }
    int cancels() const {
        std::lock_guard guard(mutex_);
        return cancels_;
    }
    // Runs that have begun (past their argument checks) and not yet returned.
    int runsInProgress() const {
        std::lock_guard guard(mutex_);
        return inProgress_;
    }
    // Waits until at least `count` runs are in progress; false after `ceiling`.
    bool waitForRunsInProgress(int count, std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ceiling, [&] { return inProgress_ >= count; });
    }
    // Strings handed out and not yet given back.
    std::size_t outstandingStrings() const {
        std::lock_guard guard(mutex_);
        return outstanding_.size();
    }
    // `stringFree` calls with a pointer this runtime never handed out (or gave back twice).
    int foreignFrees() const {
        std::lock_guard guard(mutex_);
        return foreignFrees_;
    }

    std::int32_t runScoped(const char* prompt, const char* apiKey, const char* storeDirectory,
                           const char* persona, const char* scope, const char* allowedToolsJson,
                           std::uint32_t headless, RunEventCallback callback, void* context) override {
        Run run;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            runCalls_.push_back(RunCall{copy(prompt), copy(apiKey), copy(storeDirectory), copy(persona),
                                        copy(scope), copy(allowedToolsJson), headless, context});
            if (!usable(prompt)) {
                lastError_ = "prompt is required";
                return run_code::kBadArguments;
            }
            if (!usable(apiKey)) {
                lastError_ = "api_key is required";
                return run_code::kBadArguments;
            }
            if (runs_.empty()) {
                run.events = {{"started", std::string(prompt)}, {"done", "Done."}};
            } else {
                run = std::move(runs_.front());
                runs_.erase(runs_.begin());
            }
            generation = generation_;
            ++inProgress_;
            changed_.notify_all();
        }
        if (run.onStart) run.onStart();
        send(run.events, callback, context);
        if (run.waitForCancel) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return generation_ != generation; });
            lock.unlock();
            send(run.eventsAfterCancel, callback, context);
        }
        std::lock_guard guard(mutex_);
        --inProgress_;
        changed_.notify_all();
        std::int32_t code = run.code;
        if (code != run_code::kDone)
            lastError_ = run.error ? *run.error : "the run ended with code " + std::to_string(code);
        if (code == 8 || code == 9) code = run_code::kFailed;
        return code;
    }

    void cancel() override {
        std::lock_guard guard(mutex_);
        ++cancels_;
        ++generation_;
        changed_.notify_all();
    }

    const char* lastError() override {
        thread_local std::string borrowed;
        std::lock_guard guard(mutex_);
        if (!lastError_) return nullptr;
        borrowed = *lastError_;
        return borrowed.c_str();
    }

    char* briefingPrompt(const char* storeDirectory, const char* slot, const char* date,
                         const char* month) override {
        std::lock_guard guard(mutex_);
        briefingCalls_.push_back(BriefingCall{copy(storeDirectory), copy(slot), copy(date), copy(month)});
        if (!usable(storeDirectory) || !usable(slot) || !usable(date) || !usable(month)) {
            lastError_ = "briefing: store_dir, slot, date and month are required";
            return nullptr;
        }
        if (std::strcmp(slot, "morning") != 0 && std::strcmp(slot, "evening") != 0) {
            lastError_ = "briefing: unknown slot '" + std::string(slot) + "'";
            return nullptr;
        }
        if (!briefingPrompt_) {
            if (briefingError_) lastError_ = briefingError_;
            return nullptr;
        }
        return handOut(*briefingPrompt_);
    }

    std::int64_t scheduleNextRun(const char* cadenceJson, std::int64_t now, std::int64_t utcOffset) override {
        std::lock_guard guard(mutex_);
        nextRunCalls_.push_back(NextRunCall{copy(cadenceJson), now, utcOffset});
        if (!usable(cadenceJson)) {
            lastError_ = "schedule: cadence is required";
            return -1;
        }
        agent_core::schedule::Cadence cadence;
        if (const auto status = agent_core::schedule::parse_cadence(cadenceJson, cadence); !status) {
            lastError_ = "schedule: unreadable cadence: " + status.text();
            return -1;
        }
        if (nextRun_) return nextRun_(cadence, now, utcOffset);
        return agent_core::schedule::next_run(cadence, now, utcOffset);
    }

    char* providerProblem(const char* storeDirectory) override {
        std::lock_guard guard(mutex_);
        if (!usable(storeDirectory) || !providerProblem_) return nullptr;
        return handOut(*providerProblem_);
    }

    void stringFree(char* text) override {
        if (!text) return;
        std::lock_guard guard(mutex_);
        if (outstanding_.erase(text) == 0) {
            ++foreignFrees_;  // never freed: it is not ours to free
            return;
        }
        std::free(text);
    }

private:
    static bool usable(const char* text) { return text && platform::isValidUtf8(text); }
    static std::optional<std::string> copy(const char* text) {
        return text ? std::optional<std::string>(text) : std::nullopt;
    }

    // Under the mutex.
    char* handOut(const std::string& text) {
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(out, text.c_str(), text.size() + 1);
        outstanding_.insert(out);
        return out;
    }

    static void send(const std::vector<Event>& events, RunEventCallback callback, void* context) {
        if (!callback) return;
        for (const Event& event : events)
            callback(event.kind ? event.kind->c_str() : nullptr, event.text ? event.text->c_str() : nullptr,
                     context);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Run> runs_;
    std::optional<std::string> lastError_;
    std::optional<std::string> briefingPrompt_;
    std::optional<std::string> providerProblem_;
    std::optional<std::string> briefingError_ = "briefing: no vault is configured on this machine";
    std::function<std::int64_t(const agent_core::schedule::Cadence&, std::int64_t, std::int64_t)> nextRun_;
    std::vector<RunCall> runCalls_;
    std::vector<BriefingCall> briefingCalls_;
    std::vector<NextRunCall> nextRunCalls_;
    std::set<char*> outstanding_;
    std::uint64_t generation_ = 0;
    int inProgress_ = 0;
    int cancels_ = 0;
    int foreignFrees_ = 0;
};

}  // namespace agent_host
