#pragma once
// The agent runtime library itself (libvelmora_agent.so) behind the application's seam: each
// operation is the C function of the same name, unchanged. Any thread.

#include "app/agent/agent_runtime.h"

namespace agent_host {

class FfiAgentRuntime final : public AgentRuntime {
public:
    std::int32_t runScoped(const char* prompt, const char* apiKey, const char* storeDirectory,
                           const char* persona, const char* scope, const char* allowedToolsJson,
                           std::uint32_t headless, RunEventCallback callback, void* context) override;
    void cancel() override;
    const char* lastError() override;
    char* briefingPrompt(const char* storeDirectory, const char* slot, const char* date,
                         const char* month) override;
    std::int64_t scheduleNextRun(const char* cadenceJson, std::int64_t now, std::int64_t utcOffset) override;
    char* providerProblem(const char* storeDirectory) override;
    void stringFree(char* text) override;
};

}  // namespace agent_host
