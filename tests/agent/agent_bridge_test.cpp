// The agent bridge on the scripted runtime: kind names and missing strings, every event handed
// over in order before the code, the error event of refused arguments, the strings the runtime
// is given (scope, tools, persona, NULs); and the bounds of each task reach.

#include "app/agent/agent_bridge.h"

#include "app/agent/fake_agent_runtime.h"
#include "app/agent/task_bounds.h"
#include "kit/quiet_reach.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using agent_host::AgentBridge;
using agent_host::FakeAgentRuntime;
using agent_host::TaskBounds;
using kit::TaskEventKind;
using Events = std::vector<std::pair<TaskEventKind, std::string>>;

// The scripted runtime, able to forget its last error and to send one event with no context
// ahead of a run's own.
class OddRuntime final : public FakeAgentRuntime {
public:
    // Atomic because a test sets the flags on its own thread while the bridge may call the runtime
    // from another.
    std::atomic<bool> noLastError{false};
    std::atomic<bool> strayEvent{false};

    // A null pointer here is what makes the bridge fall back to its own "unknown error" text.
    const char* lastError() override { return noLastError ? nullptr : FakeAgentRuntime::lastError(); }
    std::int32_t runScoped(const char* prompt, const char* apiKey, const char* storeDirectory,
                           const char* persona, const char* scope, const char* tools, std::uint32_t headless,
                           agent_host::RunEventCallback callback, void* context) override {
        // Sent before the run's own events and with a null context, the pointer by which a
        // callback finds its run. The bridge has to drop the event instead of following the
        // pointer.
        if (strayEvent) callback("error", "stray", nullptr);
        return FakeAgentRuntime::runScoped(prompt, apiKey, storeDirectory, persona, scope, tools, headless,
                                           callback, context);
    }
};

// The test framework builds a new fixture for each test, so queued scripts and collected events
// never carry over. Within one test the events pile up across runs until they are cleared.
struct BridgeFixture : ::testing::Test {
    std::shared_ptr<OddRuntime> runtime = std::make_shared<OddRuntime>();
    // Declared after the runtime because members are built in order and the bridge needs it.
    AgentBridge bridge{runtime, "/data/agent"};
    Events events;

    agent_host::RunOutcome run(const std::string& prompt = "p", const std::string& key = "k",
                               std::optional<std::string> scope = std::nullopt,
                               std::optional<std::vector<std::string>> tools = std::nullopt,
                               const std::string& persona = "persona", bool headless = false) {
        // The list is filled without a lock and read as soon as this returns, which relies on the
        // bridge delivering every event before it gives back the outcome.
        return bridge.runReporting(
            prompt, key, persona, scope, tools, headless,
            [&](TaskEventKind kind, const std::string& text) { events.emplace_back(kind, text); });
    }
};

TEST_F(BridgeFixture, RuntimeEventsReachEmitWithTheirKindsAndMissingStringsFilled) {
    // Kind names must match exactly. A missing, empty or unknown name falls back to thinking, and
    // so does "Done" because of its capital letter. A missing text becomes an empty string, as in
    // the error event near the end.
    FakeAgentRuntime::Run script;
    script.events = {{"started", "go"}, {std::nullopt, "x"}, {"needs_pin", "pin"},    {"action", "click"},
                     {"", "empty"},     {"Done", "case"},    {"error", std::nullopt}, {"done", "ok"}};
    runtime->queueRun(script);
    EXPECT_EQ(run().code, 0);
    EXPECT_EQ(events, (Events{{TaskEventKind::started, "go"},
                              {TaskEventKind::thinking, "x"},
                              {TaskEventKind::thinking, "pin"},
                              {TaskEventKind::action, "click"},
                              {TaskEventKind::thinking, "empty"},
                              {TaskEventKind::thinking, "case"},
                              {TaskEventKind::error, ""},
                              {TaskEventKind::done, "ok"}}));
}

TEST_F(BridgeFixture, ACallbackWithoutContextChangesNothing) {
    runtime->strayEvent = true;
    EXPECT_EQ(run().code, 0);
    // With nothing queued the scripted runtime plays a plain run: started with the prompt, then
    // done. The stray error would have come first in this list.
    EXPECT_EQ(events, (Events{{TaskEventKind::started, "p"}, {TaskEventKind::done, "Done."}}));
}

TEST_F(BridgeFixture, ASlowEmitStillGetsEveryEventInOrderBeforeTheCode) {
    FakeAgentRuntime::Run script;
    for (int i = 0; i < 50; ++i) script.events.push_back({"thinking", std::to_string(i)});
    runtime->queueRun(script);
    const auto outcome = bridge.runReporting("p", "k", "", std::nullopt, std::nullopt, false,
                                             [&](TaskEventKind kind, const std::string& text) {
                                                 // 50 events at 2 ms each keep the receiver busy for
                                                 // at least 100 ms, far behind a runtime that sends
                                                 // them in one go. A bridge that returned with the
                                                 // code alone would leave the list short.
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                 events.emplace_back(kind, text);
                                             });
    EXPECT_EQ(outcome.code, 0);
    ASSERT_EQ(events.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)].second, std::to_string(i));
}

TEST_F(BridgeFixture, RefusedArgumentsEndWithTheLastErrorOrUnknownError) {
    auto log = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(log);

    // A missing key: the runtime refuses with code 2 and its own last error.
    EXPECT_EQ(run("p", "\xff").code, 2);
    // The byte 0xff cannot occur in UTF-8, so the key counts as missing. The run never starts, and
    // the single event is the one the bridge makes from the runtime's last error.
    EXPECT_EQ(events, (Events{{TaskEventKind::error, "api_key is required"}}));

    // Code 2 with no last error.
    events.clear();
    FakeAgentRuntime::Run script;
    script.events = {{"thinking", "t"}};
    script.code = 2;
    runtime->queueRun(script);
    runtime->noLastError = true;
    EXPECT_EQ(run().code, 2);
    // The bridge's own error event comes after whatever the run had already sent.
    EXPECT_EQ(events, (Events{{TaskEventKind::thinking, "t"}, {TaskEventKind::error, "unknown error"}}));
    // One log line for each of the two refused runs, and the second must carry the fallback text
    // as well.
    const auto lines = log->messages("agent-bridge");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("unknown error"), std::string::npos);
}

TEST_F(BridgeFixture, AFailedRunLogsOneErrorLineAndAddsNoEvent) {
    auto log = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(log);
    FakeAgentRuntime::Run script;
    script.events = {{"error", "Stopped."}};
    script.code = 1;
    script.error = "cancelled";
    runtime->queueRun(script);
    const auto outcome = run();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.lastError, "cancelled");
    // Unlike code 2, code 1 means that the run did start and has already reported its error, so
    // another event from the bridge would show the failure twice.
    EXPECT_EQ(events, (Events{{TaskEventKind::error, "Stopped."}}));
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::Error);
    EXPECT_EQ(entries[0].category, "agent-bridge");
    // A loose check that the code is in the message, whose exact wording is not fixed here.
    EXPECT_NE(entries[0].message.find("1"), std::string::npos);
    EXPECT_NE(entries[0].message.find("cancelled"), std::string::npos);
}

TEST_F(BridgeFixture, TheRuntimeGetsScopeToolsPersonaAndStoreAsGiven) {
    struct Case {
        std::optional<std::string> scope;
        std::optional<std::vector<std::string>> tools;
        std::string persona;
        bool headless;
        std::optional<std::string> wantScope, wantTools;
        std::uint32_t wantHeadless;
    };
    // Missing and empty are different values and must stay so. No tool list gives no string at
    // all, while an empty list gives "[]"; an empty scope likewise arrives as "" and not as
    // missing.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "", false, std::nullopt, std::nullopt, 0},
        {"", std::vector<std::string>{}, "me", true, "", "[]", 1},
        {"work", std::vector<std::string>{"remember", "vault__list"}, "me", false, "work",
         R"(["remember","vault__list"])", 0},
    };
    for (const auto& c : cases) {
        run("p", "k", c.scope, c.tools, c.persona, c.headless);
        // Calls are recorded across the whole loop, so the last one belongs to the current case.
        const auto call = runtime->runCalls().back();
        EXPECT_EQ(call.scope, c.wantScope);
        EXPECT_EQ(call.allowedToolsJson, c.wantTools);
        EXPECT_EQ(call.persona, c.persona);
        EXPECT_EQ(call.headless, c.wantHeadless);
        // The bridge was given "/data/agent" and adds the "tasks" folder itself.
        EXPECT_EQ(call.storeDirectory, "/data/agent/tasks");
    }
}

TEST_F(BridgeFixture, ANulInPromptPersonaOrScopeBecomesASpace) {
    using namespace std::string_literals;
    // The s suffix keeps the whole length, where a plain literal would end at the NUL. The runtime
    // takes C strings, so without the replacement "look\0here" would reach it as "look".
    run("look\0here"s, "k", "a\0b"s, std::nullopt, "be\0dry"s);
    const auto call = runtime->runCalls().back();
    EXPECT_EQ(call.prompt, "look here");
    EXPECT_EQ(call.scope, "a b");
    EXPECT_EQ(call.persona, "be dry");
}

TEST(StoredPersona, AStoredStringEvenEmptyWinsOverTheBuiltInText) {
    test_support::TempDir folder;
    host::UserDefaults defaults(folder / "settings.json");
    EXPECT_EQ(agent_host::storedPersona(defaults), agent_host::kBuiltInPersona);
    // Fixes the length in bytes, so an accidental edit of the text does not pass unnoticed.
    EXPECT_EQ(agent_host::kBuiltInPersona.size(), 419u);
    defaults.set(host::defaults::persona, "");
    // An empty persona is a choice the user can make. Treating it as unset would bring the
    // built-in text back.
    EXPECT_EQ(agent_host::storedPersona(defaults), "");
    defaults.set(host::defaults::persona, "Be brief.");
    EXPECT_EQ(agent_host::storedPersona(defaults), "Be brief.");
}

TEST(TaskBounds, EachReachGivesItsToolsAndHeadlessFlag) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        kit::TaskReach reach;
        List tools;
        bool headless;
    };
    // The quiet list is the screen list without "computer", and it is the only one that sets
    // headless. The tools reach has no list at all, which differs from an empty one, and the value
    // 9 gets the same bounds.
    const std::vector<Case> cases = {
        {kit::TaskReach::screenOnly,
         List{{"computer", "remember", "vault__list", "vault__read", "vault__search"}}, false},
        {kit::TaskReach::quiet, List{{"remember", "vault__list", "vault__read", "vault__search"}}, true},
        {kit::TaskReach::tools, std::nullopt, false},
        {static_cast<kit::TaskReach>(9), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const TaskBounds bounds(c.reach);
        EXPECT_EQ(bounds.allowedTools, c.tools) << static_cast<int>(c.reach);
        EXPECT_EQ(bounds.headless, c.headless) << static_cast<int>(c.reach);
    }
}

TEST(QuietReach, OnlyTheClaudeSubscriptionRefusesQuietTasks) {
    // The id is compared exactly: a capital letter or a trailing space makes it a different id,
    // and so does an empty string, so each of those counts as supported.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"claude-code", false}, {"claude", true}, {"Claude-code", true},
        {"claude-code ", true}, {"", true},       {"ollama", true},
    };
    for (const auto& [id, supported] : cases) EXPECT_EQ(kit::QuietReach::isSupported(id), supported) << id;
    // The whole sentence is compared, including its curly apostrophes, so a change of wording has
    // to be made here too.
    EXPECT_EQ(
        kit::QuietReach::taskRefusal,
        "Quiet tasks can\u2019t run on the Claude subscription: Claude Code works from a screenshot, and "
        "Quiet takes none. Choose Screen, or another model in the app\u2019s Model settings.");
}

}  // namespace
