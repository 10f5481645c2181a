/*
 * Carries a stop request to threads that poll, sleep or block elsewhere. Cancelling sets a flag
 * under one mutex, wakes the sleepers, then runs the registered functions under a second mutex.
 * Registration takes the second before the first, while cancelling never holds both, so the two
 * cannot deadlock.
 */
#include "platform/cancellation.h"

#include <algorithm>

namespace platform {

namespace {

class NeverCancelled final : public Cancellation {
public:
    bool cancelled() const override { return false; }
    Hook on_cancel(std::function<void()>) const override { return Hook(); }
};

}  // namespace

const Cancellation& Cancellation::none() {
    static const NeverCancelled never;
    return never;
}

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->changed.notify_all();
    std::lock_guard hooks(state_->hooksMutex);
    for (auto& [id, wake] : state_->hooks) wake();
    state_->hooks.clear();
}

Cancellation::Hook CancelSignal::on_cancel(std::function<void()> wake) const {
    // Held across the check and the insertion: a cancel() that sets the flag after the check waits
    // for this lock, then finds the new hook and runs it.
    std::lock_guard hooks(state_->hooksMutex);
    if (cancelled()) {
        wake();
        return Hook();
    }
    const auto id = state_->nextHook++;
    state_->hooks.emplace(id, std::move(wake));
    // Sharing the state lets a hook outlive its signal; once cancel() has emptied the map, the
    // erase finds nothing.
    return Hook([state = state_, id] {
        std::lock_guard lock(state->hooksMutex);
        state->hooks.erase(id);
    });
}

bool CancelSignal::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelSignal::wait_for(std::chrono::nanoseconds timeout) const {
    // A far deadline would overflow the clock's arithmetic; a year is as good as forever here.
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

const CancelSignal& CancelSignal::never() {
    static const CancelSignal token;
    return token;
}

}  // namespace platform
