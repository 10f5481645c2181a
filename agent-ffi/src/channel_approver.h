#pragma once
// The approver of a run driven through a run handle: each question is parked under its id in
// the handle's pending approvals until RunHandle::respond answers it from another thread. Made
// once per run; decide() runs on the run's thread.

#include <memory>

#include "agent-core/src/pending.h"
#include "agent-core/src/policy.h"
#include "agent-ffi/src/run_handle.h"

namespace agent_ffi {

class ChannelApprover final : public agent_core::Approver {
public:
    explicit ChannelApprover(std::shared_ptr<RunHandle> handle) : handle_(std::move(handle)) {}

    // Parks the question under the request's id (an earlier question of the same id is declined)
    // and gives the answer to come. A decision from respond() arrives as it is; a question that
    // is replaced or never answered before the handle goes away finishes without a value, which
    // the waiting side reads as a decline. When the waiting side lets go of the Pending, the
    // question stops waiting: a later respond() for it answers false.
    agent_core::Pending<agent_core::Decision> decide(const agent_core::ApprovalRequest& request) override;

private:
    std::shared_ptr<RunHandle> handle_;
};

}  // namespace agent_ffi
