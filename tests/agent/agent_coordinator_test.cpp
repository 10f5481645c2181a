// The agent coordinator with a prompt runner the test drives and phones on real secure sessions
// over loopback TCP: queueing and its notices, first-in first-out starts, stopping, a stopped
// run that ends after a newer prompt has started, the event history, failing phones, the quiet
// and key checks, what a run is given, and the closing event of each run code.

#include "app/agent/agent_coordinator.h"

#include "app/agent/fake_prompt_runner.h"
#include "app/host/fake_agent_services.h"
#include "kit/quiet_reach.h"
#include "kit/secure_session.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/kit/loopback.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

namespace {

using agent_host::AgentCoordinator;
using agent_host::FakePromptRunner;
using kit::TaskEventKind;
using kit::TaskReach;
using namespace kit_test;
using Event = std::pair<TaskEventKind, std::string>;
using Events = std::vector<Event>;

// The next frame of the session; an optional because a future's value must be default-constructible.
boost::asio::awaitable<std::optional<kit::Frame>> receiveOne(std::shared_ptr<kit::SecureSession> session) {
    co_return co_await session->receiveFrame();
}

// One connected phone: the computer's end goes to the coordinator, the test reads the other.
struct Phone {
    std::shared_ptr<kit::SecureSession> computer;
    std::shared_ptr<kit::SecureSession> phone;

    Event next(IoThreads& io) {
        auto frame = *runSync(io.executor(), receiveOne(phone));
        const auto* control = frame.as<kit::ControlFrame>();
        if (!control) throw std::runtime_error("not a control frame");
        const auto* event = control->as<kit::ControlFrame::TaskEvent>();
        if (!event) throw std::runtime_error("not a task event");
        return {event->kind, event->text};
    }
    Events next(IoThreads& io, std::size_t count) {
        Events events;
        while (events.size() < count) events.push_back(next(io));
        return events;
    }
};

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    void TearDown() override {
        coordinator->cancelAll();
        EXPECT_TRUE(test_support::waitUntil([&] { return coordinator->runThreadsAlive() == 0; }));
        for (auto& phone : phones) {
            phone.computer->close();
            phone.phone->close();
        }
    }

    Phone& connectPhone() {
        auto transports = connectedTransports(io.io());
        auto keys = mirroredKeys();
        phones.push_back(Phone{kit::SecureSession::create(io.executor(), transports.accepted,
                                                          std::make_unique<kit::AEADChannel>(keys.computer)),
                               kit::SecureSession::create(io.executor(), transports.dialled,
                                                          std::make_unique<kit::AEADChannel>(keys.phone))});
        coordinator->addListener(phones.back().computer);
        return phones.back();
    }

    nlohmann::json snapshot() { return nlohmann::json::parse(coordinator->snapshotJSON()); }
    Events snapshotEvents() {
        Events events;
        const auto json = snapshot();
        if (!json.contains("events")) return events;
        for (const auto& event : json["events"])
            events.emplace_back(static_cast<TaskEventKind>(event["kind"].get<int>()),
                                event["text"].get<std::string>());
        return events;
    }
    bool idle() { return coordinator->snapshotJSON() == "{}"; }

    IoThreads io{2};
    std::shared_ptr<FakePromptRunner> bridge = std::make_shared<FakePromptRunner>();
    std::shared_ptr<host::FakeProviderStore> providers = std::make_shared<host::FakeProviderStore>();
    std::optional<std::string> key = "key";
    std::mutex keyLock;
    std::string persona = "persona";
    std::shared_ptr<AgentCoordinator> coordinator =
        AgentCoordinator::create(io.executor(), AgentCoordinator::Services{bridge, providers,
                                                                           [this] {
                                                                               std::lock_guard guard(keyLock);
                                                                               return key;
                                                                           },
                                                                           [this] { return persona; }});
    std::deque<Phone> phones;
};

std::string queued(int ahead) {
    return "Queued (" + std::to_string(ahead) + " ahead of it) \u2014 starts when the current task finishes.";
}

TEST_F(CoordinatorTest, PromptsQueueBehindTheRunningOneAndStartOldestFirst) {
    auto& phone = connectPhone();
    coordinator->submit("first", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(0));
    EXPECT_EQ(snapshot()["prompt"], "first");
    EXPECT_TRUE(snapshotEvents().empty());  // no "Queued" for a prompt that starts at once

    coordinator->submit("second", "", TaskReach::tools);
    coordinator->submit("third", "", TaskReach::tools);
    EXPECT_EQ(phone.next(io, 2),
              (Events{{TaskEventKind::started, queued(1)}, {TaskEventKind::started, queued(2)}}));
    EXPECT_EQ(snapshot()["queued"], 2);
    EXPECT_EQ(snapshotEvents(),
              (Events{{TaskEventKind::started, queued(1)}, {TaskEventKind::started, queued(2)}}));
    EXPECT_EQ(bridge->runCount(), 1u);

    bridge->send(0, TaskEventKind::done, "first done");
    bridge->finish(0);
    ASSERT_TRUE(bridge->waitForRun(1));
    EXPECT_EQ(bridge->call(1).prompt, "second");
    EXPECT_EQ(phone.next(io), (Event{TaskEventKind::done, "first done"}));  // before the next start
    EXPECT_EQ(snapshot()["prompt"], "second");
    EXPECT_EQ(snapshot()["queued"], 1);
    EXPECT_TRUE(snapshotEvents().empty());

    bridge->finish(1);
    ASSERT_TRUE(bridge->waitForRun(2));
    EXPECT_EQ(bridge->call(2).prompt, "third");
    bridge->finish(2);
    EXPECT_TRUE(test_support::waitUntil([&] { return idle(); }));
    EXPECT_EQ(bridge->cancels(), 3);  // every start ends what still runs in the runtime
}

TEST_F(CoordinatorTest, StoppingDropsTheQueueSilentlyAndNothingStartsAfterTheStoppedRun) {
    coordinator->submit("running", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(0));
    for (const char* prompt : {"a", "b", "c"}) coordinator->submit(prompt, "", TaskReach::tools);
    coordinator->cancelAll();
    EXPECT_TRUE(idle());
    EXPECT_EQ(bridge->cancels(), 2);
    bridge->send(0, TaskEventKind::error, "Stopped.");
    bridge->finish(0, agent_host::run_code::kFailed, "cancelled");
    ASSERT_TRUE(test_support::waitUntil([&] { return coordinator->runThreadsAlive() == 0; }));
    EXPECT_EQ(bridge->runCount(), 1u);
    EXPECT_TRUE(idle());
}

TEST_F(CoordinatorTest, AStoppedRunsLateEventsStayOutOfTheNewerPrompt) {
    auto& phone = connectPhone();
    coordinator->submit("old", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(0));
    coordinator->cancelAll();
    // Until a newer prompt starts, the stopped run still reaches the phones.
    bridge->send(0, TaskEventKind::thinking, "winding down");
    EXPECT_EQ(phone.next(io), (Event{TaskEventKind::thinking, "winding down"}));

    coordinator->submit("new", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(1));
    bridge->send(0, TaskEventKind::error, "Stopped.");
    bridge->finish(0, agent_host::run_code::kFailed, "cancelled");
    bridge->send(1, TaskEventKind::started, "new begins");
    EXPECT_EQ(phone.next(io), (Event{TaskEventKind::started, "new begins"}));
    EXPECT_TRUE(test_support::waitUntil([&] { return coordinator->runThreadsAlive() == 1; }));
    EXPECT_EQ(snapshot()["prompt"], "new");
    EXPECT_EQ(snapshotEvents(), (Events{{TaskEventKind::started, "new begins"}}));
    bridge->finish(1);
}

TEST_F(CoordinatorTest, TheSnapshotKeepsTheNewest120Events) {
    coordinator->submit("long", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(0));
    for (int i = 1; i <= 121; ++i) bridge->send(0, TaskEventKind::thinking, std::to_string(i));
    ASSERT_TRUE(test_support::waitUntil([&] {
        const auto events = snapshotEvents();
        return !events.empty() && events.back().second == "121";
    }));
    const auto events = snapshotEvents();
    ASSERT_EQ(events.size(), 120u);
    EXPECT_EQ(events.front().second, "2");
    bridge->finish(0);
}

TEST_F(CoordinatorTest, APhoneThatStopsAcceptingFramesIsDroppedOnce) {
    auto log = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(log);
    auto& gone = connectPhone();
    auto& staying = connectPhone();
    gone.computer->close();
    coordinator->submit("task", "", TaskReach::tools);
    ASSERT_TRUE(bridge->waitForRun(0));
    bridge->send(0, TaskEventKind::thinking, "one");
    EXPECT_EQ(staying.next(io), (Event{TaskEventKind::thinking, "one"}));
    ASSERT_TRUE(test_support::waitUntil([&] { return !log->messages("agent-coordinator").empty(); }));
    bridge->send(0, TaskEventKind::done, "two");
    EXPECT_EQ(staying.next(io), (Event{TaskEventKind::done, "two"}));
    bridge->finish(0);
    ASSERT_TRUE(test_support::waitUntil([&] { return idle(); }));
    EXPECT_EQ(log->messages("agent-coordinator"),
              std::vector<std::string>{"dropped a listener that stopped accepting frames"});
}

TEST_F(CoordinatorTest, QuietOnTheClaudeSubscriptionOrAMissingKeyNeverReachesTheRuntime) {
    auto& phone = connectPhone();
    providers->setActive("claude-code", "");
    coordinator->submit("quiet", "", TaskReach::quiet);
    EXPECT_EQ(phone.next(io), (Event{TaskEventKind::error, std::string(kit::QuietReach::taskRefusal)}));
    // A refused run settles only after its phones have its event: a prompt sent before then
    // would be queued behind it.
    ASSERT_TRUE(test_support::waitUntil([&] { return coordinator->runThreadsAlive() == 0; }));
    EXPECT_TRUE(idle());
    {
        std::lock_guard guard(keyLock);
        key.reset();
    }
    providers->setActive("claude", "");
    coordinator->submit("keyless", "", TaskReach::screenOnly);
    EXPECT_EQ(phone.next(io),
              (Event{TaskEventKind::error, "No API key configured for the selected provider."}));
    ASSERT_TRUE(test_support::waitUntil([&] { return coordinator->runThreadsAlive() == 0; }));
    EXPECT_EQ(bridge->runCount(), 0u);
    EXPECT_TRUE(idle());

    // Quiet on another provider runs, and a queued prompt starts after a refused one.
    {
        std::lock_guard guard(keyLock);
        key = "";
    }
    coordinator->submit("quiet", "", TaskReach::quiet);
    ASSERT_TRUE(bridge->waitForRun(0));
    EXPECT_EQ(bridge->call(0).apiKey, "");
    bridge->finish(0);
}

TEST_F(CoordinatorTest, ARunGetsTheBoundsOfItsReachThePersonaAndItsScope) {
    persona = "";
    struct Case {
        TaskReach reach;
        std::string scope;
        std::optional<std::vector<std::string>> tools;
        bool headless;
        std::optional<std::string> wantScope;
    };
    const std::vector<Case> cases = {
        {TaskReach::screenOnly, "",
         std::vector<std::string>{"computer", "remember", "vault__list", "vault__read", "vault__search"},
         false, std::nullopt},
        {TaskReach::quiet, "work",
         std::vector<std::string>{"remember", "vault__list", "vault__read", "vault__search"}, true, "work"},
        {TaskReach::tools, "", std::nullopt, false, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        coordinator->submit("p", cases[i].scope, cases[i].reach);
        ASSERT_TRUE(bridge->waitForRun(i));
        const auto call = bridge->call(i);
        EXPECT_EQ(call.allowedTools, cases[i].tools) << i;
        EXPECT_EQ(call.headless, cases[i].headless) << i;
        EXPECT_EQ(call.scope, cases[i].wantScope) << i;
        EXPECT_EQ(call.persona, "") << i;
        EXPECT_EQ(call.apiKey, "key") << i;
        bridge->finish(i);
        ASSERT_TRUE(test_support::waitUntil([&] { return idle(); }));
    }
}

TEST_F(CoordinatorTest, EachRunCodeEndsWithItsClosingEvent) {
    const std::string permissions =
        "The agent could not start. Check Screen Recording and Accessibility permissions, then try again.";
    struct Case {
        std::int32_t code;
        std::optional<std::string> lastError;
        Events own;
        std::optional<std::string> closing;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, {{TaskEventKind::done, "ok"}}, std::nullopt},
        {1, "cancelled", {{TaskEventKind::error, "Stopped."}}, std::nullopt},
        {1, "cancelled", {{TaskEventKind::done, "finished anyway"}}, std::nullopt},
        {1, "model refused", {{TaskEventKind::thinking, "t"}}, "model refused"},
        {11, std::nullopt, {}, "unknown error"},
        {9, "odd", {}, "odd"},
        {2, "prompt is required", {}, std::nullopt},  // the bridge's own event
        {7, std::nullopt, {}, "That workspace is excluded from automation."},
        {7, "scope refused", {}, "scope refused"},
        {3, "no display", {}, permissions},
        {5, "no threads", {}, permissions},
        {4, "disk full", {}, "disk full"},
        {4, std::nullopt, {}, permissions},
        {6, "no model provider", {}, "no model provider"},
        {6, std::nullopt, {}, permissions},
    };
    auto& phone = connectPhone();
    std::size_t run = 0;
    for (const auto& c : cases) {
        coordinator->submit("case", "", TaskReach::tools);
        ASSERT_TRUE(bridge->waitForRun(run));
        for (const auto& [kind, text] : c.own) bridge->send(run, kind, text);
        bridge->finish(run, c.code, c.lastError);
        ASSERT_TRUE(test_support::waitUntil([&] { return idle(); }));
        ++run;
        // A marker run shows where this case's events end.
        coordinator->submit("marker", "", TaskReach::tools);
        ASSERT_TRUE(bridge->waitForRun(run));
        bridge->send(run, TaskEventKind::thinking, "marker");
        bridge->finish(run);
        ASSERT_TRUE(test_support::waitUntil([&] { return idle(); }));
        ++run;

        Events got;
        for (auto event = phone.next(io); event.second != "marker"; event = phone.next(io))
            got.push_back(event);
        Events want = c.own;
        if (c.closing) want.emplace_back(TaskEventKind::error, *c.closing);
        EXPECT_EQ(got, want) << "code " << c.code;
    }
}

}  // namespace
