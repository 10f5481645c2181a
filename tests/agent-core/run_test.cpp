/*
 * Runs the whole agent loop against a scripted model, a fake screen and a scripted policy, with a
 * real task store in a temporary directory. A test fills the model's queue of answers and adjusts
 * the configuration or the services, then calls run() and compares four things: the result, the
 * events, the requests the model received and the record on disk. The fakes are shared pointers
 * held by both the fixture and the services, so they can be set up before the run and inspected
 * after it. The cases cover limits, refusals, cancelling, failures, the cutting of long text and
 * the pruning of screenshots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/agent.h"
#include "agent-core/src/memory.h"
#include "agent-core/src/turn_helpers.h"
#include "agent-store-fs/src/fs_task_store.h"
#include "tests/agent-core/run_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::Action;
using agent_core::AgentConfig;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::CancelToken;
using agent_core::ContentBlock;
using agent_core::Decision;
using agent_core::EventKind;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Message;
using agent_core::Result;
using agent_core::Screenshot;
using agent_core::TaskEvent;
using agent_core::TaskRecord;
using agent_core::TaskStatus;
using agent_core::Usage;
using agent_core::Verdict;
namespace agent = agent_core::agent;
using run_fakes::FakeBackend;
using run_fakes::RecordingEmitter;
using run_fakes::ScriptedLlm;

// Allows everything but what it is told to ask about (by tool name, "computer" for actions).
class ScriptedPolicy : public agent_core::Policy {
public:
    // Unset allows everything. The name must match in full.
    std::optional<std::string> ask_for;
    // A text here is returned before a model call and halts the run with that text; unset lets the
    // call go ahead.
    std::optional<std::string> stop;
    // Counts the questions put to the policy, including those it answers with a stop, so a test
    // can show that the run ended before asking.
    int model_calls = 0;

    Verdict evaluate(const agent_core::Proposal& proposal) override {
        if (ask_for && proposal.subject_name() == *ask_for) {
            return Verdict::ask(ApprovalRequest::create(ApprovalClass::destructive_command(), std::nullopt,
                                                        std::string(proposal.subject_name()), "x"));
        }
        return Verdict::allow();
    }
    std::optional<std::string> before_model_call(const Usage&, std::string_view) override {
        ++model_calls;
        return stop;
    }
    std::optional<std::string> remember(const ApprovalRequest&, std::string_view) override {
        return std::nullopt;
    }
};

// Answers with its own input as text, so a test can see exactly what the run passed to it.
class EchoTool : public agent_core::Tool {
public:
    // Owned by the tool because name() returns a view into it; the text must not change while such
    // a view is in use.
    std::string tool_name;
    // Called in the middle of a call, which lets a test act while the tool is running, such as by
    // cancelling.
    std::function<void()> during;
    bool fail = false;
    int calls = 0;

    explicit EchoTool(std::string name) : tool_name(std::move(name)) {}
    std::string_view name() const override { return tool_name; }
    nlohmann::json schema() const override {
        return {{"name", tool_name}, {"description", "echo"}, {"input_schema", {{"type", "object"}}}};
    }
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override {
        // Counted before anything can fail, so a failing call is counted too.
        ++calls;
        if (during) during();
        if (fail) return AgentError(AgentError::ToolError, "it broke");
        return std::vector<ContentBlock>{ContentBlock::text("echo " + input.dump())};
    }
};

ContentBlock use(std::string id, std::string name, nlohmann::json input) {
    return ContentBlock::tool_use(std::move(id), std::move(name), std::move(input));
}

// The default stop reason ends the run; a test that wants its tool uses carried out must pass
// "tool_use".
LlmResponse answer(std::vector<ContentBlock> content, std::string stop = "end_turn", Usage usage = {}) {
    return LlmResponse{std::move(content), std::move(stop), usage};
}

// The final true marks the result as an error for the model.
ContentBlock error_result(std::string id, std::string text) {
    return ContentBlock::tool_result(id, {ContentBlock::text(std::move(text))}, true);
}

// The services are built from the members declared above them, so the order of declaration
// matters. They hold the same shared objects, so a change to the policy, the model's answers or
// the backend made in a test body still takes effect.
struct RunFixture : ::testing::Test {
    test_support::TempDir dir;
    std::shared_ptr<agent_store_fs::FsTaskStore> store =
        agent_store_fs::FsTaskStore::open(dir / "tasks").value();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    // Starts with an empty registry and no memory; tests add what they need before calling run().
    agent::RunServices services{
        backend, {}, llm, store, emitter, policy, std::make_shared<agent_core::NoApprover>(), nullptr};
    // A lambda called on the spot, so that several fields can be set within a member's
    // initializer.
    AgentConfig config = [] {
        AgentConfig c;
        c.task_id = "task-1";
        c.environment = agent_core::Environment{"linux", "Debian 12", "", "", 1280, 800};
        return c;
    }();
    // A member rather than a local of run(), so that a tool's hook can cancel the run in progress.
    CancelToken cancel;

    Result<std::string> run(std::string_view prompt = "do it") {
        return agent::run_with(prompt, config, services, cancel);
    }
    // The record as another store object reads it from disk.
    TaskRecord record() {
        // Opens the directory afresh instead of using the run's store object. It looks for
        // "task-1", so a test that changes the task id has to query the store itself.
        auto reader = agent_store_fs::FsTaskStore::open(dir / "tasks").value();
        auto got = reader->get("task-1");
        EXPECT_TRUE(got.ok() && got->has_value());
        return got->value_or(TaskRecord{});
    }
    // The events went to the host and into the record alike.
    void expect_events(const std::vector<TaskEvent>& expected) {
        // Checks both receivers, since an event could reach one and miss the other.
        EXPECT_EQ(emitter->events, expected);
        EXPECT_EQ(record().events, expected);
    }
};

TEST_F(RunFixture, ZeroStepsPreparesThenStopsAtTheStepLimit) {
    // With no steps allowed the run still prepares: it announces the start and takes the opening
    // screenshot, hence one capture and no model request.
    config.max_steps = 0;
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::StepLimitReached));
    expect_events({{EventKind::Started, "do it"}, {EventKind::Error, "Reached the step limit."}});
    EXPECT_EQ(record().status, TaskStatus::Failed);
    EXPECT_TRUE(llm->requests.empty());
    EXPECT_EQ(backend->captures, 1);
}

TEST_F(RunFixture, InputTokenLimitZeroHaltsBeforeAnyModelRequest) {
    config.max_input_tokens = 0;
    const auto result = run();
    // The limit counts as reached when the total equals it: 0 tokens read against a limit of 0 is
    // enough to halt.
    const std::string halt = "Stopped: this task has read 0 input tokens, and its limit is 0.";
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Halted, halt));
    expect_events({{EventKind::Started, "do it"}, {EventKind::Error, halt}});
    EXPECT_EQ(record().status, TaskStatus::Failed);
    EXPECT_TRUE(llm->requests.empty());
    // The token limit is checked ahead of the policy and ahead of the opening screenshot, so
    // neither was touched.
    EXPECT_EQ(policy->model_calls, 0);
    EXPECT_EQ(backend->captures, 0);
}

TEST_F(RunFixture, ThePolicyHaltsAtTheDoor) {
    policy->stop = "The agent is paused on this computer. Resume it to run tasks.";
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentError::Halted);
    // The policy's text goes to the user unchanged, without a prefix.
    expect_events({{EventKind::Started, "do it"}, {EventKind::Error, *policy->stop}});
    EXPECT_EQ(record().status, TaskStatus::Failed);
}

TEST_F(RunFixture, EveryKindOfToolUseInOneTurnAnsweredInOrder) {
    auto echo = std::make_shared<EchoTool>("notes__read");
    auto broken = std::make_shared<EchoTool>("notes__write");
    broken->fail = true;
    services.registry.add(echo);
    services.registry.add(broken);
    services.registry.add(std::make_shared<EchoTool>("weather"));
    // Two kinds of mismatch are set up here. "weather" is registered but not allowed, and "nope"
    // is allowed but not registered; the model gets a different message for each.
    config.allowed_tools = std::vector<std::string>{"computer", "notes__read", "notes__write", "nope"};
    // Seven tool uses in one answer: out of scope, unknown, unparsable, a click, a query, a
    // working tool and a failing one. None of the failures may keep the later ones from running.
    llm->answers.push_back(
        answer({ContentBlock::text(""), ContentBlock::text("a"), use("u1", "weather", {{"city", "Lagos"}}),
                use("u2", "nope", {}), use("u3", "computer", {{"action", "fly"}}),
                use("u4", "computer", {{"action", "left_click"}, {"coordinate", {420, 300}}}),
                use("u5", "computer", {{"action", "cursor_position"}}),
                use("u6", "notes__read", {{"path", "a.md"}}), use("u7", "notes__write", {})},
               "tool_use", {10, 5, 0, 0}));
    llm->answers.push_back(answer({ContentBlock::text("All done.")}, "end_turn", {7, 3, 2, 1}));

    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "All done.");
    // The two texts are joined with a space, and since the first is empty the thought starts with
    // one. The refusal and the two screen actions give events; the unknown tool, the unparsable
    // action and the two registry tools give none.
    expect_events({{EventKind::Started, "do it"},
                   {EventKind::Thinking, " a"},
                   {EventKind::Action, "Refused — 'weather' is out of scope"},
                   {EventKind::Action, "clicked [420, 300]"},
                   {EventKind::Action, "CursorPosition"},
                   {EventKind::Thinking, "All done."},
                   {EventKind::Done, "All done."}});
    const TaskRecord on_disk = record();
    EXPECT_EQ(on_disk.status, TaskStatus::Done);
    // The sum of both answers, field by field: 10 + 7, 5 + 3, 0 + 2 and 0 + 1.
    EXPECT_EQ(on_disk.usage, (Usage{17, 8, 2, 1}));
    // The fixture sets no model, so this is the default of the configuration.
    EXPECT_EQ(on_disk.model, "claude-opus-4-8");

    ASSERT_EQ(llm->requests.size(), 2u);
    const LlmRequest& first = llm->requests[0];
    EXPECT_EQ(first.model, "claude-opus-4-8");
    EXPECT_EQ(first.beta, "computer-use-2025-11-24");
    EXPECT_EQ(first.max_tokens, 4096u);
    EXPECT_TRUE(first.cache);
    EXPECT_EQ(first.system, agent::system_prompt(config, 1280, 800, config.environment->describe(), ""));
    // "weather" is left out because it is not allowed, and "nope" because there is no such tool to
    // describe.
    ASSERT_EQ(first.tools.size(), 3u);  // computer, notes__read, notes__write
    EXPECT_EQ(first.tools[0]["name"], "computer");
    // The opening message joins the prompt with the first screenshot.
    EXPECT_EQ(first.messages, std::vector<Message>{Message::user(
                                  {ContentBlock::text("do it"),
                                   ContentBlock::image(Screenshot{"image/jpeg", "shot1", 1280, 800})})});

    const std::vector<Message>& second = llm->requests[1].messages;
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1].role, "assistant");
    // Two texts and seven tool uses: the assistant's answer goes back whole, with its empty text.
    EXPECT_EQ(second[1].content.size(), 9u);
    std::string parse_error;
    {
        Action ignored;
        // Takes the expected wording from the parser itself, so this test checks that the message
        // is passed on and not how it is phrased.
        parse_error = agent_core::types::action_from_json({{"action", "fly"}}, ignored).text();
    }
    // There is one result for each tool use, in the order of the uses. The click is answered with
    // a new screenshot, the cursor query with text alone. The last text says "tool error" twice
    // because the error's own text already starts with it and the run adds it again.
    const std::vector<ContentBlock> results = {
        error_result("u1", "The tool 'weather' is not available for this task."),
        error_result("u2", "unknown tool: nope"),
        error_result("u3", "could not parse action: " + parse_error),
        ContentBlock::tool_result("u4",
                                  {ContentBlock::text("screenshot"),
                                   ContentBlock::image(Screenshot{"image/jpeg", "shot2", 1280, 800})},
                                  false),
        ContentBlock::tool_result("u5", {ContentBlock::text("cursor at [1, 2]")}, false),
        ContentBlock::tool_result("u6", {ContentBlock::text(R"(echo {"path":"a.md"})")}, false),
        error_result("u7", "tool error: tool error: it broke"),
    };
    EXPECT_EQ(second[2], Message::user(results));
    // The click and the cursor query; the unparsable action did not get this far.
    EXPECT_EQ(backend->executed.size(), 2u);
    // The app under the pointer was asked for once, at the click's point. The cursor query did not
    // need it.
    EXPECT_EQ(backend->app_asked,
              (std::vector<std::optional<agent_core::Point>>{agent_core::Point{420, 300}}));
}

TEST_F(RunFixture, ScreenlessRunOffersNoComputerAndRefusesIt) {
    // The run must work without the screen from start to end, even when the model asks for it
    // anyway.
    config.headless = true;
    services.registry.add(std::make_shared<EchoTool>("weather"));
    llm->answers.push_back(answer({use("c1", "computer", {{"action", "screenshot"}})}, "tool_use"));
    const auto result = run("what is the weather");
    ASSERT_TRUE(result.ok()) << result.error();
    // The script holds one answer, so the second request gets the fake model's closing
    // "Finished.".
    EXPECT_EQ(*result, "Finished.");
    expect_events({{EventKind::Started, "what is the weather"},
                   {EventKind::Action, "Refused — 'computer' is out of scope"},
                   {EventKind::Thinking, "Finished."},
                   {EventKind::Done, "Finished."}});
    ASSERT_EQ(llm->requests.size(), 2u);
    // The computer is not offered; the refusal below covers a model that names it all the same.
    ASSERT_EQ(llm->requests[0].tools.size(), 1u);
    EXPECT_EQ(llm->requests[0].tools[0]["name"], "weather");
    // Without a screen the opening message has no image.
    EXPECT_EQ(llm->requests[0].messages,
              std::vector<Message>{Message::user({ContentBlock::text("what is the weather")})});
    EXPECT_EQ(llm->requests[1].messages[2],
              Message::user({error_result("c1", "The tool 'computer' is not available for this task.")}));
    EXPECT_EQ(backend->captures, 0);
}

TEST_F(RunFixture, StopReasonsDecideWhetherToolUsesRun) {
    // "tool_use" without tool uses: an empty user message and another turn; "max_tokens" with a
    // tool use: it is not carried out and the run finishes with "Done.".
    llm->answers.push_back(answer({}, "tool_use"));
    // The stop reason decides, not the content: an answer broken off at the token limit may hold
    // an incomplete tool use.
    llm->answers.push_back(answer({use("u1", "computer", {{"action", "screenshot"}})}, "max_tokens"));
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "Done.");
    // Neither answer has text, so there is no Thinking event and the final answer falls back to
    // "Done.".
    expect_events({{EventKind::Started, "do it"}, {EventKind::Done, "Done."}});
    ASSERT_EQ(llm->requests.size(), 2u);
    const auto& messages = llm->requests[1].messages;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], Message::assistant({}));
    EXPECT_EQ(messages[2], Message::user({}));
    EXPECT_TRUE(backend->executed.empty());
    EXPECT_EQ(record().status, TaskStatus::Done);
}

TEST_F(RunFixture, LongFinalAnswerIsCutInItsEventsOnly) {
    std::string long_answer;
    // Every third character, starting with the first, is the two-byte letter: 9000 characters but
    // 12000 bytes, so a cut made in the middle of a letter would show.
    for (int i = 0; i < 9000; ++i) long_answer += i % 3 ? "x" : "é";
    llm->answers.push_back(answer({ContentBlock::text(long_answer)}));
    const auto result = run();
    ASSERT_TRUE(result.ok());
    // The caller gets the answer in full; the limits of 240 for the thought and 8000 for the
    // closing event apply to the events.
    EXPECT_EQ(*result, long_answer);
    expect_events({{EventKind::Started, "do it"},
                   {EventKind::Thinking, agent::truncate(long_answer, 240)},
                   {EventKind::Done, agent::truncate(long_answer, 8000)}});
}

TEST_F(RunFixture, ALongToolResultReachesTheModelCutWithItsNote) {
    auto big = std::make_shared<EchoTool>("files__read");
    services.registry.add(big);
    // 1 << 20 is 1,048,576 bytes. The "echo " in front and the JSON around the text add 16 more.
    const std::string huge(1 << 20, 'y');
    // The second input is spelled as an empty object because plain {} would make a JSON null, and
    // the tool would then echo "null".
    llm->answers.push_back(answer({use("u1", "files__read", {{"text", huge}}), use("u2", "files__read", nlohmann::json::object())},
                                  "tool_use"));
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(llm->requests.size(), 2u);
    const std::vector<ContentBlock>& results = llm->requests[1].messages.back().content;
    ASSERT_EQ(results.size(), 2u);
    const std::string full = "echo " + nlohmann::json{{"text", huge}}.dump();
    // The kept part is the start of the text, and the note comes on top of the limit. It states
    // both how much was left out and how long the whole was.
    const std::string expected = full.substr(0, agent::kToolResultBytes) +
                                 agent::tool_result_cut_note(full.size() - agent::kToolResultBytes, full.size());
    EXPECT_EQ(results[0], ContentBlock::tool_result("u1", {ContentBlock::text(expected)}, false));
    // The cut applies to each result by itself, so a short one in the same turn is passed on
    // whole.
    EXPECT_EQ(results[1], ContentBlock::tool_result("u2", {ContentBlock::text("echo {}")}, false));
}

TEST_F(RunFixture, TheSeventhScreenshotPrunesTheOldestFour) {
    // With the opening one this makes eight screenshots. The eighth request finds the script empty
    // and ends the run.
    for (int i = 1; i <= 7; ++i) {
        llm->answers.push_back(
            answer({use("s" + std::to_string(i), "computer", {{"action", "screenshot"}})}, "tool_use"));
    }
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(llm->requests.size(), 8u);
    // Lists the images of a request in order, with an "x" where one was replaced by the
    // placeholder text.
    auto images = [](const LlmRequest& request) {
        std::string out;
        auto one = [&](const ContentBlock& block) {
            if (const auto* image = block.get_if<ContentBlock::Image>()) out += image->source.data + " ";
            if (const auto* t = block.get_if<ContentBlock::Text>(); t && t->text == "[screenshot elided]")
                out += "x ";
        };
        for (const Message& m : request.messages) {
            for (const ContentBlock& b : m.content) {
                one(b);
                // The opening screenshot sits directly in a message, the later ones inside tool
                // results, so both levels have to be searched.
                if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
                    for (const ContentBlock& inner : r->content) one(inner);
                }
            }
        }
        return out;
    };
    // The opening screenshot and six more are still sent whole.
    EXPECT_EQ(images(llm->requests[6]), "shot1 shot2 shot3 shot4 shot5 shot6 shot7 ");
    // The next one sets off the pruning: shots 2 to 5 become placeholders, while the opening one
    // and the latest three stay. Pruning four together means that it does not happen again on the
    // very next turn.
    EXPECT_EQ(images(llm->requests[7]), "shot1 x x x x shot6 shot7 shot8 ");
}

TEST_F(RunFixture, RecordThatCannotBeCreatedGivesOneErrorEventToTheHostOnly) {
    // The store refuses this id, so there is no record in which events could be kept.
    config.task_id = "../escape";
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentError::StoreError);
    // There is no Started event, as the run fails before announcing itself. expect_events() would
    // not fit here, because it also reads a record.
    EXPECT_EQ(emitter->events, (std::vector<TaskEvent>{{EventKind::Error, result.error().plain_words()}}));
    EXPECT_EQ(result.error().plain_words(),
              "Couldn't save the task history: '../escape' is not a usable task id");
    EXPECT_TRUE(llm->requests.empty());
    EXPECT_TRUE(store->list(10)->empty());
}

TEST_F(RunFixture, StepLimitAfterTurnsThatKeepAskingForTools) {
    // Three answers are waiting but two steps are allowed, so the third stays in the queue.
    config.max_steps = 2;
    for (int i = 0; i < 3; ++i)
        llm->answers.push_back(
            answer({use("w", "computer", {{"action", "wait"}, {"duration", 0}})}, "tool_use"));
    const auto result = run();
    ASSERT_FALSE(result.ok());
    // The last permitted turn still carries out its tool use, as the two Wait events below show;
    // the limit ends the run before a third request.
    EXPECT_EQ(result.error(), AgentError(AgentError::StepLimitReached));
    EXPECT_EQ(llm->requests.size(), 2u);
    expect_events({{EventKind::Started, "do it"},
                   {EventKind::Action, "Wait { duration: 0.0 }"},
                   {EventKind::Action, "Wait { duration: 0.0 }"},
                   {EventKind::Error, "Reached the step limit."}});
    EXPECT_EQ(record().status, TaskStatus::Failed);
}

TEST_F(RunFixture, CancelDuringAToolEndsTheRunAtTheNextToolUse) {
    auto slow = std::make_shared<EchoTool>("slow");
    // Cancels from inside the first tool, at a point where the run cannot stop before the tool
    // returns.
    slow->during = [this] { cancel.cancel(); };
    auto after = std::make_shared<EchoTool>("after");
    services.registry.add(slow);
    services.registry.add(after);
    // Both uses are in one answer, so the check must happen between tool uses and not merely
    // between turns.
    llm->answers.push_back(answer({use("a", "slow", {}), use("b", "after", {})}, "tool_use"));
    const auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
    EXPECT_EQ(slow->calls, 1);
    EXPECT_EQ(after->calls, 0);
    // The results are not sent back once the run is cancelled.
    EXPECT_EQ(llm->requests.size(), 1u);
    expect_events({{EventKind::Started, "do it"}, {EventKind::Error, "Stopped."}});
    // Recorded as Cancelled, not as Failed, which is what the limits and errors in the other tests
    // leave behind.
    EXPECT_EQ(record().status, TaskStatus::Cancelled);
}

TEST_F(RunFixture, ADeclinedToolUseDoesNotStopTheNextOne) {
    // Makes the policy ask about one of the two tools, so the other shows whether the turn goes
    // on.
    policy->ask_for = "first";
    services.registry.add(std::make_shared<EchoTool>("first"));
    services.registry.add(std::make_shared<EchoTool>("second"));
    config.attended = true;  // the approver says no at once
    llm->answers.push_back(answer({use("a", "first", {}), use("b", "second", {{"n", 1}})}, "tool_use"));
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(llm->requests.size(), 2u);
    const std::string d = "runs a command that deletes or takes admin rights (first)";
    const Message& results = llm->requests[1].messages[2];
    ASSERT_EQ(results.content.size(), 2u);
    // The declined use still gets a result, marked as an error, so the model learns of it and the
    // results keep matching the uses.
    EXPECT_TRUE(results.content[0].get_if<ContentBlock::ToolResult>()->is_error);
    EXPECT_EQ(results.content[1],
              ContentBlock::tool_result("b", {ContentBlock::text(R"(echo {"n":1})")}, false));
    ASSERT_GE(emitter->events.size(), 3u);
    // The request for approval is announced before its outcome, in that order.
    EXPECT_EQ(emitter->events[1].kind, EventKind::NeedsPin);
    EXPECT_EQ(emitter->events[2], (TaskEvent{EventKind::Action, "Declined — " + d + ": the user said no"}));
}

TEST_F(RunFixture, FailuresOfTheModelAndTheScreenEndTheRun) {
    // The queue holds results, so an error can stand in for an answer.
    llm->answers.push_back(AgentError(AgentError::LlmError, "the server said 500"));
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::LlmError, "the server said 500"));
    // The event wraps the message in plain words, while the returned error keeps its kind and bare
    // text.
    expect_events(
        {{EventKind::Started, "do it"}, {EventKind::Error, "The model request failed: the server said 500"}});
    EXPECT_EQ(record().status, TaskStatus::Failed);

    // The second run shares the fixture, so the old events have to go, and a new task id gives it
    // a record of its own.
    emitter->events.clear();
    config.task_id = "task-2";
    backend->fail_capture = "no display";
    result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::BackendError, "no display"));
    // Compares the host's events alone, since expect_events() would read the first run's record.
    EXPECT_EQ(emitter->events,
              (std::vector<TaskEvent>{{EventKind::Started, "do it"},
                                      {EventKind::Error, "Couldn't control this computer: no display"}}));
    EXPECT_EQ((*store->get("task-2"))->status, TaskStatus::Failed);
}

TEST_F(RunFixture, MemoryGivesTheRememberToolAndRecalledFactsButNotToTheServicesRegistry) {
    auto memory = std::make_shared<agent_core::InMemoryMemory>();
    ASSERT_TRUE(memory->remember("coffee", "black", agent_core::Provenance::owner(), std::nullopt).ok());
    // Setting the memory is all a caller does; the run adds the matching tool by itself.
    services.memory = memory;
    llm->answers.push_back(answer({use("r", "remember", {{"key", "tea"}, {"value", "green"}})}, "tool_use"));
    const auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    // The run adds its tool to a registry of its own. If it changed the caller's, a second run
    // with the same services would find the tool already there.
    EXPECT_TRUE(services.registry.empty());
    ASSERT_EQ(llm->requests.size(), 2u);
    EXPECT_EQ(llm->requests[0].tools.back()["name"], "remember");
    // The stored fact reaches the model through the system prompt of the first request, before any
    // tool use.
    EXPECT_NE(llm->requests[0].system.find("black"), std::string::npos);
    const auto recalled = memory->recall(10);
    ASSERT_TRUE(recalled.ok());
    ASSERT_EQ(recalled->size(), 2u);
    for (const auto& entry : *recalled) {
        // Searches by key, so the check does not depend on the order of recall.
        if (entry.key == "tea") {
            // A fact saved during a run carries that run's task id, which tells it apart from what
            // the owner stated.
            EXPECT_EQ(entry.provenance, agent_core::Provenance::task("task-1"));
        }
    }
}

}  // namespace
