/*
 * Runs a request on a handle for a host that calls directly, and passes approval answers to it. An
 * exception becomes the handle's outcome and the returned code instead of reaching the host.
 */
#include <utility>

#include "agent-ffi/src/host.h"
#include "agent-ffi/src/last_error.h"
#include "agent-ffi/src/run_handle.h"
#include "agent-ffi/src/start_run.h"

namespace agent_ffi::host {

std::int32_t start(const std::shared_ptr<RunHandle>& handle, const RunRequest& request,
                   std::string_view api_key, std::shared_ptr<agent_core::Emitter> emitter,
                   std::shared_ptr<agent_core::ComputerBackend> backend) {
    // Stays outside the try and skips finish_early, because the outcome on the handle belongs to
    // the earlier run.
    if (!handle->try_start()) return run_code::kBadRequest;
    try {
        return start_run(handle, request, api_key, std::move(emitter), false, std::move(backend));
    } catch (...) {
        return handle->finish_early(run_code::kInternal,
                                    panic_report("host::start", current_exception_message()));
    }
}

bool respond(RunHandle& handle, std::string_view approval_id, agent_core::Decision decision) {
    return handle.respond(approval_id, std::move(decision));
}

}  // namespace agent_ffi::host
