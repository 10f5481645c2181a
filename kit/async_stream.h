#pragma once
// A single-reader asynchronous stream with an unbounded buffer. Producers add elements from any
// thread through the stream's Continuation; the reader awaits them one by one with next(). The
// producer finishes the stream (optionally with an error, thrown to the reader after the
// buffered elements); the termination callback runs once when the stream ends, whether the
// producer finished it or the reader dropped it.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kit/transport.h"

namespace kit {

template <typename T>
class AsyncStream {
    struct State {
        std::mutex lock;
        std::deque<T> buffer;
        bool finished = false;
        std::exception_ptr failure;
        std::shared_ptr<ContinuationResumer<std::optional<T>>> waiter;
        bool terminated = false;
        std::function<void()> onTermination;

        // Called with `lock` held; the callback itself runs after the caller has released it.
        std::function<void()> terminate() {
            if (terminated) return nullptr;
            terminated = true;
            return std::exchange(onTermination, nullptr);
        }
    };

public:
    // The producer's side. Copyable; callable from any thread.
    class Continuation {
    public:
        // Adds an element; ignored once the stream has ended.
        void yield(T value) const {
            std::shared_ptr<ContinuationResumer<std::optional<T>>> waiter;
            {
                std::lock_guard guard(state_->lock);
                if (state_->finished) return;
                if (!state_->waiter) {
                    state_->buffer.push_back(std::move(value));
                    return;
                }
                waiter = std::exchange(state_->waiter, nullptr);
            }
            waiter->resumeReturning(std::optional<T>(std::move(value)));
        }

        // Ends the stream: the reader gets the buffered elements, then the end (or `failure`).
        void finish(std::exception_ptr failure = nullptr) const {
            std::shared_ptr<ContinuationResumer<std::optional<T>>> waiter;
            std::function<void()> onTermination;
            {
                std::lock_guard guard(state_->lock);
                if (state_->finished) return;
                state_->finished = true;
                state_->failure = failure;
                waiter = std::exchange(state_->waiter, nullptr);
                onTermination = state_->terminate();
            }
            if (waiter) {
                if (failure) {
                    waiter->resumeThrowing(failure);
                } else {
                    waiter->resumeReturning(std::optional<T>());
                }
            }
            if (onTermination) onTermination();
        }

        // Installs the termination callback; runs it at once when the stream has ended already.
        void onTermination(std::function<void()> callback) const {
            {
                std::lock_guard guard(state_->lock);
                if (!state_->terminated) {
                    state_->onTermination = std::move(callback);
                    return;
                }
            }
            callback();
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A new stream and the producer's handle to it.
    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { abandon(); }

    // The next element, or none once the stream has finished; rethrows the producer's failure.
    boost::asio::awaitable<std::optional<T>> next() {
        auto begin = [state = state_](std::shared_ptr<ContinuationResumer<std::optional<T>>> resumer) {
            std::unique_lock guard(state->lock);
            if (!state->buffer.empty()) {
                auto value = std::move(state->buffer.front());
                state->buffer.pop_front();
                guard.unlock();
                resumer->resumeReturning(std::optional<T>(std::move(value)));
            } else if (state->finished) {
                auto failure = state->failure;
                guard.unlock();
                if (failure) {
                    resumer->resumeThrowing(failure);
                } else {
                    resumer->resumeReturning(std::optional<T>());
                }
            } else {
                state->waiter = std::move(resumer);
            }
        };
        co_return co_await awaitResumer<std::optional<T>>(begin);
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The reader has gone: drop what is buffered and end the stream.
    void abandon() {
        if (!state_) return;
        std::function<void()> onTermination;
        std::deque<T> dropped;
        {
            std::lock_guard guard(state_->lock);
            state_->finished = true;
            state_->waiter = nullptr;
            dropped.swap(state_->buffer);
            onTermination = state_->terminate();
        }
        if (onTermination) onTermination();
        state_ = nullptr;
    }

    std::shared_ptr<State> state_;
};

}  // namespace kit
