#pragma once
// A result that another thread delivers later, and the waker a blocked thread parks on while
// it waits for it. The run's approval wait uses them: the approver hands back a Pending
// decision, the waiting thread polls it and parks on its Waker, and the answer (or the
// ticker, or a cancel) wakes it. Every type here may be shared between threads.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace agent_core {

// Wakes one parked thread. A wake that comes before the wait is kept, so none is lost.
class Waker {
public:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }
    // Blocks until a wake has come since the last wait returned, then takes it.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return woken_; });
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
};

template <class T>
class Promise;

// The receiving side of a result delivered once.
template <class T>
class Pending {
public:
    // A result that is already there: the first poll gives it.
    static Pending ready(T value) {
        Pending pending;
        pending.state_->value = std::move(value);
        pending.state_->done = true;
        return pending;
    }
    // A pending result and the promise that delivers it.
    static std::pair<Pending, Promise<T>> channel() {
        Pending pending;
        return {pending, Promise<T>(pending.state_)};
    }

    // Takes the value when it has come. Otherwise keeps `waker` (replacing and releasing the
    // one kept before), to be woken when the value comes or the promise is dropped unkept.
    std::optional<T> poll(const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            state_->waker.reset();
            return out;
        }
        if (!state_->done) state_->waker = waker;
        return std::nullopt;
    }
    // True when the value has been delivered and taken, or the promise was dropped unkept:
    // nothing more will come.
    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done && !state_->value;
    }

private:
    friend class Promise<T>;
    struct State {
        mutable std::mutex mutex;
        std::optional<T> value;
        bool done = false;  // delivered, or the promise is gone
        std::shared_ptr<Waker> waker;
    };
    Pending() : state_(std::make_shared<State>()) {}
    std::shared_ptr<State> state_;
};

// The delivering side. Movable, not copyable; dropping it unkept finishes the Pending without
// a value.
template <class T>
class Promise {
public:
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { abandon(); }

    // Delivers the value and wakes the waiting side; a second delivery is ignored.
    void set(T value) {
        if (!state_) return;
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
            state_->value = std::move(value);
            state_->done = true;
            waker = std::move(state_->waker);
        }
        if (waker) waker->wake();
        state_.reset();
    }

private:
    friend class Pending<T>;
    using State = typename Pending<T>::State;
    explicit Promise(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void abandon() {
        if (!state_) return;
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(state_->mutex);
            state_->done = true;
            waker = std::move(state_->waker);
        }
        if (waker) waker->wake();
        state_.reset();
    }
    std::shared_ptr<State> state_;
};

}  // namespace agent_core
