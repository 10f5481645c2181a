#pragma once
// The cancel signal of one agent run: set once by whoever stops the run (the host, on any
// thread), seen by every operation of the run that may take long (model calls, back-off pauses,
// approval waits). Copies share one signal; a copy is cheap and may be handed to any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace agent_core {

class CancelToken {
public:
    // A fresh signal that nobody has set.
    CancelToken();

    // Sets the signal and wakes everyone in wait_for. Setting it twice is harmless.
    void cancel() const;
    // True once cancel() has been called on this signal.
    bool cancelled() const;
    // Blocks for at most `timeout`; true when the signal is set (at once when it already was).
    bool wait_for(std::chrono::nanoseconds timeout) const;

    // A signal that nobody can set (for callers that have nothing to cancel with).
    static const CancelToken& never();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace agent_core
