#pragma once
// Connects the application to the update framework: decides whether one is used at all (only
// with an update signing key), starts it, mirrors whether a check is possible and whether an
// update waits for the user, and starts a check on the user's behalf. Without a key no
// framework is made and nothing is ever downloaded; the reason shows in the menu window.
// Main thread only.

#include "app/host/main_thread.h"
#include "app/host/observable.h"
#include "app/shell/update_framework.h"

#include <memory>
#include <optional>
#include <string>

namespace shell {

class Updater final : public UpdateFrameworkDelegate, public std::enable_shared_from_this<Updater> {
public:
    // The build's update signing key: empty in this build (VELMORA_UPDATE_SIGNING_KEY).
    static std::string bundledSigningKey();
    // The product's site named when updates are unavailable, unless a setting names another.
    static constexpr const char* defaultSite = "https://velmora.app";

    // `signingKey` none or blank (whitespace only): unavailable, `makeFramework` is never called.
    static std::shared_ptr<Updater> create(const std::optional<std::string>& signingKey,
                                           const std::string& site, UpdateFrameworkFactory makeFramework,
                                           std::shared_ptr<host::MainThread> mainThread);
    ~Updater() override;

    // The two sentences shown when this build cannot verify updates; none when it can.
    const std::optional<std::string>& unavailableReason() const { return unavailableReason_; }
    host::Observable<bool> canCheckForUpdates{false};
    host::Observable<std::optional<std::string>> pendingUpdateVersion;

    // A check on the user's behalf; nothing without a framework.
    void checkForUpdates();

    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(bool immediateFocus) override { return immediateFocus; }
    void willHandleShowingUpdate(bool handleShowing, const std::string& displayVersion) override;
    void didReceiveUserAttention() override { pendingUpdateVersion.set(std::nullopt); }
    void willFinishUpdateSession() override { pendingUpdateVersion.set(std::nullopt); }

private:
    Updater(std::optional<std::string> unavailableReason, std::shared_ptr<host::MainThread> mainThread);

    std::optional<std::string> unavailableReason_;
    std::shared_ptr<host::MainThread> mainThread_;
    std::unique_ptr<UpdateFramework> controller_;
};

// "This build has no update signing key, so it cannot verify updates. Get new versions from {site}."
std::string updatesUnavailableText(const std::string& site);

}  // namespace shell
