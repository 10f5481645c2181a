/*
 * Hands each call of the application's runtime interface to its C function, with pointers and
 * numbers passed on as given and the answer returned as it comes. Nothing is stored, copied or
 * checked here, so nulls reach the library unchanged.
 */
#include "app/agent/ffi_agent_runtime.h"

#include "agent-ffi/src/velmora_agent.h"

#include <type_traits>

namespace agent_host {

// runScoped passes the callback to C without a cast or wrapper, so a drift between the two
// declarations stops the build here.
static_assert(std::is_same_v<RunEventCallback, hc_event_callback>);

std::int32_t FfiAgentRuntime::runScoped(const char* prompt, const char* apiKey, const char* storeDirectory,
                                        const char* persona, const char* scope, const char* allowedToolsJson,
                                        std::uint32_t headless, RunEventCallback callback, void* context) {
    return hc_agent_run_scoped(prompt, apiKey, storeDirectory, persona, scope, allowedToolsJson, headless,
                               callback, context);
}

void FfiAgentRuntime::cancel() {
    hc_agent_cancel();
}

// The const result does not convert to stringFree's parameter, unlike the char* of briefingPrompt
// and providerProblem.
const char* FfiAgentRuntime::lastError() {
    return hc_agent_last_error();
}

char* FfiAgentRuntime::briefingPrompt(const char* storeDirectory, const char* slot, const char* date,
                                      const char* month) {
    return hc_briefing_prompt(storeDirectory, slot, date, month);
}

std::int64_t FfiAgentRuntime::scheduleNextRun(const char* cadenceJson, std::int64_t now,
                                              std::int64_t utcOffset) {
    return hc_schedule_next_run(cadenceJson, now, utcOffset);
}

char* FfiAgentRuntime::providerProblem(const char* storeDirectory) {
    return hc_provider_problem(storeDirectory);
}

void FfiAgentRuntime::stringFree(char* text) {
    hc_string_free(text);
}

}  // namespace agent_host
