/*
 * Runs a detached thread that sleeps, checks a stop flag and wakes the current waker; it shares
 * one state block with the Ticker that started it, so the state outlives whichever side ends
 * first.
 */
#include "agent-core/src/ticker.h"

#include <thread>

namespace agent_core {

Ticker Ticker::start() {
    auto shared = std::make_shared<Shared>();
    std::thread([shared] {
        for (;;) {
            std::this_thread::sleep_for(kInterval);
            if (shared->stop.load(std::memory_order_acquire)) return;
            // The waker is copied out under the lock and woken after the lock is released, so a
            // slow wake() can't hold up wake_with() on the waiting thread.
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard lock(shared->mutex);
                waker = shared->waker;
            }
            if (waker) waker->wake();
        }
    }).detach();
    return Ticker(std::move(shared));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Ticker::~Ticker() {
    stop();
}

void Ticker::stop() {
    if (shared_) shared_->stop.store(true, std::memory_order_release);
    shared_.reset();
}

void Ticker::wake_with(std::shared_ptr<Waker> waker) {
    if (!shared_) return;  // moved from: no thread to hand the waker to
    std::shared_ptr<Waker> old;
    {
        std::lock_guard lock(shared_->mutex);
        old = std::exchange(shared_->waker, std::move(waker));
    }
    // `old` is released here, outside the lock.
}

}  // namespace agent_core
