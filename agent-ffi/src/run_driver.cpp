/*
 * Hands the parts made by start-up to the agent loop, runs the loop on the calling thread and
 * stores its result on the handle. The same handle goes to the model wrapper, the approver and the
 * loop's cancel token, so one cancel concerns all three.
 */
#include "agent-ffi/src/run_driver.h"

#include <utility>

#include "agent-core/src/agent.h"
#include "agent-ffi/src/channel_approver.h"

namespace agent_ffi {

agent_core::Result<agent_core::LlmResponse> CancellableLlm::complete(const agent_core::LlmRequest& request,
                                                                     const agent_core::CancelToken&) {
    // The parameter is left unnamed: both the check and the inner call use the handle's token,
    // whichever one was passed.
    const agent_core::CancelToken& cancel = handle_->cancel_token();
    if (cancel.cancelled()) return agent_core::AgentError(agent_core::AgentError::Cancelled);
    agent_core::Result<agent_core::LlmResponse> response = inner_->complete(request, cancel);
    // A failed call has no response to read usage from, so it adds nothing.
    if (response) handle_->add_usage(response.value().usage);
    return response;
}

std::int32_t execute(const std::shared_ptr<RunHandle>& handle, const RunRequest& request, RunParts parts,
                     std::shared_ptr<agent_core::Emitter> emitter) {
    agent_core::AgentConfig config = request.config(parts.model);
    // RunRequest::config leaves this field at its default, so it is set here.
    config.approval_timeout = parts.approval_timeout;
    handle->record_start(parts.model);

    agent_core::agent::RunServices services;
    services.backend = std::move(parts.backend);
    services.registry = std::move(parts.tools);
    services.llm = std::make_shared<CancellableLlm>(std::move(parts.llm), handle);
    services.store = std::move(parts.store);
    services.emitter = std::move(emitter);
    services.policy = std::move(parts.policy);
    services.approver = std::make_shared<ChannelApprover>(handle);
    services.memory = std::move(parts.memory);

    const agent_core::Result<std::string> result =
        agent_core::agent::run_with(request.prompt, config, services, handle->cancel_token());
    return handle->record_end(result);
}

}  // namespace agent_ffi
