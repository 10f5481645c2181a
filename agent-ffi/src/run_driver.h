#pragma once
// Running a prepared request to its end on the calling thread: the run's settings from the
// request, the model client wrapped so that a cancel stops it at once, the handle's approval
// channel, and the outcome recorded on the handle. The calling thread is blocked for the whole
// run; every event reaches the emitter on it, in order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent-core/src/backend.h"
#include "agent-core/src/emitter.h"
#include "agent-core/src/llm.h"
#include "agent-core/src/memory.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/task.h"
#include "agent-core/src/tool.h"
#include "agent-ffi/src/run_handle.h"
#include "agent-ffi/src/run_request.h"

namespace agent_ffi {

// What a run's start-up made for it; the run owns them from then on.
struct RunParts {
    std::string model;  // the model the provider chose (or the request named)
    agent_core::ToolRegistry tools;
    std::chrono::nanoseconds approval_timeout = std::chrono::seconds(120);
    std::shared_ptr<agent_core::ComputerBackend> backend;
    std::shared_ptr<agent_core::LlmClient> llm;
    std::shared_ptr<agent_core::TaskStore> store;
    std::shared_ptr<agent_core::Policy> policy;
    std::shared_ptr<agent_core::Memory> memory;  // none: the run remembers nothing
};

// The run's model client: refuses to call the model once the handle is cancelled, hands the
// handle's cancel signal to every call (so a cancel ends a call in flight at once), and adds
// each answer's tokens to the handle's outcome. Errors pass through unchanged.
class CancellableLlm final : public agent_core::LlmClient {
public:
    CancellableLlm(std::shared_ptr<agent_core::LlmClient> inner, std::shared_ptr<RunHandle> handle)
        : inner_(std::move(inner)), handle_(std::move(handle)) {}

    using agent_core::LlmClient::complete;
    // `cancel` is the run's own signal, the handle's; the handle's is what the model call gets.
    agent_core::Result<agent_core::LlmResponse> complete(const agent_core::LlmRequest& request,
                                                         const agent_core::CancelToken& cancel) override;

private:
    std::shared_ptr<agent_core::LlmClient> inner_;
    std::shared_ptr<RunHandle> handle_;
};

// Runs `request` with `parts` until it ends and records the outcome on the handle: status
// running with the model first, then done (0), failed (1), cancelled (8) or halted (9), which
// is returned.
std::int32_t execute(const std::shared_ptr<RunHandle>& handle, const RunRequest& request, RunParts parts,
                     std::shared_ptr<agent_core::Emitter> emitter);

}  // namespace agent_ffi
