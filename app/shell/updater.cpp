/*
 * Makes an update framework only when there is a usable key and a factory; otherwise the updater
 * just carries the text that says why. A framework is made with the updater as its delegate, then
 * observed, then started. Its check flag reaches the observable value through a task posted to the
 * main thread, while delegate calls set the pending version directly.
 */
#include "app/shell/updater.h"

#include <string_view>

#ifndef VELMORA_UPDATE_SIGNING_KEY
#define VELMORA_UPDATE_SIGNING_KEY ""
#endif

namespace shell {

namespace {

// Empty text counts as blank too: the search finds no other character and returns npos.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

std::string Updater::bundledSigningKey() {
    return VELMORA_UPDATE_SIGNING_KEY;
}

std::string updatesUnavailableText(const std::string& site) {
    return "This build has no update signing key, so it cannot verify updates. Get new versions from " +
           site + ".";
}

std::shared_ptr<Updater> Updater::create(const std::optional<std::string>& signingKey,
                                         const std::string& site, UpdateFrameworkFactory makeFramework,
                                         std::shared_ptr<host::MainThread> mainThread) {
    const bool available = signingKey && !blank(*signingKey) && makeFramework;
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Updater> updater(
        new Updater(available ? std::nullopt : std::optional<std::string>(updatesUnavailableText(site)),
                    std::move(mainThread)));
    if (!available) return updater;

    updater->controller_ = makeFramework(*updater);
    if (!updater->controller_) return updater;
    UpdateFramework* framework = updater->controller_.get();
    // The flag may change on any thread: read it there, apply it on the main thread.
    framework->observeCanCheckForUpdates(
        [framework, weak = std::weak_ptr<Updater>(updater), mainThread = updater->mainThread_] {
            const bool canCheck = framework->canCheckForUpdates();
            mainThread->post([weak, canCheck] {
                // Holding only a weak pointer, a task that runs after the updater is gone does
                // nothing.
                if (const auto self = weak.lock()) self->canCheckForUpdates.set(canCheck);
            });
        });
    // Started last, so that a flag change during the start already has its observer.
    framework->startUpdater();
    return updater;
}

Updater::Updater(std::optional<std::string> unavailableReason, std::shared_ptr<host::MainThread> mainThread)
    : unavailableReason_(std::move(unavailableReason)), mainThread_(std::move(mainThread)) {}

Updater::~Updater() = default;

void Updater::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

// When the framework shows the update itself, the pending version keeps its value.
void Updater::willHandleShowingUpdate(bool handleShowing, const std::string& displayVersion) {
    if (!handleShowing) pendingUpdateVersion.set(displayVersion);
}

}  // namespace shell
