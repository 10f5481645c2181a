#include "agent-core/src/cancel.h"

#include <algorithm>

namespace agent_core {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->changed.notify_all();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::nanoseconds timeout) const {
    // A far deadline would overflow the clock's arithmetic; a year is as good as forever here.
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

const CancelToken& CancelToken::never() {
    static const CancelToken token;
    return token;
}

}  // namespace agent_core
