/*
 * Keeps a one-way flag that reaches waiting threads by two routes: sleepers in wait_for are
 * notified through a condition variable, and registered wake functions are run by cancel(). The
 * flag and the hooks each have their own mutex.
 */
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
    // The flag's lock is already released here: on_cancel takes hooksMutex first and the flag's
    // mutex second, so nesting them the other way round could deadlock.
    std::lock_guard hooks(state_->hooksMutex);
    for (auto& [id, wake] : state_->hooks) wake();
    state_->hooks.clear();
}

platform::Cancellation::Hook CancelToken::on_cancel(std::function<void()> wake) const {
    // Held across check and insertion, so a concurrent cancel() is either seen here or finds the
    // hook in the list.
    std::lock_guard hooks(state_->hooksMutex);
    if (cancelled()) {
        wake();
        return Hook();
    }
    const auto id = state_->nextHook++;
    state_->hooks.emplace(id, std::move(wake));
    return Hook([state = state_, id] {
        std::lock_guard lock(state->hooksMutex);
        state->hooks.erase(id);
    });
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
