#pragma once
// What a blocking operation of the platform layer (an HTTP exchange) asks to know whether it
// should stop, and how it gets woken when that happens while it waits. The agent runtime's cancel
// token is one; `Cancellation::none()` never fires. Any thread.

#include <functional>
#include <memory>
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

}  // namespace platform
