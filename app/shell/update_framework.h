#pragma once
// A software-update framework as the Updater drives it: it looks for updates, verifies them with
// the build's update signing key and shows its own windows. Debian has none (apt owns updates),
// so this build runs without one; the contract lets a framework be added without touching the
// views.

#include <functional>
#include <memory>
#include <string>

namespace shell {

// What the framework asks of, and tells, the application. Main thread.
class UpdateFrameworkDelegate {
public:
    virtual ~UpdateFrameworkDelegate() = default;
    // Whether the application announces updates found by scheduled checks gently itself.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    // Whether the framework shows an update found by a scheduled check itself.
    virtual bool shouldHandleShowingScheduledUpdate(bool immediateFocus) = 0;
    // The framework is about to show (`handleShowing`) an update, or leaves it to the application.
    virtual void willHandleShowingUpdate(bool handleShowing, const std::string& displayVersion) = 0;
    // The user attended to the update shown.
    virtual void didReceiveUserAttention() = 0;
    // The update cycle is about to end.
    virtual void willFinishUpdateSession() = 0;
};

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // Calls `changed` once at once and again whenever the can-check flag changes, on any thread.
    virtual void observeCanCheckForUpdates(std::function<void()> changed) = 0;
    // The flag now; any thread.
    virtual bool canCheckForUpdates() const = 0;
    // Starts the framework's updater (scheduled checks begin).
    virtual void startUpdater() = 0;
    // A check the user asked for; the framework shows its own windows.
    virtual void checkForUpdates() = 0;
};

// Makes the framework with the Updater as its delegate (which outlives it).
using UpdateFrameworkFactory = std::function<std::unique_ptr<UpdateFramework>(UpdateFrameworkDelegate&)>;

}  // namespace shell
