/*
 * Turns the probe's yes or no for each permission into a status, and announces the ones that were
 * turned off. The poll loop, the system events, beginWatching() and fix() all lead to refresh(),
 * which updates the set of permissions ever granted, the last revocation and the snapshot, and
 * posts revocations to the consumers. create() takes a first reading but starts no polling.
 * Deadline callbacks hold the monitor weakly and post to the main thread before they touch it.
 */
#include "app/shell/permission_monitor.h"

#include "platform/log.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace shell {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("permissions");
    return logger;
}

}  // namespace

// Shared by the monitor's map, the subscription and each posted delivery, so a delivery can still
// check `active` after the map entry is gone.
struct PermissionMonitor::Consumer {
    std::function<void(Permission)> deliver;
    bool active = true;
};

class PermissionMonitor::Subscription final : public RevocationSubscription {
public:
    Subscription(std::weak_ptr<PermissionMonitor> monitor, std::shared_ptr<host::MainThread> mainThread,
                 std::shared_ptr<Consumer> consumer, std::uint64_t id)
        : monitor_(std::move(monitor)),
          mainThread_(std::move(mainThread)),
          consumer_(std::move(consumer)),
          id_(id) {}
    // Dropping the handle ends the subscription, so a consumer has to keep it for as long as it
    // wants deliveries.
    ~Subscription() override { cancel(); }

    void cancel() override {
        if (!consumer_->active) return;
        // The flag works at once, also on deliveries already posted, which test it before they
        // call the consumer.
        consumer_->active = false;
        // The entry goes on a later turn of the main thread, as a consumer may cancel from
        // inside a delivery.
        mainThread_->post([monitor = monitor_, id = id_] {
            if (const auto self = monitor.lock()) self->consumers_.erase(id);
        });
    }

private:
    std::weak_ptr<PermissionMonitor> monitor_;
    std::shared_ptr<host::MainThread> mainThread_;
    std::shared_ptr<Consumer> consumer_;
    std::uint64_t id_;
};

std::shared_ptr<PermissionMonitor> PermissionMonitor::create(Services services) {
    std::shared_ptr<PermissionMonitor> monitor(new PermissionMonitor(std::move(services)));
    monitor->evaluateAtLaunch();
    return monitor;
}

PermissionMonitor::PermissionMonitor(Services services) : services_(std::move(services)) {}

host::BootClock::time_point PermissionMonitor::now() const {
    return services_.now ? services_.now() : host::BootClock::now();
}

// Also records a grant, and nothing here takes one out of the set again. A permission that is off
// therefore reads as revoked if it was ever granted, and as missing otherwise.
PermissionStatus PermissionMonitor::evaluate(Permission permission, bool granted) {
    if (granted) {
        everGranted_.insert(permission);
        return PermissionStatus::granted;
    }
    return everGranted_.contains(permission) ? PermissionStatus::revoked : PermissionStatus::missing;
}

void PermissionMonitor::evaluateAtLaunch() {
    // Has to come before the probing below: without the stored names, a permission turned off
    // between two runs would read as missing instead of revoked.
    if (const auto stored = services_.defaults->get(host::defaults::permissionsEverGranted)) {
        for (const auto& name : *stored) {
            // Names that match no permission are skipped, and persistEverGranted() then stores the
            // list without them.
            if (const auto permission = platform::permissionFromRawValue(name))
                everGranted_.insert(*permission);
        }
    }
    PermissionSnapshot initial;
    std::optional<Permission> revoked;
    for (const auto permission : platform::allPermissions) {
        const auto status = evaluate(permission, services_.probe->isGranted(permission));
        initial.setStatus(permission, status);
        // When several are off, the last one in the order of `allPermissions` is the one named.
        if (status == PermissionStatus::revoked) revoked = permission;
    }
    // Found off at launch: marked and named, but no announcement (no consumer exists yet).
    lastRevocation.set(revoked);
    snapshot.set(initial);
    persistEverGranted();
}

void PermissionMonitor::refresh() {
    const PermissionSnapshot old = snapshot.get();
    PermissionSnapshot next = old;
    for (const auto permission : platform::allPermissions) {
        const bool granted = services_.probe->isGranted(permission);
        const auto evaluated = evaluate(permission, granted);
        if (granted) {
            if (lastRevocation.get() == permission) lastRevocation.set(std::nullopt);
        } else if (old.status(permission) == PermissionStatus::granted) {
            lastRevocation.set(permission);
            for (const auto& [id, consumer] : consumers_) {
                // Posted rather than called, so consumers run after this method has set the new
                // snapshot and cannot change the map during the loop.
                services_.mainThread->post([consumer, permission] {
                    if (consumer->active) consumer->deliver(permission);
                });
            }
        }
        next.setStatus(permission, evaluated);
    }
    if (next.screenRecording == PermissionStatus::granted && screenRecordingRequested.get())
        screenRecordingRequested.set(false);
    persistEverGranted();
    // Set last, so that observers of the snapshot find the other values already up to date.
    snapshot.set(next);
}

void PermissionMonitor::persistEverGranted() {
    std::vector<std::string> names;
    for (const auto permission : everGranted_) names.emplace_back(platform::rawValue(permission));
    // A fixed order lets the comparison below find equal lists equal.
    std::sort(names.begin(), names.end());
    // refresh() comes here on every poll, and this keeps it from writing each time. A missing
    // setting differs from an empty list, so a first run with nothing granted stores an empty one.
    if (services_.defaults->get(host::defaults::permissionsEverGranted) == names) return;
    try {
        services_.defaults->set(host::defaults::permissionsEverGranted, names);
    } catch (const std::exception& error) {
        log().error("could not store " + std::string(host::defaults::permissionsEverGranted.name) + ": " +
                    error.what());
    }
}

void PermissionMonitor::start() {
    if (started_) return;
    started_ = true;
    // Without system events the monitor relies on polling alone.
    if (services_.events) {
        const std::weak_ptr<PermissionMonitor> weak = weak_from_this();
        services_.events->subscribe(SystemEvents::Handlers{
            [weak] {
                if (const auto self = weak.lock()) self->applicationBecameActive();
            },
            [weak] {
                if (const auto self = weak.lock()) self->systemWoke();
            },
            [weak] {
                if (const auto self = weak.lock()) self->accessibilityChanged();
            },
        });
    }
    restartPolling();
}

void PermissionMonitor::accessibilityChanged() {
    refresh();
    // The handle is not kept: nothing cancels the follow-up.
    services_.deadlines->schedule(accessibilityFollowUp,
                                  [weak = weak_from_this(), mainThread = services_.mainThread] {
                                      mainThread->post([weak] {
                                          if (const auto self = weak.lock()) self->refresh();
                                      });
                                  });
}

void PermissionMonitor::beginWatching() {
    ++watchers_;
    // Every call renews the start of the watch window, but only the first watcher restarts the
    // loop.
    watchStartedAt_ = now();
    refresh();
    if (watchers_ == 1) restartPolling();
}

void PermissionMonitor::endWatching() {
    const int remaining = watchers_ - 1;
    // The count can already be 0 here, because nextPollInterval() drops it when the watch window
    // runs out. One watcher closing after that gives -1, which is held at 0.
    watchers_ = std::max(remaining, 0);
    if (remaining <= 0) {
        watchStartedAt_.reset();
        restartPolling();
    }
}

void PermissionMonitor::fix(Permission permission) {
    services_.probe->request(permission);
    if (services_.openURL) {
        services_.openURL(permission == Permission::accessibility ? accessibilitySettingsURL
                                                                  : screenRecordingSettingsURL);
    }
    // Set before the refresh, which clears it again if the permission turns out to be granted.
    if (permission == Permission::screenRecording) screenRecordingRequested.set(true);
    refresh();
}

std::unique_ptr<RevocationSubscription> PermissionMonitor::revocations(
    std::function<void(Permission)> consumer) {
    // Ids are not reused, so a cancelled subscription's late erase cannot hit a newer consumer.
    const auto id = nextConsumerId_++;
    auto entry = std::make_shared<Consumer>(Consumer{std::move(consumer)});
    consumers_.emplace(id, entry);
    return std::make_unique<Subscription>(weak_from_this(), services_.mainThread, std::move(entry), id);
}

void PermissionMonitor::restartPolling() {
    if (pollDeadline_) pollDeadline_->cancel();
    // cancel() cannot take back a wake-up already posted to the main thread. With the generation
    // raised from 4 to 5, one that carries 4 returns without polling, and only one loop goes on.
    ++pollGeneration_;
    schedulePoll();
}

std::chrono::nanoseconds PermissionMonitor::nextPollInterval() {
    if (watchers_ < 1 || !watchStartedAt_) return idlePollInterval;
    if (now() - *watchStartedAt_ > watchWindow) {
        // The window expired: the count of open windows is dropped, not just ignored.
        watchers_ = 0;
        watchStartedAt_.reset();
        return idlePollInterval;
    }
    return watchedPollInterval;
}

void PermissionMonitor::schedulePoll() {
    const auto interval = nextPollInterval();
    // Each deadline covers one round. The interval is worked out anew every time, so the end of
    // the watch window takes effect at the next scheduling.
    pollDeadline_ = services_.deadlines->schedule(
        interval, [weak = weak_from_this(), mainThread = services_.mainThread, generation = pollGeneration_] {
            mainThread->post([weak, generation] {
                const auto self = weak.lock();
                // A restarted loop leaves the old one's wake-up without effect.
                if (!self || self->pollGeneration_ != generation) return;
                self->refresh();
                self->schedulePoll();
            });
        });
}

}  // namespace shell
