#pragma once
// A result that another thread delivers later, and the waker a blocked thread parks on while
// it waits for it. The run's approval wait uses them: the approver hands back a Pending
// decision, the waiting thread polls it and parks on its Waker, and the answer (or the
// ticker, or a cancel) wakes it. When the waiting side gives up, its Pending lets go, so the
// approver can forget the question and a late answer is told it came too late. Every type
// here may be shared between threads.

#include <condition_variable>
#include <functional>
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

// The receiving side of a result delivered once. Copies share one receiving side, which lets go
// when the last copy is dropped or when close() is called: from then on a delivery is refused
// (Promise::set says so) and the release function given to on_release runs, once.
template <class T>
class Pending {
public:
    // A result that is already there: the first poll gives it.
    static Pending ready(T value) {
        Pending pending;
        pending.receiver_->state->value = std::move(value);
        pending.receiver_->state->done = true;
        return pending;
    }
    // A pending result and the promise that delivers it.
    static std::pair<Pending, Promise<T>> channel() {
        Pending pending;
        return {pending, Promise<T>(pending.receiver_->state)};
    }

    // Takes the value when it has come. Otherwise keeps `waker` (replacing and releasing the
    // one kept before), to be woken when the value comes or the promise is dropped unkept.
    std::optional<T> poll(const std::shared_ptr<Waker>& waker) {
        State& state = *receiver_->state;
        std::lock_guard lock(state.mutex);
        if (state.value) {
            std::optional<T> out = std::move(state.value);
            state.value.reset();
            state.waker.reset();
            return out;
        }
        if (!state.done && !state.closed) state.waker = waker;
        return std::nullopt;
    }
    // True when nothing more will come: the value has been delivered and taken, the promise was
    // dropped unkept, or the waiting side has let go.
    bool finished() const {
        const State& state = *receiver_->state;
        std::lock_guard lock(state.mutex);
        return (state.done || state.closed) && !state.value;
    }

    // The waiting side gives up: a later delivery is refused and the release function runs.
    // Gives the value when it had come and was not taken yet, so an answer that arrived just
    // before is not lost. Closing twice is harmless.
    std::optional<T> close() { return receiver_->close(); }

    // `release` runs once, on the thread that lets go (close() or dropping the last copy),
    // outside every lock of this channel. Replaces a release function given before; runs at
    // once when the waiting side has already let go.
    void on_release(std::function<void()> release) {
        State& state = *receiver_->state;
        {
            std::lock_guard lock(state.mutex);
            if (!state.closed) {
                state.release = std::move(release);
                return;
            }
        }
        if (release) release();
    }

private:
    friend class Promise<T>;
    struct State {
        mutable std::mutex mutex;
        std::optional<T> value;
        bool done = false;    // delivered, or the promise is gone
        bool closed = false;  // the waiting side has let go
        std::shared_ptr<Waker> waker;
        std::function<void()> release;
    };
    // Shared by the copies of one Pending; its end is the waiting side letting go.
    struct Receiver {
        std::shared_ptr<State> state = std::make_shared<State>();

        Receiver() = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        std::optional<T> close() {
            std::optional<T> left;
            std::function<void()> release;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) return std::nullopt;
                state->closed = true;
                left = std::move(state->value);
                state->value.reset();
                waker = std::move(state->waker);
                release = std::move(state->release);
            }
            waker.reset();
            if (release) release();
            return left;
        }
    };
    Pending() : receiver_(std::make_shared<Receiver>()) {}
    std::shared_ptr<Receiver> receiver_;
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

    // Delivers the value and wakes the waiting side. True when the waiting side got it; false
    // when it had already let go (the value is dropped) or for a second delivery.
    bool set(T value) {
        if (!state_) return false;
        std::shared_ptr<State> state = std::move(state_);
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(state->mutex);
            if (state->done) return false;
            state->done = true;
            if (state->closed) return false;
            state->value = std::move(value);
            waker = std::move(state->waker);
        }
        if (waker) waker->wake();
        return true;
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
