#include "agent-ffi/src/channel_approver.h"

#include <string>
#include <utility>

namespace agent_ffi {

agent_core::Pending<agent_core::Decision> ChannelApprover::decide(
    const agent_core::ApprovalRequest& request) {
    auto [pending, promise] = agent_core::Pending<agent_core::Decision>::channel();
    const std::uint64_t ticket = handle_->park(request.id, std::move(promise));
    // The waiting side letting go takes its entry away, unless an answer or a newer question of
    // the same id already did.
    pending.on_release([handle = std::weak_ptr<RunHandle>(handle_), id = request.id, ticket] {
        if (auto owner = handle.lock()) owner->unpark(id, ticket);
    });
    return pending;
}

}  // namespace agent_ffi
