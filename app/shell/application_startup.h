#pragma once
// The application's start-up order, on the main thread, once the login shell's PATH has been
// adopted: the shared objects come first (the host model, the permission monitor, the updater);
// then, when no older copy of the application runs, the host model starts at once, else a task
// on a later turn of the main loop asks the older copies to quit and starts the model once they
// have gone (or the wait has ended); then the login item is repaired after a move, the
// permission monitor starts, and onboarding is offered on a later turn of the main loop.
// Every step is a function given by the caller, so the order is the same whatever runs it.

#include "app/host/main_thread.h"

#include <chrono>
#include <functional>
#include <memory>

namespace shell {

class ApplicationStartup {
public:
    // How long the older copies have to quit before the model starts anyway.
    static constexpr std::chrono::seconds otherCopiesTimeout{3};

    struct Services {
        // Where the later steps are queued; it must live until they have run.
        std::shared_ptr<host::MainThread> mainThread;
        // Creates the host model, the permission monitor and the updater, in that order.
        std::function<void()> touchSharedObjects;
        // Whether another copy of the application is running now.
        std::function<bool()> hasOtherRunningCopies;
        // Makes this process known to later copies; called once, right after the look above.
        std::function<void()> registerRunningCopy;
        // Asks the other copies to quit, then calls `done` on the main thread once all have quit or
        // `timeout` has passed; it must not block the main thread while it waits.
        std::function<void(std::chrono::milliseconds timeout, std::function<void()> done)>
            quitOtherRunningCopies;
        // The host model's start(): called exactly once.
        std::function<void()> startModel;
        std::function<void()> adoptLoginItemAfterMove;
        std::function<void()> startPermissionMonitor;
        // Opens onboarding when it is unfinished or a permission is missing.
        std::function<void()> presentOnboardingIfNeeded;
    };

    // Runs the order; returns before the tasks it queued on the main thread have run.
    static void run(const Services& services);
};

}  // namespace shell
