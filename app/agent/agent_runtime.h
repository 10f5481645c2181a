#pragma once
// The application's one door to the agent runtime library: the seven C exports the agent host
// calls, one virtual operation each, with the exports' own arguments, ownership and results, so
// that the bridge, the briefings and the schedules can be tested on a scripted runtime
// (fake_agent_runtime.h) and run on the real library (ffi_agent_runtime.h) unchanged.
//
// Text in is NUL-terminated UTF-8 owned by the caller; NULL or text that is not UTF-8 counts as
// missing. Text that `briefingPrompt` and `providerProblem` hand out belongs to the caller, who gives it back with
// `stringFree` of the same runtime (`takeString` does both). Every operation may be called from
// any thread and never throws.

#include "agent-ffi/src/velmora_agent.h"

#include <cstdint>
#include <optional>
#include <string>

namespace agent_host {

// The event callback of a run: the kind name ("started", "thinking", "action", "needs_pin",
// "done", "error"), the event text and the context given to the run. Called on the thread that
// is blocked in `runScoped`, once per event, in event order; both strings live for the call only.
using RunEventCallback = void (*)(const char* kind, const char* text, void* context);

// The run codes of `runScoped`.
namespace run_code {
inline constexpr std::int32_t kDone = HC_RUN_DONE;
inline constexpr std::int32_t kFailed = HC_RUN_FAILED;  // also a cancelled run and one the policy halted
inline constexpr std::int32_t kBadArguments = HC_RUN_BAD_ARGUMENTS;
inline constexpr std::int32_t kBackendFailed = HC_RUN_BACKEND_FAILED;
inline constexpr std::int32_t kTaskStoreFailed = HC_RUN_STORE_FAILED;
inline constexpr std::int32_t kRuntimeFailed = HC_RUN_RUNTIME_FAILED;
inline constexpr std::int32_t kNoProvider = HC_RUN_NO_PROVIDER;
inline constexpr std::int32_t kRefusedByWorkspace = HC_RUN_REFUSED;
inline constexpr std::int32_t kInternalError = HC_RUN_INTERNAL_ERROR;
}  // namespace run_code

class AgentRuntime {
public:
    virtual ~AgentRuntime() = default;

    // Runs one task to its end on the calling thread and returns its run code. Scope and
    // allowedToolsJson may be NULL (no scope, no tool limit); headless is non-zero for a run
    // without the screen. A missing prompt or key gives 2 and its last error before any event.
    virtual std::int32_t runScoped(const char* prompt, const char* apiKey, const char* storeDirectory,
                                   const char* persona, const char* scope, const char* allowedToolsJson,
                                   std::uint32_t headless, RunEventCallback callback, void* context) = 0;

    // Cancels every run in progress that `runScoped` started; each then ends with a failure code.
    virtual void cancel() = 0;

    // The process-wide last error, kept by the runtime until the next call on the same thread;
    // NULL when none was ever set. The caller copies it and never frees it.
    virtual const char* lastError() = 0;

    // The instruction text of a briefing run for the slot ("morning" or "evening"), the date
    // ("yyyy-MM-dd") and the month ("yyyy-MM"), composed from the notes folder beside the task
    // store; NULL with the last error set when there is nothing to compose.
    virtual char* briefingPrompt(const char* storeDirectory, const char* slot, const char* date,
                                 const char* month) = 0;

    // The next due Unix time of the cadence (its JSON text) after `now`, with the local zone's
    // offset from UTC in seconds; -1 with the last error set for a missing or unreadable cadence.
    virtual std::int64_t scheduleNextRun(const char* cadenceJson, std::int64_t now,
                                         std::int64_t utcOffset) = 0;

    // Why the model choice in "provider.json" beside the store folder cannot be used (the
    // sentence a run started now would end with), or NULL when it is missing or usable.
    virtual char* providerProblem(const char* storeDirectory) = 0;

    // Gives back a string this runtime handed out; NULL does nothing.
    virtual void stringFree(char* text) = 0;

    // The last error copied, or none.
    std::optional<std::string> lastErrorText() {
        const char* text = lastError();
        return text ? std::optional<std::string>(text) : std::nullopt;
    }

    // `text` copied and given back to the runtime; none for NULL.
    std::optional<std::string> takeString(char* text) {
        if (!text) return std::nullopt;
        struct GiveBack {
            AgentRuntime* runtime;
            char* text;
            ~GiveBack() { runtime->stringFree(text); }
        } giveBack{this, text};
        return std::string(text);
    }
};

}  // namespace agent_host
