// The schedule runner check by check, on a clock the test steps, a scripted agent, recorded
// notifications and briefings of the test's own; and its mends: a read-only data folder, an
// unreadable file kept aside, changes during a run, two runners on one folder.

#include "app/agent/schedule_runner.h"

#include "app/agent/briefing_runner.h"
#include "app/agent/fake_agent_runtime.h"
#include "app/agent/fake_schedule_clock.h"
#include "app/host/fake_agent_services.h"
#include "kit/schedule_rules.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/fake/fake_notifier.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>

#include <sys/mount.h>

namespace {

using agent_host::FakeScheduleClock;
using agent_host::ScheduleEntry;
using agent_host::ScheduleRunner;
using kit::ScheduleRules;
using kit::TaskEventKind;
using test_support::readFile;
using test_support::writeFile;

// 2026-12-17 10:00:00 UTC, a Thursday.
constexpr std::int64_t kNow = 1797501600;
constexpr std::int64_t kHour = 3600;

// A scripted agent: each run plays the next queued script (by default one "done" event "Done."
// and code 0), records its arguments and, for a non-zero code, leaves the script's text as the
// runtime's last error.
class ScriptedTasks final : public agent_host::AgentTaskRunner {
public:
    explicit ScriptedTasks(std::shared_ptr<agent_host::FakeAgentRuntime> runtime)
        : runtime_(std::move(runtime)) {}

    struct Script {
        std::vector<std::pair<TaskEventKind, std::string>> events = {{TaskEventKind::done, "Done."}};
        std::int32_t code = 0;
        std::optional<std::string> lastError;  // what the runtime's last error then says
        std::function<void()> during;          // runs while the run is held, before its events
    };
    using Events = std::vector<std::pair<TaskEventKind, std::string>>;
    // A run that reports `events` and ends with `code`, the runtime's last error then `lastError`.
    static Script ending(Events events, std::int32_t code = 0,
                         std::optional<std::string> lastError = std::nullopt) {
        Script script;
        script.events = std::move(events);
        script.code = code;
        script.lastError = std::move(lastError);
        return script;
    }
    // The default run, doing `during` while it is held.
    static Script holding(std::function<void()> during) {
        Script script;
        script.during = std::move(during);
        return script;
    }

    struct Call {
        std::string prompt, apiKey, persona;
        std::optional<std::string> scope;
        std::optional<std::vector<std::string>> tools;
        bool headless = false;
    };

    void queue(Script script) {
        std::lock_guard guard(mutex_);
        scripts_.push_back(std::move(script));
    }
    std::vector<Call> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<std::string> prompts() const {
        std::vector<std::string> prompts;
        for (const auto& call : calls()) prompts.push_back(call.prompt);
        return prompts;
    }

    std::int32_t run(const std::string& prompt, const std::string& apiKey, const std::string& persona,
                     const std::optional<std::string>& scope,
                     const std::optional<std::vector<std::string>>& tools, bool headless,
                     const Emit& emit) override {
        Script script;
        {
            std::lock_guard guard(mutex_);
            calls_.push_back({prompt, apiKey, persona, scope, tools, headless});
            if (!scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
        }
        if (script.during) script.during();
        for (const auto& [kind, text] : script.events) emit(kind, text);
        if (script.code != 0) runtime_->setLastError(script.lastError);
        return script.code;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<Call> calls_;
    const std::shared_ptr<agent_host::FakeAgentRuntime> runtime_;
};

// Briefings whose answers the test sets; the default schedules are the real ones.
class RecordedBriefings final : public agent_host::ScheduledBriefings {
public:
    explicit RecordedBriefings(std::shared_ptr<agent_host::FakeAgentRuntime> runtime)
        : real_({}, std::move(runtime)) {}

    bool configured = false;
    std::optional<std::string> briefingPrompt;
    std::optional<std::filesystem::path> filedAt;
    std::vector<std::string> filed;  // "slot|date|report"

    bool isConfigured() override { return configured; }
    std::vector<ScheduleEntry> defaultSchedules(std::uint64_t now) override {
        return real_.defaultSchedules(now);
    }
    std::optional<std::string> prompt(const std::string&, std::int64_t) override { return briefingPrompt; }
    std::optional<std::filesystem::path> write(const std::string& report, const std::string& slot,
                                               std::int64_t date) override {
        filed.push_back(slot + "|" + std::to_string(date) + "|" + report);
        return filedAt;
    }

private:
    agent_host::BriefingRunner real_;
};

std::string entryJson(const std::string& id, const std::string& cadence, std::uint64_t due,
                      bool enabled = true, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","prompt":"Task )" + id + R"(","cadence":)" + cadence + R"(,"enabled":)" +
           (enabled ? "true" : "false") + R"(,"next_run_unix":)" + std::to_string(due) + extra + "}";
}
const std::string kHourly = R"({"kind":"every_hours","hours":1})";
const std::string kDaily0700 = R"({"kind":"daily","hour":7,"minute":0})";
std::string onceAt(std::uint64_t at) {
    return R"({"kind":"once","at_unix":)" + std::to_string(at) + "}";
}

class ScheduleRunnerTest : public ::testing::Test {
protected:
    ScheduleRunnerTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    std::unique_ptr<ScheduleRunner> makeRunner(std::shared_ptr<FakeScheduleClock> clock = nullptr) {
        return std::make_unique<ScheduleRunner>(servicesFor(clock ? clock : clock_));
    }
    ScheduleRunner::Services servicesFor(std::shared_ptr<FakeScheduleClock> clock) {
        ScheduleRunner::Services services;
        services.folder = dir_.path();
        services.clock = clock;
        services.notifier = notifier_;
        services.providers = providers_;
        services.tasks = tasks_;
        services.briefings = briefings_;
        services.runtime = runtime_;
        services.credentials = credentials_;
        services.persona = [] { return std::string("the stored persona"); };
        return services;
    }
    // Starts the runner and waits until its first check has ended.
    std::unique_ptr<ScheduleRunner> started() {
        auto runner = makeRunner();
        runner->start();
        EXPECT_TRUE(clock_->waitForWaits(1));
        return runner;
    }
    // Lets the runner's next check happen (60 s later) and waits until it has ended.
    void nextCheck() {
        const int waits = clock_->waits();
        clock_->release();
        EXPECT_TRUE(clock_->waitForWaits(waits + 1));
    }

    void store(const std::vector<std::string>& entries) {
        std::string text = "[";
        for (const auto& entry : entries) text += (text.size() > 1 ? "," : "") + entry;
        writeFile(dir_ / "schedule.json", text + "]");
    }
    std::vector<ScheduleEntry> stored() {
        std::vector<ScheduleEntry> entries;
        EXPECT_TRUE(agent_host::readScheduleEntries(readFile(dir_ / "schedule.json"), entries));
        return entries;
    }
    std::optional<ScheduleEntry> storedEntry(const std::string& id) {
        for (auto& entry : stored())
            if (entry.id == id) return entry;
        return std::nullopt;
    }
    std::vector<std::string> scheduleLog() const { return logs_->messages("schedule"); }
    bool logged(const std::string& line) const {
        const auto lines = scheduleLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test_support::TempDir dir_;
    std::shared_ptr<platform::FakeLogSink> logs_ = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink logScope_{logs_};
    std::shared_ptr<FakeScheduleClock> clock_ = std::make_shared<FakeScheduleClock>(kNow);
    std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
    std::shared_ptr<host::FakeProviderStore> providers_ = std::make_shared<host::FakeProviderStore>();
    std::shared_ptr<agent_host::FakeAgentRuntime> runtime_ = std::make_shared<agent_host::FakeAgentRuntime>();
    std::shared_ptr<ScriptedTasks> tasks_ = std::make_shared<ScriptedTasks>(runtime_);
    std::shared_ptr<RecordedBriefings> briefings_ = std::make_shared<RecordedBriefings>(runtime_);
    std::shared_ptr<host::FakeAgentCredentials> credentials_ = [] {
        auto credentials = std::make_shared<host::FakeAgentCredentials>();
        credentials->setKeys("sk-ant-key", "sk-ant-key");
        return credentials;
    }();
};

TEST_F(ScheduleRunnerTest, RunsOneDueEntryPerCheckEarliestFirstThenFileOrder) {
    store({entryJson("late", kHourly, 100), entryJson("early", kHourly, 50), entryJson("tie", kHourly, 50),
           entryJson("off", kHourly, 1, false), entryJson("future", kHourly, kNow + kHour)});
    auto runner = started();
    EXPECT_EQ(tasks_->prompts(), (std::vector<std::string>{"Task early"}));
    nextCheck();
    nextCheck();
    nextCheck();
    nextCheck();
    // Each check ran at most one; the disabled entry never ran; nothing else was due.
    EXPECT_EQ(tasks_->prompts(), (std::vector<std::string>{"Task early", "Task tie", "Task late"}));

    const auto call = tasks_->calls().at(0);
    EXPECT_EQ(call.apiKey, "sk-ant-key");
    EXPECT_EQ(call.persona, "the stored persona");
    EXPECT_EQ(call.scope, std::nullopt);
    EXPECT_EQ(call.tools,
              (std::vector<std::string>{"remember", "vault__list", "vault__read", "vault__search"}));
    EXPECT_TRUE(call.headless);

    // Settled from the start of the check that ran it: "early" at kNow, "tie" 60 s later.
    const auto early = *storedEntry("early");
    EXPECT_EQ(early.lastRunUnix, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(early.nextRunUnix, static_cast<std::uint64_t>(kNow + kHour));
    EXPECT_EQ(early.lastOutcome, "Done.");
    EXPECT_EQ(storedEntry("tie")->lastRunUnix, static_cast<std::uint64_t>(kNow + 60));
    EXPECT_EQ(storedEntry("off")->lastRunUnix, std::nullopt);
    EXPECT_EQ(notifier_->shown().size(), 3u);
    EXPECT_EQ(notifier_->shown().at(0), (platform::NotificationText{"Task early", "Done."}));
    EXPECT_TRUE(logged("running scheduled task early"));
}

TEST_F(ScheduleRunnerTest, AOneTimeEntryIsRemovedAfterItsRunWhateverItsOutcome) {
    store({entryJson("once", onceAt(10), 10), entryJson("keep", kHourly, kNow + 100)});
    tasks_->queue(ScriptedTasks::ending({{TaskEventKind::error, "The model refused."}}, 1, "model error"));
    auto runner = started();
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().at(0).id, "keep");
    EXPECT_EQ(notifier_->shown().at(0), (platform::NotificationText{"Task once", "The model refused."}));
    for (const auto& line : scheduleLog())
        EXPECT_EQ(line.find("removed while it ran"), std::string::npos) << line;
}

TEST_F(ScheduleRunnerTest, UnderClaudeCodeNothingRunsAndEachEntryRecordsWhy) {
    store({entryJson("once", onceAt(10), 10), entryJson("daily", kDaily0700, 20)});
    providers_->setActive("claude-code", "");
    auto runner = started();
    nextCheck();
    EXPECT_TRUE(tasks_->calls().empty());
    const auto once = *storedEntry("once");
    EXPECT_FALSE(once.enabled);
    EXPECT_EQ(once.lastOutcome, std::string(ScheduleRules::refusedOutcome));
    EXPECT_EQ(once.nextRunUnix, 10u);
    EXPECT_EQ(once.lastRunUnix, std::nullopt);
    const auto daily = *storedEntry("daily");
    EXPECT_TRUE(daily.enabled);
    EXPECT_EQ(daily.lastOutcome, std::string(ScheduleRules::skippedOutcome));
    EXPECT_EQ(daily.lastRunUnix, static_cast<std::uint64_t>(kNow + 60));
    EXPECT_EQ(daily.nextRunUnix, static_cast<std::uint64_t>(kNow - 3 * kHour + 86400));  // tomorrow 07:00
    ASSERT_EQ(notifier_->shown().size(), 2u);
    for (const auto& shown : notifier_->shown())
        EXPECT_EQ(shown.body, std::string(ScheduleRules::skippedOutcome).substr(0, shown.body.size()));
    EXPECT_TRUE(logged("skipping scheduled task once: the model cannot run it"));
}

TEST_F(ScheduleRunnerTest, OutcomesOfRunsTable) {
    struct Case {
        const char* name;
        ScriptedTasks::Script script;
        std::string outcome;
    };
    const Case cases[] = {
        {"last error event",
         ScriptedTasks::ending({{TaskEventKind::thinking, "hm"}, {TaskEventKind::error, "Broke."}}, 1, "x"),
         "Broke."},
        {"done after error",
         ScriptedTasks::ending({{TaskEventKind::error, "Broke."}, {TaskEventKind::done, "Fixed."}}),
         "Fixed."},
        {"thinking and action never count",
         ScriptedTasks::ending({{TaskEventKind::done, "Done it."},
                                {TaskEventKind::action, "click"},
                                {TaskEventKind::thinking, "t"}}),
         "Done it."},
        {"code 0 without a closing event", ScriptedTasks::ending({{TaskEventKind::started, "go"}}),
         "Finished."},
        {"workspace refused with a text", ScriptedTasks::ending({}, 7, "scope refused: private/ is excluded"),
         "scope refused: private/ is excluded"},
        {"workspace refused without a text", ScriptedTasks::ending({}, 7),
         "Skipped: that workspace is excluded from automation."},
        {"could not start, with the runtime's reason",
         ScriptedTasks::ending({}, 4, "task store: cannot open /x"), "task store: cannot open /x"},
        {"could not start, no reason", ScriptedTasks::ending({}, 6), "unknown error"},
    };
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        entries.push_back(entryJson("e" + std::to_string(i), kHourly, 10 + i));
        tasks_->queue(cases[i].script);
    }
    store(entries);
    auto runner = started();
    for (std::size_t i = 1; i < std::size(cases); ++i) nextCheck();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(storedEntry("e" + std::to_string(i))->lastOutcome, cases[i].outcome) << cases[i].name;
}

TEST_F(ScheduleRunnerTest, WithoutAKeyNothingRunsAndTheEntryMovesOn) {
    store({entryJson("k", kHourly, 10, true, R"(,"scope":"work")")});
    credentials_->setKeys(std::nullopt, std::nullopt);
    auto runner = started();
    EXPECT_TRUE(tasks_->calls().empty());
    const auto entry = *storedEntry("k");
    EXPECT_EQ(entry.lastOutcome, "No API key configured for the selected provider.");
    EXPECT_EQ(entry.nextRunUnix, static_cast<std::uint64_t>(kNow + kHour));
    EXPECT_EQ(entry.scope, "work");
}

TEST_F(ScheduleRunnerTest, BriefingsRunTheirOwnPromptAndFileTheReport) {
    const std::string brief = R"(,"briefing":"morning","scope":"ignored")";
    store({entryJson("nothing", kHourly, 10, true, brief), entryJson("filed", kHourly, 20, true, brief),
           entryJson("unfiled", kHourly, 30, true, brief),
           entryJson("cased", kHourly, 40, true, R"(,"briefing":"Morning")")});
    auto runner = started();
    // No briefing prompt: nothing runs, nothing is filed.
    EXPECT_EQ(storedEntry("nothing")->lastOutcome,
              "Nothing to report \u2014 no notes were available to summarise.");
    EXPECT_TRUE(tasks_->calls().empty());
    EXPECT_TRUE(briefings_->filed.empty());

    briefings_->briefingPrompt = "Summarise the notes.";
    briefings_->filedAt = "/notes/briefings/2026-12-17-morning.md";
    const std::string report(300, 'r');
    tasks_->queue(ScriptedTasks::ending({{TaskEventKind::done, report}}));
    nextCheck();
    const std::string outcome = "Filed 2026-12-17-morning.md.\n\n" + report;
    EXPECT_EQ(storedEntry("filed")->lastOutcome, outcome.substr(0, 180));
    EXPECT_EQ(notifier_->shown().back().body, outcome.substr(0, 180));
    ASSERT_EQ(tasks_->calls().size(), 1u);
    EXPECT_EQ(tasks_->calls()[0].prompt, "Summarise the notes.");
    EXPECT_EQ(tasks_->calls()[0].scope, std::nullopt);
    EXPECT_EQ(briefings_->filed,
              (std::vector<std::string>{"morning|" + std::to_string(kNow + 60) + "|" + report}));

    // Not filed: the outcome is the report alone.
    briefings_->filedAt.reset();
    tasks_->queue(ScriptedTasks::ending({{TaskEventKind::done, "Short report."}}));
    nextCheck();
    EXPECT_EQ(storedEntry("unfiled")->lastOutcome, "Short report.");

    // "Morning" is no slot: the entry runs its own prompt.
    nextCheck();
    EXPECT_EQ(tasks_->calls().back().prompt, "Task cased");
}

TEST_F(ScheduleRunnerTest, ABriefingIsComposedAndFiledIntoTheNotesFolder) {
    const auto notes = dir_ / "notes";
    std::filesystem::create_directories(notes);
    writeFile(dir_ / "vault.json", nlohmann::json({{"root", notes.string()}}).dump());
    runtime_->setBriefingPrompt("Summarise yesterday's notes.");
    tasks_->queue(ScriptedTasks::ending({{TaskEventKind::done, "Three meetings, one deadline."}}));
    ScheduleRunner::Services services = servicesFor(clock_);
    services.briefings = std::make_shared<agent_host::BriefingRunner>(dir_.path(), runtime_);
    ScheduleRunner runner(std::move(services));
    runner.start();
    ASSERT_TRUE(clock_->waitForWaits(1));
    // Installed at start: morning at tomorrow 07:00, evening at today's 18:30.
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_TRUE(tasks_->calls().empty());

    clock_->set(kNow + 9 * kHour);  // 19:00: the evening briefing is due
    nextCheck();
    ASSERT_EQ(tasks_->prompts(), (std::vector<std::string>{"Summarise yesterday's notes."}));
    const auto page = notes / "briefings" / "2026-12-17-evening.md";
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_NE(readFile(page).find("Three meetings, one deadline."), std::string::npos);
    EXPECT_EQ(storedEntry("briefing-evening")->lastOutcome,
              "Filed 2026-12-17-evening.md.\n\nThree meetings, one deadline.");
    const auto call = runtime_->briefingCalls().at(0);
    EXPECT_EQ(call.slot, "evening");
    EXPECT_EQ(call.date, "2026-12-17");
    EXPECT_EQ(call.month, "2026-12");
}

TEST_F(ScheduleRunnerTest, ARunLongerThanItsIntervalIsDueAgainAtTheNextCheck) {
    store({entryJson("h", kHourly, kNow)});
    tasks_->queue(ScriptedTasks::holding([this] { clock_->set(kNow + 90 * 60); }));
    auto runner = started();
    EXPECT_EQ(storedEntry("h")->nextRunUnix, static_cast<std::uint64_t>(kNow + kHour));
    nextCheck();
    EXPECT_EQ(tasks_->calls().size(), 2u);
}

TEST_F(ScheduleRunnerTest, AnUnreadableCadenceSwitchesTheEntryOffAfterItsRun) {
    store({entryJson("m", R"({"kind":"monthly"})", 10)});
    auto runner = started();
    const auto entry = *storedEntry("m");
    EXPECT_FALSE(entry.enabled);
    EXPECT_EQ(entry.nextRunUnix, 10u);
    EXPECT_EQ(entry.lastOutcome, "Disabled: this schedule's timing could not be read.");
    EXPECT_EQ(tasks_->calls().size(), 1u);
    EXPECT_TRUE(logged("disabling schedule m: unreadable cadence"));
}

TEST_F(ScheduleRunnerTest, ChangesFromAnotherThreadWhileARunIsHeldAreKept) {
    store({entryJson("edited", kHourly, 10), entryJson("removed", kHourly, 20)});
    auto runner = makeRunner();
    // While "edited" runs, the phone changes its prompt and cadence and adds another entry.
    tasks_->queue(ScriptedTasks::holding([&] {
        std::thread phone([&] {
            runner->upsert(R"({"id":"edited","prompt":"Edited","cadence":{"kind":"every_hours","hours":2}})");
            runner->upsert(entryJson("added", kHourly, kNow + 500));
        });
        phone.join();
    }));
    // While "removed" runs, the phone removes it.
    tasks_->queue(ScriptedTasks::holding([&] { std::thread([&] { runner->remove("removed"); }).join(); }));
    runner->start();
    ASSERT_TRUE(clock_->waitForWaits(1));
    const auto edited = *storedEntry("edited");
    EXPECT_EQ(edited.prompt, "Edited");
    EXPECT_EQ(edited.nextRunUnix, static_cast<std::uint64_t>(kNow + 2 * kHour));
    EXPECT_EQ(edited.lastOutcome, "Done.");
    ASSERT_TRUE(storedEntry("added"));

    nextCheck();
    EXPECT_FALSE(storedEntry("removed"));
    EXPECT_TRUE(storedEntry("added"));
    EXPECT_TRUE(logged("schedule removed was removed while it ran; not restoring it"));
    EXPECT_EQ(notifier_->shown().back(), (platform::NotificationText{"Task removed", "Done."}));
}

TEST_F(ScheduleRunnerTest, DefaultBriefingsAreInstalledOnceAtStart) {
    briefings_->configured = true;
    {
        auto runner = started();
        runner->start();  // a second start changes nothing
        const auto entries = stored();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].id, "briefing-morning");
        EXPECT_EQ(entries[1].id, "briefing-evening");
        EXPECT_TRUE(entries[0].enabled);
        EXPECT_TRUE(logged("installed 2 default briefing schedule(s)"));
        EXPECT_EQ(notifier_->authorizationRequests(), 1);
        EXPECT_EQ(clock_->waits(), 1);
    }
    // The phone removed the morning one and switched the evening one off: the next start adds
    // the morning one again and leaves the evening one off.
    auto phone = makeRunner();
    phone->remove("briefing-morning");
    phone->upsert(R"({"id":"briefing-evening","enabled":false})");
    clock_ = std::make_shared<FakeScheduleClock>(kNow);
    auto runner = started();
    const auto entries = stored();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "briefing-evening");
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_EQ(entries[1].id, "briefing-morning");
    EXPECT_TRUE(entries[1].enabled);
    EXPECT_TRUE(logged("installed 1 default briefing schedule(s)"));
}

TEST_F(ScheduleRunnerTest, DefaultBriefingsUnderClaudeCodeAreAddedOffAndNoneWithoutNotes) {
    auto unconfigured = started();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "schedule.json"));
    unconfigured.reset();

    briefings_->configured = true;
    providers_->setActive("claude-code", "");
    clock_ = std::make_shared<FakeScheduleClock>(kNow);
    auto runner = started();
    const auto entries = stored();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.enabled);
        EXPECT_EQ(entry.lastOutcome, std::string(ScheduleRules::refusedOutcome));
    }
}

TEST_F(ScheduleRunnerTest, AnUnreadableFileIsKeptAsideAtStart) {
    briefings_->configured = true;
    const std::string damaged = R"([{"id":"mine","prompt":"Back up","enabled":"yes"}])";
    writeFile(dir_ / "schedule.json", damaged);
    auto runner = started();
    EXPECT_EQ(stored().size(), 2u);
    std::vector<std::string> aside;
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
        if (item.path().filename().string().starts_with("schedule.json.unreadable-"))
            aside.push_back(readFile(item.path()));
    }
    EXPECT_EQ(aside, (std::vector<std::string>{damaged}));
}

TEST_F(ScheduleRunnerTest, TwoRunnersOnOneFolderNeverRunOneEntryTwice) {
    store({entryJson("shared", kHourly, 10)});
    auto otherClock = std::make_shared<FakeScheduleClock>(kNow);
    auto other = makeRunner(otherClock);
    // The first runner's run is held while the second one checks the same file.
    tasks_->queue(ScriptedTasks::holding([&] {
        other->start();
        EXPECT_TRUE(otherClock->waitForWaits(1));
    }));
    auto first = started();
    EXPECT_EQ(tasks_->calls().size(), 1u);
    EXPECT_TRUE(logged("another copy of the application runs the schedules; trying again each minute"));

    // Once the first is gone, the second takes over at its next check.
    first.reset();
    store({entryJson("next", kHourly, 10)});
    otherClock->release();
    ASSERT_TRUE(otherClock->waitForWaits(2));
    EXPECT_EQ(tasks_->prompts(), (std::vector<std::string>{"Task shared", "Task next"}));
}

TEST_F(ScheduleRunnerTest, AReadOnlyDataFolderRunsADueEntryOnce) {
    if (const auto why = test_support::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
    store({entryJson("ro", kDaily0700, 10)});
    test_support::makeReadOnly(dir_.path());
    struct Unmount {
        std::filesystem::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }  // so the folder can be removed
    } unmount{dir_.path()};
    auto runner = started();
    nextCheck();
    nextCheck();
    EXPECT_EQ(tasks_->calls().size(), 1u);
    EXPECT_EQ(notifier_->shown().size(), 1u);
    bool saveFailureLogged = false;
    for (const auto& line : scheduleLog()) saveFailureLogged |= line.starts_with("could not save ");
    EXPECT_TRUE(saveFailureLogged);
}

}  // namespace
