// The scripted runtime keeps the library's side of the bargain: argument refusals and their last
// errors, events on the run's own thread in order, a wait that only a cancel ends, strings that
// must come back, and next due times by the library's arithmetic.

#include "app/agent/fake_agent_runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace agent_host {
namespace {

// Exercises the scripted runtime from the caller's side and checks return codes, last error texts,
// recorded calls and counters. `record` is the callback given to a run; its context pointer leads
// back to a Seen on the test's stack, which gathers the events in order and the thread they came
// on. Each test builds its own runtime, so queued runs and errors do not carry over. Where a run
// blocks, the test reads Seen only after joining the runner thread.
struct Seen {
    std::vector<std::pair<std::string, std::string>> events;
    std::thread::id thread;
};

void record(const char* kind, const char* text, void* context) {
    auto* seen = static_cast<Seen*>(context);
    // Building a std::string from a null pointer is undefined, so null becomes a marker that also
    // keeps it apart from an empty text.
    seen->events.emplace_back(kind ? kind : "<null>", text ? text : "<null>");
    seen->thread = std::this_thread::get_id();
}

TEST(FakeAgentRuntime, RefusesAMissingPromptBeforeAMissingKeyAndAcceptsEmptyOnes) {
    FakeAgentRuntime runtime;
    Seen seen;
    EXPECT_EQ(runtime.lastError(), nullptr);
    // Prompt and key are both null here, so the error text shows which is checked first.
    EXPECT_EQ(runtime.runScoped(nullptr, nullptr, "/s", "", nullptr, nullptr, 0, record, &seen), 2);
    EXPECT_EQ(runtime.lastErrorText(), "prompt is required");
    // A key that is not UTF-8 gets the same refusal as a missing one.
    EXPECT_EQ(runtime.runScoped("p", "\xff", "/s", "", nullptr, nullptr, 0, record, &seen), 2);
    EXPECT_EQ(runtime.lastErrorText(), "api_key is required");
    EXPECT_TRUE(seen.events.empty());

    // No run was queued, so this plays the default script: "started", then "done". Empty strings
    // pass where null is refused.
    EXPECT_EQ(runtime.runScoped("", "", "/s", "", nullptr, nullptr, 0, record, &seen), 0);
    EXPECT_EQ(seen.events,
              (std::vector<std::pair<std::string, std::string>>{{"started", ""}, {"done", "Done."}}));
    // A success leaves the earlier error where it was.
    EXPECT_EQ(runtime.lastErrorText(), "api_key is required");
    // Refused calls are recorded too: two refusals and one success make three, with the success at
    // index 2.
    ASSERT_EQ(runtime.runCalls().size(), 3u);
    EXPECT_EQ(runtime.runCalls()[2].scope, std::nullopt);
}

TEST(FakeAgentRuntime, PlaysAScriptThatWaitsForACancelFromAnotherThread) {
    FakeAgentRuntime runtime;
    FakeAgentRuntime::Run run;
    run.events = {{std::nullopt, "first"}, {"needs_pin", std::nullopt}};
    run.waitForCancel = true;
    run.eventsAfterCancel = {{"error", "Stopped."}};
    run.code = 8;
    runtime.queueRun(run);

    Seen seen;
    std::int32_t code = -1;
    // The call blocks until the cancel, so it needs its own thread. `code` is a plain integer
    // because it is read only after the join.
    std::thread runner([&] { code = runtime.runScoped("p", "k", "/s", "", "home", "[]", 1, record, &seen); });
    // Taken before the join: a joined thread reports the empty id.
    const std::thread::id runnerId = runner.get_id();
    // The cancel has to meet a run that is already under way, so the test waits for one first.
    ASSERT_TRUE(runtime.waitForRunsInProgress(1));
    runtime.cancel();
    runner.join();

    EXPECT_EQ(code, 1);  // cancelled runs are reported as failed
    EXPECT_EQ(seen.thread, runnerId);
    EXPECT_EQ(seen.events, (std::vector<std::pair<std::string, std::string>>{
                               {"<null>", "first"}, {"needs_pin", "<null>"}, {"error", "Stopped."}}));
    // The scripted code 8 survives only in the error text; the caller got 1.
    EXPECT_EQ(runtime.lastErrorText(), "the run ended with code 8");
    EXPECT_EQ(runtime.cancels(), 1);
    EXPECT_EQ(runtime.runsInProgress(), 0);
    EXPECT_EQ(runtime.runCalls()[0].allowedToolsJson, "[]");
    EXPECT_EQ(runtime.runCalls()[0].headless, 1u);
}

TEST(FakeAgentRuntime, BriefingPromptsAreHandedOutAndMustComeBack) {
    FakeAgentRuntime runtime;
    // Slot names are case-sensitive: "Morning" is refused, while "morning" gets past the slot
    // check below.
    EXPECT_EQ(runtime.briefingPrompt("/s", "Morning", "2026-03-09", "2026-03"), nullptr);
    EXPECT_EQ(runtime.lastErrorText(), "briefing: unknown slot 'Morning'");
    EXPECT_EQ(runtime.briefingPrompt("/s", "morning", nullptr, "2026-03"), nullptr);
    EXPECT_EQ(runtime.lastErrorText(), "briefing: store_dir, slot, date and month are required");
    EXPECT_EQ(runtime.briefingPrompt("/s", "morning", "2026-03-09", "2026-03"), nullptr);
    EXPECT_EQ(runtime.lastErrorText(), "briefing: no vault is configured on this machine");

    runtime.setBriefingPrompt("Write the report.");
    char* text = runtime.briefingPrompt("/s", "evening", "2026-03-09", "2026-03");
    EXPECT_EQ(runtime.outstandingStrings(), 1u);
    // Taking the string copies its text and hands the pointer back, so the outstanding count falls
    // from 1 to 0.
    EXPECT_EQ(runtime.takeString(text), "Write the report.");
    EXPECT_EQ(runtime.outstandingStrings(), 0u);
    runtime.stringFree(nullptr);
    EXPECT_EQ(runtime.foreignFrees(), 0);
}

TEST(FakeAgentRuntime, NextRunsFollowTheLibrarysArithmetic) {
    FakeAgentRuntime runtime;
    EXPECT_EQ(runtime.scheduleNextRun(nullptr, 0, 0), -1);
    EXPECT_EQ(runtime.lastErrorText(), "schedule: cadence is required");
    EXPECT_EQ(runtime.scheduleNextRun(R"({"kind":"yearly"})", 0, 0), -1);
    EXPECT_TRUE(
        runtime.lastErrorText()->starts_with("schedule: unreadable cadence: unknown variant `yearly`"));
    // 2026-03-09 06:00 UTC is 07:00 an hour east of it: 07:30 there comes half an hour later.
    EXPECT_EQ(runtime.scheduleNextRun(R"({"kind":"daily","hour":7,"minute":30})", 1773036000, 3600),
              1773036000 + 1800);
    // A one-off time is returned as it stands even when past: 5, although now is 100.
    EXPECT_EQ(runtime.scheduleNextRun(R"({"kind":"once","at_unix":5})", 100, 0), 5);

    // From here the replacement decides the result, so a readable cadence also yields -1.
    runtime.setNextRun([](const agent_core::schedule::Cadence&, std::int64_t, std::int64_t) { return -1; });
    EXPECT_EQ(runtime.scheduleNextRun(R"({"kind":"every_hours","hours":2})", 100, 0), -1);
}

}  // namespace
}  // namespace agent_host
