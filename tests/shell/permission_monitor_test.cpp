/*
 * Checks a permission monitor against fakes: it probes two permissions, reports each as granted,
 * missing or revoked, and keeps a stored list of those once granted. Each test sets the probe's
 * answers, makes a monitor and calls it directly or moves fake time, then compares the observable
 * values, the settings file and the number of probes. State changes are visible as soon as a
 * refresh returns, while revocation announcements arrive only when the main thread is drained.
 * Timed polling needs both the scheduler advanced and the main thread drained, which the fixture's
 * helpers do together.
 */
#include "app/shell/permission_monitor.h"

#include "platform/fake/fake_log_sink.h"
#include "tests/shell/permission_monitor_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::Permission;
using shell::PermissionMonitor;
using shell::PermissionSnapshot;
using shell::PermissionStatus;

namespace {

constexpr auto granted = PermissionStatus::granted;
constexpr auto missing = PermissionStatus::missing;
constexpr auto revoked = PermissionStatus::revoked;

// GoogleTest builds a new fixture for each test, so the temporary folder, probe, clock and
// subscriptions start fresh each time. Inside one test they are shared, so a second monitor made
// there sees what the first one stored.
class PermissionMonitorTest : public testing::Test, protected shell_test::PermissionMonitorParts {
protected:
    std::shared_ptr<PermissionMonitor> make() { return makeMonitor(); }
    // Moves time on in steps of at most a second, running what falls due on the main thread.
    void advance(std::chrono::nanoseconds total) {
        while (total > 0ns) {
            // Small steps let a poll that runs in the drain arm its next sleep before time moves
            // on. A single 60 s jump with one drain could not show two 30 s polls. A remainder
            // under a second is taken whole, so 19250ms becomes nineteen steps of 1 s and one of
            // 250 ms.
            const auto step = std::min<std::chrono::nanoseconds>(total, 1s);
            scheduler->advance(step);
            mainThread->drain();
            total -= step;
        }
    }
    // Refreshes (pairs of probes) during `total`.
    int refreshesDuring(std::chrono::nanoseconds total) {
        const int before = probe->probes();
        advance(total);
        // One refresh asks the probe once for each of the two permissions, so 10 probes count as 5
        // refreshes. Only probes made while time advances are counted; a refresh made directly by
        // a call has to be measured around that call.
        return (probe->probes() - before) / 2;
    }
};

TEST_F(PermissionMonitorTest, LaunchReadsTheStoredListAndProbesWithoutAnnouncing) {
    struct Case {
        const char* name;
        // Null stands for no settings file at all; other values are written as the stored list,
        // even when malformed.
        nlohmann::json stored;
        bool accessibility, screenRecording;
        PermissionSnapshot snapshot;
        std::optional<Permission> lastRevocation;
        nlohmann::json storedAfter;
        // Whether the file's text differs after launch, which includes a file that launch created.
        bool rewritten;
    };
    // An off permission reads revoked if the stored list names it and missing otherwise. With both
    // revoked at launch, lastRevocation ends on screenRecording, the later of the two. One element
    // that is no string discards the whole list, so accessibility reads missing there, whereas an
    // unknown name is dropped alone and its neighbours still count.
    const std::vector<Case> cases = {
        {"first launch",
         nullptr,
         false,
         false,
         {missing, missing},
         std::nullopt,
         nlohmann::json::array(),
         true},
        {"accessibility revoked",
         {"accessibility"},
         false,
         true,
         {revoked, granted},
         Permission::accessibility,
         {"accessibility", "screenRecording"},
         true},
        {"both revoked",
         {"accessibility", "screenRecording"},
         false,
         false,
         {revoked, revoked},
         Permission::screenRecording,
         {"accessibility", "screenRecording"},
         false},
        {"unsorted rewritten",
         {"screenRecording", "accessibility"},
         true,
         true,
         {granted, granted},
         std::nullopt,
         {"accessibility", "screenRecording"},
         true},
        {"not an array", 42, true, false, {granted, missing}, std::nullopt, {"accessibility"}, true},
        {"not all strings",
         {"accessibility", 3},
         false,
         false,
         {missing, missing},
         std::nullopt,
         nlohmann::json::array(),
         true},
        {"unknown names skipped",
         {"camera", "screenRecording"},
         false,
         false,
         {missing, revoked},
         Permission::screenRecording,
         {"screenRecording"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the previous case's file must go or the first-launch
        // condition would not hold for a null list.
        std::filesystem::remove(settingsFile());
        if (!c.stored.is_null())
            storeSettings(nlohmann::json{
                {"relayURL", "wss://r.example/ws"},
                {"permissionsEverGranted",
                 c.stored}}.dump());
        const std::string before =
            std::filesystem::exists(settingsFile()) ? test_support::readFile(settingsFile()) : "";
        probe->setBoth(c.accessibility, c.screenRecording);
        std::vector<Permission> announced;
        const auto monitor = make();
        const auto subscription = monitor->revocations([&](Permission p) { announced.push_back(p); });
        // Gives anything queued at launch the chance to arrive; without this the check that
        // nothing was announced would prove little.
        mainThread->drain();
        EXPECT_EQ(monitor->snapshot.get(), c.snapshot);
        EXPECT_EQ(monitor->lastRevocation.get(), c.lastRevocation);
        EXPECT_EQ(storedEverGranted(), c.storedAfter);
        EXPECT_EQ(test_support::readFile(settingsFile()) != before, c.rewritten);
        if (!c.stored.is_null()) {  // other settings are kept
            EXPECT_EQ(defaults->get(host::defaults::permissionsEverGranted).has_value(), true);
            EXPECT_EQ(nlohmann::json::parse(test_support::readFile(settingsFile()))["relayURL"],
                      "wss://r.example/ws");
        }
        EXPECT_TRUE(announced.empty());
        EXPECT_EQ(scheduler->pending(), 0u);  // nothing polls before start()
    }
}

TEST_F(PermissionMonitorTest, EachGrantedToOffEdgeIsAnnouncedOnceAndClearedOnlyByItsOwnPermission) {
    probe->setBoth(true, true);
    const auto monitor = make();
    std::vector<Permission> first, second;
    const auto a = monitor->revocations([&](Permission p) { first.push_back(p); });
    const auto b = monitor->revocations([&](Permission p) { second.push_back(p); });
    // Observers of the snapshot see lastRevocation already updated.
    std::vector<std::pair<PermissionSnapshot, std::optional<Permission>>> seen;
    monitor->snapshot.observe(
        [&](const PermissionSnapshot& s) { seen.emplace_back(s, monitor->lastRevocation.get()); });

    probe->setGranted(Permission::screenRecording, false);
    monitor->refresh();
    monitor->refresh();  // still off: no second announcement
    mainThread->drain();
    EXPECT_EQ(first, std::vector<Permission>{Permission::screenRecording});
    EXPECT_EQ(second, std::vector<Permission>{Permission::screenRecording});
    // One entry shows that observing does not replay the current value, and that the second
    // refresh, which found the same snapshot, notified nobody.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, (PermissionSnapshot{granted, revoked}));
    EXPECT_EQ(seen[0].second, Permission::screenRecording);

    probe->setGranted(Permission::accessibility, false);
    monitor->refresh();
    EXPECT_EQ(monitor->lastRevocation.get(), Permission::accessibility);
    // Granting one permission clears lastRevocation only if it names that permission. Here it
    // names accessibility, so screenRecording coming back leaves it alone.
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    EXPECT_EQ(monitor->snapshot.get(), (PermissionSnapshot{revoked, granted}));
    EXPECT_EQ(monitor->lastRevocation.get(), Permission::accessibility);  // names the other one: kept
    probe->setGranted(Permission::accessibility, true);
    monitor->refresh();
    EXPECT_EQ(monitor->lastRevocation.get(), std::nullopt);
    mainThread->drain();
    // The accessibility announcement was queued by its refresh and arrives with this drain, after
    // the earlier one. The two grants in between added nothing.
    EXPECT_EQ(first, (std::vector<Permission>{Permission::screenRecording, Permission::accessibility}));
}

TEST_F(PermissionMonitorTest, AMissingPermissionGrantedJoinsTheStoredListAndNeverReadsMissingAgain) {
    const auto monitor = make();
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    // No drain is needed: the refresh that sees the grant stores the list before returning.
    EXPECT_EQ(storedEverGranted(), nlohmann::json({"screenRecording"}));
    probe->setGranted(Permission::screenRecording, false);
    monitor->refresh();
    EXPECT_EQ(monitor->snapshot.get(), (PermissionSnapshot{missing, revoked}));
    // A relaunch remembers it.
    EXPECT_EQ(make()->snapshot.get(), (PermissionSnapshot{missing, revoked}));
}

TEST_F(PermissionMonitorTest, ACancelledConsumerHearsNothingAndLeavesOnALaterTurn) {
    probe->setBoth(true, true);
    const auto monitor = make();
    std::vector<Permission> heard;
    auto subscription = monitor->revocations([&](Permission p) { heard.push_back(p); });
    probe->setGranted(Permission::accessibility, false);
    monitor->refresh();      // queued for delivery...
    subscription->cancel();  // ...and cancelled before it arrives
    // Cancelling stops delivery at once but leaves the consumer counted until the main thread
    // turns, so code reading the count right after a cancel still sees it.
    EXPECT_EQ(monitor->revocationConsumers(), 1u);
    mainThread->drain();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(monitor->revocationConsumers(), 0u);
}

TEST_F(PermissionMonitorTest, PollsEvery30SecondsAndEverySecondWhileWatched) {
    const auto monitor = make();
    monitor->start();
    EXPECT_EQ(refreshesDuring(29s), 0);  // no refresh before the first sleep
    EXPECT_EQ(refreshesDuring(1s), 1);
    EXPECT_EQ(refreshesDuring(60s), 2);

    EXPECT_EQ(refreshesDuring(0s), 0);
    // The refresh made inside beginWatching happens before time moves, so it is counted by hand as
    // two probes.
    const int before = probe->probes();
    monitor->beginWatching();  // refreshes at once, then every second
    EXPECT_EQ(probe->probes() - before, 2);
    EXPECT_EQ(refreshesDuring(5s), 5);

    monitor->beginWatching();
    monitor->endWatching();  // one watcher left
    EXPECT_EQ(monitor->watchers(), 1);
    EXPECT_EQ(refreshesDuring(5s), 5);
    monitor->endWatching();
    // The last watcher leaving starts a full 30 s sleep from that moment, hence nothing for 29 s
    // and one refresh in the next second.
    EXPECT_EQ(refreshesDuring(29s), 0);
    EXPECT_EQ(refreshesDuring(1s), 1);

    // An unbalanced end keeps the count at 0 and restarts the 30 s loop.
    EXPECT_EQ(refreshesDuring(20s), 0);
    monitor->endWatching();
    EXPECT_EQ(monitor->watchers(), 0);
    // Had the old sleep survived, its poll would have come 10 s into this span, as 20 of its 30 s
    // had passed.
    EXPECT_EQ(refreshesDuring(29s), 0);
    EXPECT_EQ(refreshesDuring(1s), 1);
}

TEST_F(PermissionMonitorTest, FastPollingEndsJustAfter600SecondsAndDropsTheWatchers) {
    const auto monitor = make();
    monitor->start();
    monitor->beginWatching();
    EXPECT_EQ(refreshesDuring(600s), 600);  // exactly 600 s elapsed at the last pass: still one second
    EXPECT_EQ(monitor->watchers(), 1);
    EXPECT_EQ(refreshesDuring(1s), 1);  // 601 s: expired
    EXPECT_EQ(monitor->watchers(), 0);
    // The slow sleep counts from the pass that expired at 601 s, so the next refresh falls at 631
    // s.
    EXPECT_EQ(refreshesDuring(29s), 0);
    EXPECT_EQ(refreshesDuring(1s), 1);
    // A window still open after expiry is not counted: a new begin is needed for fast polling.
    monitor->beginWatching();
    EXPECT_EQ(refreshesDuring(3s), 3);
}

TEST_F(PermissionMonitorTest, SystemEventsRefreshAndTheAccessibilityAnnouncementRefreshesTwice) {
    const auto monitor = make();
    monitor->start();
    ASSERT_EQ(events->subscribers.size(), 1u);
    const auto& handlers = events->subscribers[0];

    // Both events refresh within the handler call itself, with no drain and no time passing.
    for (const auto& handler : {handlers.becameActive, handlers.woke}) {
        const int before = probe->probes();
        handler();
        EXPECT_EQ(probe->probes() - before, 2);
    }
    int before = probe->probes();
    handlers.accessibilityChanged();
    EXPECT_EQ(probe->probes() - before, 2);
    // The second refresh comes 750 ms after the announcement: none in the first 749 ms, one in the
    // last.
    EXPECT_EQ(refreshesDuring(749ms), 0);
    EXPECT_EQ(refreshesDuring(1ms), 1);

    // A second start subscribes nothing and leaves the running poll alone.
    advance(10s);
    monitor->start();
    EXPECT_EQ(events->subscribers.size(), 1u);
    // 750 ms and 10 s have already passed, and 19.25 s more make 30 s. The event refreshes and the
    // second start therefore did not push the poll back.
    EXPECT_EQ(refreshesDuring(19250ms), 1);  // the poll due 30 s after the first start
}

TEST_F(PermissionMonitorTest, FixAsksOpensThePaneAndRemembersAScreenRecordingRequestUntilGranted) {
    const auto monitor = make();
    int before = probe->probes();
    monitor->fix(Permission::accessibility);
    EXPECT_EQ(probe->requests(), std::vector<Permission>{Permission::accessibility});
    EXPECT_EQ(opened, std::vector<std::string>{
                          "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
    EXPECT_FALSE(monitor->screenRecordingRequested.get());
    // After asking and opening the pane, fix refreshes once before it returns.
    EXPECT_EQ(probe->probes() - before, 2);

    monitor->fix(Permission::screenRecording);
    EXPECT_EQ(opened.back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
    // The refresh inside fix finds the permission still off, so the flag stays set; a later
    // refresh that sees it granted clears it.
    EXPECT_TRUE(monitor->screenRecordingRequested.get());
    probe->setGranted(Permission::accessibility, true);
    monitor->refresh();
    EXPECT_TRUE(monitor->screenRecordingRequested.get());  // Screen Recording still off
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    EXPECT_FALSE(monitor->screenRecordingRequested.get());
}

TEST_F(PermissionMonitorTest, AListThatCannotBeStoredIsLoggedAndTheMonitorGoesOn) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    const auto previous = platform::setLogSink(sink);
    storeSettings("{\"relayURL\": ");  // unreadable: never overwritten
    probe->setBoth(true, false);
    const auto monitor = make();
    // The log sink is shared by the whole process, so it is put back before the first assertion,
    // where a fatal failure would leave the test early.
    platform::setLogSink(previous);
    // With the list unreadable nothing counts as granted before, so the off permission reads
    // missing, while the probe's grant still shows.
    EXPECT_EQ(monitor->snapshot.get(), (PermissionSnapshot{granted, missing}));
    EXPECT_EQ(test_support::readFile(settingsFile()), "{\"relayURL\": ");
    const auto lines = sink->messages("permissions");
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(lines[0].rfind("could not store permissionsEverGranted: The settings file ", 0), 0u)
        << lines[0];
}

}  // namespace
