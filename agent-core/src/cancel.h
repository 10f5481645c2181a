#pragma once
// The cancel signal of one agent run: set once by whoever stops the run (the host, on any
// thread), seen by every operation of the run that may take long (model calls, back-off pauses,
// approval waits). Copies share one signal; a copy is cheap and may be handed to any thread.
// A blocking exchange of the platform layer (HTTP) takes it as its cancellation and registers a
// wake-up function that cancel() runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/cancellation.h"

namespace agent_core {

class CancelToken : public platform::Cancellation {
public:
    // A fresh signal that nobody has set.
    CancelToken();

    // Sets the signal, wakes everyone in wait_for and runs the registered wake-up functions.
    // Setting it twice is harmless.
    void cancel() const;
    // True once cancel() has been called on this signal.
    bool cancelled() const override;
    // Registers `wake` until the hook goes away (see platform::Cancellation).
    Hook on_cancel(std::function<void()> wake) const override;
    // Blocks for at most `timeout`; true when the signal is set (at once when it already was).
    bool wait_for(std::chrono::nanoseconds timeout) const;

    // A signal that nobody can set (for callers that have nothing to cancel with).
    static const CancelToken& never();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
        // Held while wake-up functions run or change, so a removed one is not running.
        std::mutex hooksMutex;
        std::map<std::uint64_t, std::function<void()>> hooks;
        std::uint64_t nextHook = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace agent_core
