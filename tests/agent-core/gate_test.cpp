/*
 * Drives the gate that stands between a proposed action and its execution. Each consultation takes
 * a proposal to a policy; when the policy asks, the gate emits a card, puts the question to an
 * approver and waits for an answer, the deadline or a cancel. The outcome comes back as nothing
 * (go ahead), a text for the model, or an error. Most tests script both the policy and the
 * approver; the last ones use the real host policy on a temporary folder. Events are compared both
 * as emitted and as stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent-core/src/gate.h"
#include "agent-core/src/in_memory_task_store.h"
#include "agent-policy/src/host_policy.h"
#include "agent-policy/src/store.h"
#include "tests/agent-core/run_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::Bounds;
using agent_core::CancelToken;
using agent_core::Decision;
using agent_core::EventKind;
using agent_core::Pending;
using agent_core::Promise;
using agent_core::Proposal;
using agent_core::Reach;
using agent_core::TaskEvent;
using agent_core::Ticker;
using agent_core::Verdict;
using agent_core::agent::Ctx;
using agent_core::agent::Gate;
namespace gate = agent_core::agent::gate;
using run_fakes::RecordingEmitter;
using namespace std::chrono_literals;

// The name shows up in the expected texts as "(Notes)", while the identifier makes the grant key
// app:org.example.Notes.
const AppIdentity kNotes{"org.example.Notes", "Notes"};

// Answers evaluate from a script (the last verdict repeats) and remembers as told.
class ScriptedPolicy : public agent_core::Policy {
public:
    // Must hold at least one verdict before evaluate runs, since front() on an empty deque is
    // undefined. Tests that never consult the gate may leave it empty.
    std::deque<Verdict> verdicts;
    // Handed back by remember as it is: unset means the grant was stored, a text is the reason it
    // was not.
    std::optional<std::string> remember_fails;
    std::vector<bool> can_ask_seen;
    std::vector<std::pair<std::string, std::string>> remembered;  // request id, granted_by
    int passed_count = 0;                                          // proposals let through

    Verdict evaluate(const Proposal& proposal) override {
        can_ask_seen.push_back(proposal.can_ask);
        Verdict v = verdicts.front();
        // The last verdict stays in the queue, so a script of one verdict answers any number of
        // consultations.
        if (verdicts.size() > 1) verdicts.pop_front();
        return v;
    }
    std::optional<std::string> before_model_call(const agent_core::Usage&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<std::string> remember(const ApprovalRequest& request,
                                        std::string_view granted_by) override {
        // Recorded before the scripted failure is returned, so a grant that could not be stored
        // still counts as an attempt.
        remembered.emplace_back(request.id, std::string(granted_by));
        return remember_fails;
    }
    void passed(const Proposal&) override { ++passed_count; }
};

// Each question gets a fresh channel; `answer` (when set) runs with its promise as soon as it is
// asked, on another thread, and may keep it, drop it or hold on to it.
class ScriptedApprover : public agent_core::Approver {
public:
    std::function<void(Promise<Decision>)> answer;
    std::vector<ApprovalRequest> asked;
    // A promise destroyed without an answer is taken as a decline, as the "approver gone" case
    // shows. Holding it here is what keeps a question open until the deadline.
    std::vector<Promise<Decision>> held;  // promises nobody keeps while the wait goes on

    Pending<Decision> decide(const ApprovalRequest& request) override {
        asked.push_back(request);
        auto [pending, promise] = Pending<Decision>::channel();
        if (answer) {
            // The thread gets its own copy of the function, so a test may replace answer
            // afterwards. The lambda is mutable because the promise is moved out of its capture.
            threads.emplace_back([f = answer, p = std::move(promise)]() mutable { f(std::move(p)); });
        } else {
            held.push_back(std::move(promise));
        }
        return pending;
    }
    ~ScriptedApprover() override {
        // A std::thread destroyed while still joinable ends the process, so every answering thread
        // is joined first. An answer that blocked for ever would hang the test here.
        for (auto& t : threads) t.join();
    }

private:
    std::vector<std::thread> threads;
};

// What one run needs around a gate: a store with one task in it, an emitter that records, and a
// cancel token. Members are initialised in the order they are declared, so store has to come
// before id, and id, store and emitter before ctx.
struct Harness {
    agent_core::InMemoryTaskStore store;
    RecordingEmitter emitter;
    std::string id = *store.create("task", std::nullopt);
    Ctx ctx{id, store, emitter};
    CancelToken cancel;

    // The events as the store holds them, to be compared with what the emitter received.
    std::vector<TaskEvent> recorded() { return store.get(id).value()->events; }
};

// The expiry depends on the clock at the time of asking, so cards are compared as text only up to
// that field.
std::string card_prefix(const ApprovalRequest& request) {
    // Everything of the card but its "expires" and what follows it.
    const std::string card = request.card_json(0);
    return card.substr(0, card.find("\"expires\""));
}

// Proposals refer to it by address; at namespace scope it outlives every consultation.
const Action kClick{Action::LeftClick{{{5, 6}, std::nullopt}}};

// One table for the ways a consultation can end other than by timeout or cancel. Each row gives
// the verdict, the surroundings and the answer, then what must follow: the text for the model, the
// events, whether a card went out, whether remember was called, and whether the run keeps an
// allowance.
TEST(Gate, VerdictsAndAnswersAsEventsAndModelTexts) {
    // Built once and shared by all rows, so the card and the remembered request can be checked
    // against the very id that was put into the verdict.
    const ApprovalRequest new_app =
        ApprovalRequest::create(ApprovalClass::new_app(), kNotes, std::nullopt, "left_click");
    const std::string d = "uses an app for the first time (Notes)";
    const std::string declined =
        "The user declined this action (" + d +
        "; the user said no). It was not done. Do not try to do the same thing another way; "
        "carry on with the rest of the task if you can, or say what you could not do.";
    const std::string nobody =
        "That action " + d +
        " and needs a person's approval, and this task is running without anyone to ask. It "
        "was not done.";
    struct Case {
        // Not only a label for failures: the check of granted_by below compares this name to pick
        // the expected person.
        const char* name;
        Verdict verdict;
        bool attended;
        std::optional<Reach> reach;
        std::function<void(Promise<Decision>)> answer;
        std::optional<std::string> remember_fails;
        std::optional<std::string> model_text;  // none: allowed
        std::vector<std::string> actions;       // the action events
        bool carded;
        // Means that remember was called, not that it succeeded: the row whose store fails has it
        // set as well.
        bool remembered;
        // True for an allow once on a first use, and for a remembered grant that could not be
        // stored. A stored grant leaves it false, because the policy then holds the permission
        // itself.
        bool allowed_for_run;
    } cases[] = {
        {"allow",
         Verdict::allow(),
         true,
         std::nullopt,
         nullptr,
         std::nullopt,
         std::nullopt,
         {},
         false,
         false,
         false},
        {"refuse",
         Verdict::refuse("the agent is paused on this computer"),
         true,
         std::nullopt,
         nullptr,
         std::nullopt,
         "This computer's policy refused that action: the agent is paused on this computer. Do not try to do "
         "the "
         "same thing another way.",
         {"Refused — the agent is paused on this computer"},
         false,
         false,
         false},
        {"ask unattended",
         Verdict::ask(new_app),
         false,
         std::nullopt,
         nullptr,
         std::nullopt,
         nobody,
         {"Refused — " + d + ": nobody is there to approve it"},
         false,
         false,
         false},
        {"ask quiet",
         Verdict::ask(new_app),
         true,
         Reach::Quiet,
         nullptr,
         std::nullopt,
         nobody,
         {"Refused — " + d + ": nobody is there to approve it"},
         false,
         false,
         false},
        {"allow once",
         Verdict::ask(new_app),
         true,
         Reach::Tools,
         [](Promise<Decision> p) { p.set(Decision::allow_once("iPhone")); },
         std::nullopt,
         std::nullopt,
         {"Allowed once by iPhone — " + d},
         true,
         false,
         true},
        {"allow once, blank note",
         Verdict::ask(new_app),
         true,
         std::nullopt,
         [](Promise<Decision> p) { p.set(Decision::allow_once("  ")); },
         std::nullopt,
         std::nullopt,
         {"Allowed once — " + d},
         true,
         false,
         true},
        {"allow and remember",
         Verdict::ask(new_app),
         true,
         std::nullopt,
         [](Promise<Decision> p) { p.set(Decision::allow_and_remember("Ana")); },
         std::nullopt,
         std::nullopt,
         {"Allowed by Ana and remembered — " + d},
         true,
         true,
         false},
        {"allow and remember, not stored",
         Verdict::ask(new_app),
         true,
         std::nullopt,
         [](Promise<Decision> p) { p.set(Decision::allow_and_remember("")); },
         "disk full",
         std::nullopt,
         {"Allowed once — " + d + " (not remembered: disk full)"},
         true,
         true,
         true},
        {"decline",
         Verdict::ask(new_app),
         true,
         std::nullopt,
         [](Promise<Decision> p) { p.set(Decision::decline()); },
         std::nullopt,
         declined,
         {"Declined — " + d + ": the user said no"},
         true,
         false,
         false},
        {"approver gone",
         Verdict::ask(new_app),
         true,
         std::nullopt,
         [](Promise<Decision>) {},
         std::nullopt,
         declined,
         {"Declined — " + d + ": the user said no"},
         true,
         false,
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto policy = std::make_shared<ScriptedPolicy>();
        // A fresh policy, approver, gate and harness for each row, so no allowance or event leaks
        // into the next one.
        policy->verdicts = {c.verdict};
        policy->remember_fails = c.remember_fails;
        auto approver = std::make_shared<ScriptedApprover>();
        approver->answer = c.answer;
        const Bounds bounds{std::nullopt, false, c.reach};
        Gate g(120s, policy, approver, bounds, c.attended);

        // The gate reads the clock somewhere between these two readings, so the card's expiry must
        // lie between the values computed from them. An exact comparison would fail whenever a
        // second boundary falls in between.
        const auto before = std::chrono::system_clock::now();
        auto result = g.consult(Proposal::ComputerAction{&kClick, kNotes}, h.ctx, h.cancel);
        const auto after = std::chrono::system_clock::now();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, c.model_text);
        // The policy is told whether a question is possible. Quiet reach rules it out even when
        // the run is attended; Tools reach does not.
        EXPECT_EQ(policy->can_ask_seen, std::vector<bool>{c.attended && c.reach != Reach::Quiet});

        std::vector<TaskEvent> expected_tail;
        for (const auto& text : c.actions) expected_tail.push_back({EventKind::Action, text});
        std::vector<TaskEvent> events = h.emitter.events;
        // The card, when there is one, comes first, then at most one action event in these rows.
        // ASSERT stops the test before events[0] is read from a shorter list.
        ASSERT_EQ(events.size(), c.actions.size() + (c.carded ? 1 : 0));
        if (c.carded) {
            ASSERT_EQ(approver->asked.size(), 1u);
            EXPECT_EQ(approver->asked[0], new_app);
            EXPECT_EQ(events[0].kind, EventKind::NeedsPin);
            const auto card = nlohmann::json::parse(events[0].text);
            EXPECT_TRUE(events[0].text.starts_with(card_prefix(new_app)));
            const auto expires = card["expires"].get<std::uint64_t>();
            EXPECT_GE(expires, gate::expires_at(before, 120s));
            EXPECT_LE(expires, gate::expires_at(after, 120s));
            // The card has been checked on its own, so it is taken off and the rest must equal the
            // action events exactly.
            events.erase(events.begin());
        } else {
            EXPECT_TRUE(approver->asked.empty());
        }
        EXPECT_EQ(events, expected_tail);
        EXPECT_EQ(h.recorded(), h.emitter.events);  // every event appended first
        if (c.remembered) {
            ASSERT_EQ(policy->remembered.size(), 1u);
            EXPECT_EQ(policy->remembered[0].first, new_app.id);
            // The person's name reaches the policy as granted_by; the row that fails to store was
            // answered with an empty note and passes that on.
            EXPECT_EQ(policy->remembered[0].second, std::string(c.name) == "allow and remember" ? "Ana" : "");
        } else {
            EXPECT_TRUE(policy->remembered.empty());
        }
        EXPECT_EQ(g.allowances().contains("app:org.example.Notes"), c.allowed_for_run);
        // The policy hears of exactly the proposals that go on to be carried out.
        EXPECT_EQ(policy->passed_count, c.model_text ? 0 : 1);

        // The same question again: a run-wide allowance lets it through with no card and no event.
        if (c.allowed_for_run) {
            h.emitter.events.clear();
            // A second question would now go unanswered and wait out the 120 s, so a lost
            // allowance shows up as a decline instead of being hidden by another yes.
            approver->answer = nullptr;
            auto again = g.consult(Proposal::ComputerAction{&kClick, kNotes}, h.ctx, h.cancel);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, std::nullopt);
            EXPECT_TRUE(h.emitter.events.empty());
            // Still the one question from the first consultation.
            EXPECT_EQ(approver->asked.size(), 1u);
        }
    }
}

// Same answer as for a first use, different effect: for a sensitive app a single yes leaves no
// allowance behind, so the identical action has to be asked about again.
TEST(Gate, AllowOnceOutsideFirstUseCoversThatActionOnly) {
    Harness h;
    const ApprovalRequest sensitive =
        ApprovalRequest::create(ApprovalClass::sensitive_app(), kNotes, std::nullopt, "type");
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->verdicts = {Verdict::ask(sensitive)};
    auto approver = std::make_shared<ScriptedApprover>();
    approver->answer = [](Promise<Decision> p) { p.set(Decision::allow_once("phone")); };
    const Bounds bounds;
    Gate g(120s, policy, approver, bounds, true);
    // The scripted policy repeats its ask. Two passes must therefore give two questions; an
    // allowance kept by mistake would leave the count at 1.
    for (int i = 0; i < 2; ++i) {
        auto result = g.consult(Proposal::ComputerAction{&kClick, kNotes}, h.ctx, h.cancel);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, std::nullopt);
    }
    EXPECT_EQ(approver->asked.size(), 2u);
    EXPECT_TRUE(g.allowances().empty());
    EXPECT_EQ(h.emitter.events.back().text,
              "Allowed once by phone — acts in an app that guards settings or secrets (Notes)");
}

TEST(Gate, NobodyAnsweringTimesOutWithTheTimeoutInTheReason) {
    Harness h;
    const ApprovalRequest request =
        ApprovalRequest::create(ApprovalClass::destructive_command(), std::nullopt, "shell__run", "rm -rf");
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->verdicts = {Verdict::ask(request)};
    auto approver = std::make_shared<ScriptedApprover>();  // keeps the promise and never answers
    const Bounds bounds;
    // One second keeps the test short and must appear in the text as "within 1 s"; the real wait
    // takes that long.
    Gate g(1s, policy, approver, bounds, true);
    const nlohmann::json input = {{"command", "rm -rf /tmp/x"}};
    auto result = g.consult(Proposal::ToolCall{"shell__run", &input}, h.ctx, h.cancel);
    ASSERT_TRUE(result.ok());
    const std::string d = "runs a command that deletes or takes admin rights (shell__run)";
    // A timeout is told to the model in the words of a decline, with only the reason changed, so
    // the model is steered away from retrying in both cases.
    EXPECT_EQ(*result,
              "The user declined this action (" + d +
                  "; nobody answered within 1 s). It was not done. Do not try to do the same thing another "
                  "way; carry on with the rest of the task if you can, or say what you could not do.");
    // The card and then the decline: a timeout leaves a trace in the task, unlike a cancel.
    ASSERT_EQ(h.emitter.events.size(), 2u);
    EXPECT_EQ(h.emitter.events[1],
              (TaskEvent{EventKind::Action, "Declined — " + d + ": nobody answered within 1 s"}));
}

TEST(Gate, CancelDuringTheWaitEndsTheConsultationWithNoEvent) {
    Harness h;
    const ApprovalRequest request =
        ApprovalRequest::create(ApprovalClass::new_app(), kNotes, std::nullopt, "x");
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->verdicts = {Verdict::ask(request)};
    auto approver = std::make_shared<ScriptedApprover>();
    const Bounds bounds;
    // With the longest possible timeout the deadline cannot end the wait, so only the cancel can.
    Gate g(std::chrono::nanoseconds::max(), policy, approver, bounds, true);
    // The host cancels once the question is out; the promise stays alive, unanswered.
    auto kept = std::make_shared<std::optional<Promise<Decision>>>();
    // The promise is stored before the cancel goes out. Were it dropped instead, the wait could
    // end as a decline. The captured token is a copy that shares its state with h.cancel.
    approver->answer = [kept, cancel = h.cancel](Promise<Decision> p) {
        *kept = std::move(p);
        cancel.cancel();
    };
    auto result = g.consult(Proposal::ComputerAction{&kClick, kNotes}, h.ctx, h.cancel);
    // A cancel is an error that ends the run, not a text for the model, and the card stays the
    // only event because nobody decided anything.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
    ASSERT_EQ(h.emitter.events.size(), 1u);
    EXPECT_EQ(h.emitter.events[0].kind, EventKind::NeedsPin);
}

// Adding a huge timeout to the current time could wrap round to a moment in the past, which would
// read as an instant timeout. The late yes proves that the wait really went on.
TEST(Gate, HugeApprovalTimeoutNeitherOverflowsNorTimesOutAtOnce) {
    Harness h;
    const ApprovalRequest request =
        ApprovalRequest::create(ApprovalClass::new_app(), kNotes, std::nullopt, "x");
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->verdicts = {Verdict::ask(request)};
    auto approver = std::make_shared<ScriptedApprover>();
    approver->answer = [](Promise<Decision> p) {
        std::this_thread::sleep_for(250ms);  // a few ticks pass first
        p.set(Decision::allow_once(""));
    };
    const Bounds bounds;
    // What a policy file asking for 10^15 seconds gives: the longest nanosecond count.
    agent_policy::Settings settings;
    // 10^15 s would be 10^24 ns, far beyond the roughly 9.2 * 10^18 a signed 64-bit count can
    // hold, so the settings have to saturate.
    settings.approval_timeout_s = 1'000'000'000'000'000;
    Gate g(settings.approval_timeout(), policy, approver, bounds, true);
    auto result = g.consult(Proposal::ComputerAction{&kClick, kNotes}, h.ctx, h.cancel);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_EQ(h.emitter.events.size(), 2u);
    // An expiry too far away to express is written as 0 on the card.
    EXPECT_EQ(nlohmann::json::parse(h.emitter.events[0].text)["expires"], 0);
    EXPECT_EQ(h.emitter.events[1].text, "Allowed once — uses an app for the first time (Notes)");
}

TEST(Gate, DeadlineAndCardExpiryArithmetic) {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    // An ordinary timeout is plain addition, one beyond the clock's range stops at the last time
    // point, and a negative one counts as zero, giving a deadline of now and not one in the past.
    EXPECT_EQ(gate::saturating_deadline(now, 120s), now + 120s);
    EXPECT_EQ(gate::saturating_deadline(now, std::chrono::nanoseconds::max()), Steady::time_point::max());
    EXPECT_EQ(gate::saturating_deadline(now, -5s), now);

    const std::chrono::system_clock::time_point at{std::chrono::seconds(1'700'000'000) + 700ms};
    // Expiry is in whole seconds, cut off after the addition: 1700000000.7 + 120 gives 1700000120.
    // In the next line .7 + .3 carries into the following second; cutting before adding would lose
    // it.
    EXPECT_EQ(gate::expires_at(at, 120s), 1'700'000'120u);
    EXPECT_EQ(gate::expires_at(at, 300ms), 1'700'000'001u);
    EXPECT_EQ(gate::expires_at(at, std::chrono::nanoseconds::max()), 0u);
    // A clock set before 1970 gives 0, although one second before the epoch plus 120 s would be a
    // positive 119.
    EXPECT_EQ(gate::expires_at(std::chrono::system_clock::time_point{-1s}, 120s), 0u);
}

// Fixes the order of precedence when one poll finds several outcomes: cancel, then answer, then
// deadline. The deadline has already passed in all three blocks, so none depends on timing.
TEST(WaitBounded, OneOutcomeWhenSeveralAreThereInOnePoll) {
    const auto past = std::chrono::steady_clock::now() - 1s;
    {  // the answer and the deadline: the answer wins
        auto [pending, promise] = Pending<Decision>::channel();
        promise.set(Decision::allow_once("phone"));
        // The answer was set before the wait began; a person's yes must not be lost to a deadline
        // noticed in the same poll.
        auto out = agent_core::agent::wait_bounded(pending, past, CancelToken(), Ticker::start());
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, Decision::allow_once("phone"));
    }
    {  // a cancel and an answer: the cancel wins
        auto [pending, promise] = Pending<Decision>::channel();
        promise.set(Decision::allow_once("phone"));
        CancelToken cancel;
        cancel.cancel();
        // Cancel, answer and deadline are all there at once, and the stop request beats even a
        // yes, so no action starts after it.
        auto out = agent_core::agent::wait_bounded(pending, past, cancel, Ticker::start());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), AgentError(AgentError::Cancelled));
    }
    {  // nothing but the deadline
        auto [pending, promise] = Pending<Decision>::channel();
        // The promise is still in scope and unanswered, so this is a true timeout and not the
        // decline a dropped promise gives. It comes back as a Decision, not as an error.
        auto out = agent_core::agent::wait_bounded(pending, past, CancelToken(), Ticker::start());
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, Decision::timed_out());
    }
}

// The key comes from what was used for the first time: for a tool server the part before the
// double underscore, so files__read_file gives files, and a name without one stands whole. For a
// new app the app's identifier counts, even if a tool is named too.
TEST(AllowForThisRun, OnlyRememberableFirstUsesAddTheirGrantKey) {
    struct Case {
        ApprovalRequest request;
        std::optional<std::string> key;
    } cases[] = {
        {ApprovalRequest::create(ApprovalClass::new_tool_server(), std::nullopt, "files__read_file", ""),
         "tool_server:files"},
        {ApprovalRequest::create(ApprovalClass::new_tool_server(), std::nullopt, "weather", ""),
         "tool_server:weather"},
        {ApprovalRequest::create(ApprovalClass::new_app(), kNotes, "files__read_file", ""),
         "app:org.example.Notes"},
        {ApprovalRequest::create(ApprovalClass::sensitive_app(), kNotes, std::nullopt, ""), std::nullopt},
        {ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, ""), std::nullopt},
    };
    // Forced on so that the missing app is the only thing left that can prevent a key in this row.
    cases[4].request.rememberable = true;
    ApprovalRequest not_rememberable =
        ApprovalRequest::create(ApprovalClass::new_app(), kNotes, std::nullopt, "");
    // The counterpart: app and class would give a key, and the flag alone must prevent it.
    not_rememberable.rememberable = false;
    const Bounds bounds;
    for (const Case& c : cases) {
        Gate g(1s, std::make_shared<ScriptedPolicy>(), std::make_shared<agent_core::NoApprover>(), bounds,
               true);
        g.allow_for_this_run(c.request);
        // Repeated on purpose: allowances form a set, so a second yes to the same request must not
        // make a second entry.
        g.allow_for_this_run(c.request);
        EXPECT_EQ(g.allowances().size(), c.key ? 1u : 0u);
        if (c.key) {
            EXPECT_TRUE(g.allowances().contains(*c.key));
        }
    }
    Gate g(1s, std::make_shared<ScriptedPolicy>(), std::make_shared<agent_core::NoApprover>(), bounds, true);
    g.allow_for_this_run(not_rememberable);
    EXPECT_TRUE(g.allowances().empty());
}

// The real policy on its files: a first use of a tool server asks; an answer that remembers
// is stored in approvals.json, and the next run's gate lets it through without a question.
TEST(Gate, WithTheHostPolicyRememberedGrantsOutliveTheRun) {
    test_support::TempDir dir;
    auto store = std::make_shared<agent_policy::FsPolicyStore>(dir.path());
    // Shared by both runs below, as are the store and the approver; each run has its own gate and
    // harness, so nothing the first gate allowed for itself can help the second.
    auto policy = std::make_shared<agent_policy::HostPolicy>(store, 0.0, true);
    auto approver = std::make_shared<ScriptedApprover>();
    approver->answer = [](Promise<Decision> p) { p.set(Decision::allow_and_remember("iPhone")); };
    const Bounds bounds;
    const nlohmann::json input = {{"path", "a.txt"}};
    {
        Harness h;
        Gate g(120s, policy, approver, bounds, true);
        auto result = g.consult(Proposal::ToolCall{"files__read_file", &input}, h.ctx, h.cancel);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, std::nullopt);
        ASSERT_EQ(h.emitter.events.size(), 2u);
        EXPECT_EQ(
            h.emitter.events[1].text,
            "Allowed by iPhone and remembered — uses a tool server for the first time (files__read_file)");
        // The grant reached the disk and not only the policy's memory.
        EXPECT_TRUE(std::filesystem::exists(store->approvals_path()));
    }
    {
        Harness h;
        Gate g(120s, policy, approver, bounds, false);  // nobody there: only the stored grant lets it through
        // Another tool of the same server: the grant covers files as a whole, not just the tool
        // that was asked about. The missing event shows that it passed without a question or a
        // refusal.
        auto result = g.consult(Proposal::ToolCall{"files__write_file", &input}, h.ctx, h.cancel);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_TRUE(h.emitter.events.empty());
    }
    // Counts over both runs, since the approver is shared: only the first use was asked about.
    EXPECT_EQ(approver->asked.size(), 1u);
}

TEST(Gate, WithTheHostPolicyAnUnstoredGrantHoldsForTheRunOnly) {
    test_support::TempDir dir;
    // approvals.json cannot be written: a folder stands in its place.
    std::filesystem::create_directory(dir / "approvals.json");
    auto store = std::make_shared<agent_policy::FsPolicyStore>(dir.path());
    auto policy = std::make_shared<agent_policy::HostPolicy>(store, 0.0, true);
    auto approver = std::make_shared<ScriptedApprover>();
    approver->answer = [](Promise<Decision> p) { p.set(Decision::allow_and_remember("")); };
    const Bounds bounds;
    const nlohmann::json input = {};
    Harness h;
    Gate g(120s, policy, approver, bounds, true);
    auto result = g.consult(Proposal::ToolCall{"weather__now", &input}, h.ctx, h.cancel);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_EQ(h.emitter.events.size(), 2u);
    // Only the beginning is compared, because the reason after it comes from the failed write and
    // may differ between systems.
    EXPECT_TRUE(h.emitter.events[1].text.starts_with(
        "Allowed once — uses a tool server for the first time (weather__now) (not remembered: "))
        << h.emitter.events[1].text;
    // With nothing stored, this entry is what honours the person's yes for the rest of the run.
    EXPECT_TRUE(g.allowances().contains("tool_server:weather"));
    // Same server, same run: through without a second question.
    auto again = g.consult(Proposal::ToolCall{"weather__week", &input}, h.ctx, h.cancel);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(approver->asked.size(), 1u);
}

// The host policy is told that no question is possible and refuses by itself, whereas the scripted
// policy above still asks and leaves the refusal to the gate. The wording shows which of the two
// spoke.
TEST(Gate, WithTheHostPolicyAnUnattendedRunIsRefusedByThePolicyItself) {
    test_support::TempDir dir;
    auto policy = std::make_shared<agent_policy::HostPolicy>(
        std::make_shared<agent_policy::FsPolicyStore>(dir.path()), 0.0, true);
    auto approver = std::make_shared<ScriptedApprover>();
    const Bounds bounds;
    const nlohmann::json input = {};
    Harness h;
    Gate g(120s, policy, approver, bounds, false);
    auto result = g.consult(Proposal::ToolCall{"weather__now", &input}, h.ctx, h.cancel);
    ASSERT_TRUE(result.ok());
    // Checked with ASSERT because the lines below read the inner value, which would throw if the
    // action had been let through.
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(result->value().starts_with("This computer's policy refused that action: "))
        << result->value();
    ASSERT_EQ(h.emitter.events.size(), 1u);
    EXPECT_TRUE(h.emitter.events[0].text.starts_with("Refused — ")) << h.emitter.events[0].text;
    // A refusal goes straight to the model and the event list; no card is shown and nobody is
    // asked.
    EXPECT_TRUE(approver->asked.empty());
}

}  // namespace
