#pragma once
// What a blocking operation of the platform layer (an HTTP exchange, typing a text) asks to know
// whether it should stop, and how it gets woken when that happens while it waits. CancelSignal is
// the one set by hand (the agent runtime's cancel token, a session's input at its end);
// `Cancellation::none()` never fires. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

class Cancellation {
public:
    // Unregisters its wake-up function when it goes away; once the destructor has returned, the
    // function is not running and will not run again.
    class Hook {
    public:
        Hook() = default;
        explicit Hook(std::function<void()> remove) : remove_(std::move(remove)) {}
        ~Hook() { reset(); }
        Hook(Hook&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
        Hook& operator=(Hook&& other) noexcept {
            if (this != &other) {
                reset();
                remove_ = std::exchange(other.remove_, nullptr);
            }
            return *this;
        }
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

        void reset() {
            if (remove_) std::exchange(remove_, nullptr)();
        }

    private:
        std::function<void()> remove_;
    };

    virtual ~Cancellation() = default;

    // True once the operation should stop.
    virtual bool cancelled() const = 0;
    // Runs `wake` once, on the thread that cancels, when cancellation happens while the hook is
    // alive; when it already has happened, runs it at once on this thread. `wake` must be quick
    // and must not touch the hook.
    virtual Hook on_cancel(std::function<void()> wake) const = 0;

    // A cancellation that never happens.
    static const Cancellation& none();
};

// A signal set once by whoever stops the work (on any thread), seen by every operation of that
// work that may take long. Copies share one signal; a copy is cheap and may be handed to any
// thread.
class CancelSignal : public Cancellation {
public:
    // A fresh signal that nobody has set.
    CancelSignal();

    // Sets the signal, wakes everyone in wait_for and runs the registered wake-up functions.
    // Setting it twice is harmless.
    void cancel() const;
    // True once cancel() has been called on this signal.
    bool cancelled() const override;
    // Registers `wake` until the hook goes away (see Cancellation).
    Hook on_cancel(std::function<void()> wake) const override;
    // Blocks for at most `timeout`; true when the signal is set (at once when it already was).
    bool wait_for(std::chrono::nanoseconds timeout) const;

    // A signal that nobody can set (for callers that have nothing to cancel with).
    static const CancelSignal& never();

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

}  // namespace platform
