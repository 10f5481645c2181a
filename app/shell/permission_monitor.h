#pragma once
// The one place that knows whether Accessibility and Screen Recording are granted. It probes
// both, keeps the result in an observable snapshot, helps the user switch a permission on,
// remembers across launches which permissions were ever granted, and reports when one that had
// been on is turned off (a revocation). It probes again when the application becomes active,
// when the computer wakes, after an accessibility announcement (at once and 0.75 s later) and on
// a poll every 30 s, or every second while a window showing permissions is open (for at most
// 600 s after the latest beginWatching()). Times count through suspend. Main thread only.

#include "app/host/deadline_scheduler.h"
#include "app/host/main_thread.h"
#include "app/host/observable.h"
#include "app/host/user_defaults.h"
#include "app/shell/system_events.h"
#include "platform/permission_probe.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace shell {

using platform::Permission;

enum class PermissionStatus { granted, missing, revoked };

struct PermissionSnapshot {
    PermissionStatus accessibility = PermissionStatus::missing;
    PermissionStatus screenRecording = PermissionStatus::missing;

    PermissionStatus status(Permission permission) const {
        return permission == Permission::accessibility ? accessibility : screenRecording;
    }
    void setStatus(Permission permission, PermissionStatus status) {
        (permission == Permission::accessibility ? accessibility : screenRecording) = status;
    }
    friend bool operator==(const PermissionSnapshot&, const PermissionSnapshot&) = default;
};

// A consumer of revocations; destroying or cancelling it ends the deliveries.
class RevocationSubscription {
public:
    virtual ~RevocationSubscription() = default;
    virtual void cancel() = 0;
};

class PermissionMonitor : public std::enable_shared_from_this<PermissionMonitor> {
public:
    static constexpr std::chrono::seconds idlePollInterval{30};
    static constexpr std::chrono::seconds watchedPollInterval{1};
    static constexpr std::chrono::seconds watchWindow{600};
    static constexpr std::chrono::milliseconds accessibilityFollowUp{750};
    // The settings panes fix() asks to open, one per permission.
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr const char* screenRecordingSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    struct Services {
        std::shared_ptr<host::UserDefaults> defaults;  // where "permissionsEverGranted" is kept
        std::shared_ptr<platform::PermissionProbe> probe;
        std::shared_ptr<host::MainThread> mainThread;
        std::shared_ptr<host::DeadlineScheduler> deadlines;  // a clock that counts through suspend
        std::shared_ptr<SystemEvents> events;
        std::function<void(const std::string&)> openURL;   // opens a settings pane; result unused
        std::function<host::BootClock::time_point()> now;  // none: host::BootClock::now
    };

    // Reads the stored list and probes both permissions; starts no observer and no poll.
    static std::shared_ptr<PermissionMonitor> create(Services services);
    PermissionMonitor(const PermissionMonitor&) = delete;
    PermissionMonitor& operator=(const PermissionMonitor&) = delete;

    host::Observable<PermissionSnapshot> snapshot;
    host::Observable<std::optional<Permission>> lastRevocation;
    host::Observable<bool> screenRecordingRequested{false};

    // Subscribes to the system events and starts polling; a second call does nothing.
    void start();
    // Probes both permissions now; announces each granted-to-not-granted edge.
    void refresh();
    // A window showing permissions opened (fast polling) or closed; calls must pair up.
    void beginWatching();
    void endWatching();
    // Asks for the permission, opens its settings pane, then probes again.
    void fix(Permission permission);
    // Delivers each later revocation to `consumer`, on a later turn of the main thread.
    std::unique_ptr<RevocationSubscription> revocations(std::function<void(Permission)> consumer);

    // What the system events do; the desktop's event source calls them.
    void applicationBecameActive() { refresh(); }
    void systemWoke() { refresh(); }
    // Probes at once and again 0.75 s later (the settings apply a little after the announcement).
    void accessibilityChanged();

    int watchers() const { return watchers_; }
    const std::set<Permission>& everGranted() const { return everGranted_; }
    std::size_t revocationConsumers() const { return consumers_.size(); }

private:
    struct Consumer;
    class Subscription;

    explicit PermissionMonitor(Services services);
    void evaluateAtLaunch();
    PermissionStatus evaluate(Permission permission, bool granted);
    void persistEverGranted();
    void restartPolling();
    void schedulePoll();
    std::chrono::nanoseconds nextPollInterval();
    host::BootClock::time_point now() const;

    Services services_;
    std::set<Permission> everGranted_;
    int watchers_ = 0;
    std::optional<host::BootClock::time_point> watchStartedAt_;
    std::unique_ptr<host::ScheduledDeadline> pollDeadline_;
    std::uint64_t pollGeneration_ = 0;
    bool started_ = false;
    std::uint64_t nextConsumerId_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Consumer>> consumers_;
};

}  // namespace shell
