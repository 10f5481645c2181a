#pragma once
// The one place where the application hands an agent task to the agent runtime: each run gets a
// thread of its own that blocks in the runtime, whose callback only copies the event into an
// unbounded queue; the caller's thread hands the events to `emit` one at a time, in order, and
// gets the run code after the last of them. Runs may overlap; any thread may call.

#include "app/agent/agent_runtime.h"
#include "app/agent/agent_task_runner.h"
#include "app/host/user_defaults.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_host {

// The persona given to a run when the user default "persona" holds no string.
inline constexpr std::string_view kBuiltInPersona =
    "You are Quenby, the user's personal computer assistant. Be composed, precise, and dry \u2014 a capable "
    "colleague, not a cheerful chatbot. Narrate only what matters: say what you are about to do, then what "
    "happened. No filler, no apologies, no restating the request. Address the user directly. If a task is "
    "ambiguous or risky, say so in one sentence and ask rather than guess. Finish with a single line stating "
    "the outcome.";

// The stored "persona" default (an empty one included), else the built-in text.
std::string storedPersona(const host::UserDefaults& defaults);

// How one run ended: its code and, for a code other than 0, the runtime's last error read right
// after the run (none when the runtime had none).
struct RunOutcome {
    std::int32_t code = run_code::kDone;
    std::optional<std::string> lastError;
};

// What the prompt coordinator needs of the bridge: a run that also reports its last error, and a
// cancel of every run in progress. Tests script it.
class PromptRunner : public AgentTaskRunner {
public:
    // As run(), and the outcome with its last error.
    virtual RunOutcome runReporting(const std::string& prompt, const std::string& apiKey,
                                    const std::string& persona, const std::optional<std::string>& scope,
                                    const std::optional<std::vector<std::string>>& allowedTools,
                                    bool headless, const Emit& emit) = 0;
    // Ends every run in progress in the runtime, a scheduled one too.
    virtual void cancelRuns() = 0;

    std::int32_t run(const std::string& prompt, const std::string& apiKey, const std::string& persona,
                     const std::optional<std::string>& scope,
                     const std::optional<std::vector<std::string>>& allowedTools, bool headless,
                     const Emit& emit) override {
        return runReporting(prompt, apiKey, persona, scope, allowedTools, headless, emit).code;
    }
};

class AgentBridge final : public PromptRunner {
public:
    // `dataFolder` is the agent's data folder; the task store is its "tasks" folder, which the
    // runtime creates when a run opens it.
    AgentBridge(std::shared_ptr<AgentRuntime> runtime, std::filesystem::path dataFolder);

    std::filesystem::path storeDirectory() const { return dataFolder_ / "tasks"; }

    // The event kind of a runtime kind name: "started", "action", "done" and "error" as
    // themselves, every other name (a missing one, "needs_pin") as thinking.
    static kit::TaskEventKind kind(std::string_view name);

    // Blocks for the whole run. A code other than 0 logs one error line with the last error (or
    // "unknown error"); code 2 also ends the events with (error, that text).
    RunOutcome runReporting(const std::string& prompt, const std::string& apiKey, const std::string& persona,
                            const std::optional<std::string>& scope,
                            const std::optional<std::vector<std::string>>& allowedTools, bool headless,
                            const Emit& emit) override;
    void cancelRuns() override { runtime_->cancel(); }

private:
    std::shared_ptr<AgentRuntime> runtime_;
    std::filesystem::path dataFolder_;
};

}  // namespace agent_host
