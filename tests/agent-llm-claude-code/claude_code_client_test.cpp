// The Claude Code back end against a stand-in "claude" script first on PATH (fake-bin/claude):
// the command line, the prompt's exact bytes, the screenshot file and its removal, every failure
// text, cancelling a running program, nothing it started outliving a step or this process (a
// child that ignores SIGTERM included), the availability check; and the reply reading on its own.

#include <gtest/gtest.h>

#include "agent-llm-claude-code/src/client.h"

#include "platform/base64.h"
#include "platform/linux/instance_registry.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

using agent_core::AgentError;
using agent_core::CancelToken;
using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Message;
using agent_core::Screenshot;
using agent_llm_claude_code::ClaudeCodeClient;
using agent_llm_claude_code::extract_json;
using agent_llm_claude_code::to_response;
using json = nlohmann::json;
using test_support::readFile;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The length is passed because the data holds a NUL byte: built from the bare literal, the string
// would stop after 8 bytes instead of 12. The bytes past 0x7f are not valid UTF-8 either, so a
// screenshot handled as text on its way to the file would not compare equal.
const std::string kFrameBytes("\x89PNG\r\n\x1a\n\0\x01\xfe\xff", 12);

// The bytes are the same whatever media type is named, so a test can vary the type alone and still
// compare the file written with kFrameBytes.
Screenshot shot(const std::string& mediaType, const std::string& bytes = kFrameBytes) {
    return {mediaType,
            platform::base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}), 2,
            2};
}

LlmRequest withScreenshot(const std::string& mediaType = "image/png") {
    LlmRequest request;
    request.system = "You drive this computer.";
    // The image has to stay the second block: EveryFailureHasItsOwnText replaces content[1] to
    // damage the screenshot.
    request.messages = {
        Message::user({ContentBlock::text("open the mail"), ContentBlock::image(shot(mediaType))})};
    return request;
}

// The processes of group `group` that have not ended.
int runningInGroup(pid_t group) {
    // Counts by scanning /proc, so it also finds group members that are not children of this
    // process.
    int count = 0;
    // With the error code the iterator's constructor does not throw; if /proc cannot be opened the
    // loop body is skipped and the count is 0.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names. Others, such as "self", would make stoi
        // throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end between the listing and this read; it then has no stat and adds
        // nothing.
        const auto stat = platform::readProcessStat(std::stoi(name));
        // The condition adds 0 or 1. Zombies keep their /proc entry until they are reaped, so
        // without the state test a group that has already ended would still be counted.
        count += stat && stat->processGroup == group && stat->state != 'Z' && stat->state != 'X';
    }
    return count;
}

// Whether the stand-in program's child that ignores SIGTERM has started (mode "stubborn" or
// "leave"): it names itself only once it ignores the signal.
bool stubbornChildReady(const fs::path& records) {
    // On failure file_size returns the largest unsigned value, which passes the "> 0" test, so the
    // error must be checked as well. An existing but still empty file also counts as not ready,
    // which keeps callers from handing stoi an empty text.
    std::error_code error;
    return fs::file_size(records / "stubborn-pid", error) > 0 && !error;
}

// Whether the helper that the stand-in program runs under has been killed (mode "kill-helper").
bool helperKilled(const fs::path& records) {
    std::error_code error;
    // A missing or empty file means that the pid is not known yet. Returning here keeps stoi below
    // from throwing on empty text.
    if (fs::file_size(records / "helper-pid", error) == 0 || error) return false;
    return test_support::processEnded(std::stoi(readFile(records / "helper-pid")));
}

// Whether the stand-in has left what a test looks for: its child that ignores SIGTERM, and in
// mode "kill-helper" also a killed helper.
bool stepReady(const fs::path& records) {
    // The mode comes from the environment because this runs both in the test and in the process
    // the test starts, which has no other way to learn it.
    const char* mode = std::getenv("FAKE_CLAUDE_MODE");
    if (mode && std::string_view(mode) == "kill-helper") return helperKilled(records);
    return stubbornChildReady(records);
}

// The tests set this variable on a new run of their own executable, and its value picks one of the
// scenarios registered in childRun.
constexpr const char* kScenario = "VELMORA_TEST_CLAUDE_SCENARIO";

// Leaves the process while a step's program and its stubborn child run (the stand-in is set up
// by the test that runs this): as the application quits ("exit", "quick_exit"), or killed (a
// crash, or the session's end).
int leaveDuringAStep(std::string_view ending) {
    // FAKE_CLAUDE_DIR must be set here, since a path cannot be built from a null pointer. The
    // fixture's SetUp sets it before the test starts this process.
    const fs::path records = std::getenv("FAKE_CLAUDE_DIR");
    // The step has to be still running when this thread leaves the process, so it is detached:
    // destroying a joinable std::thread would call std::terminate and end the process in a
    // different way.
    std::thread([] { (void)ClaudeCodeClient().complete(withScreenshot()); }).detach();
    SCENARIO_CHECK(test_support::waitUntil([&] { return stepReady(records); }, 30s));
    // Once its helper is killed, the step's processes are being ended already.
    SCENARIO_CHECK(helperKilled(records) || runningInGroup(std::stoi(readFile(records / "pid"))) >= 2);
    // quick_exit runs the at_quick_exit handlers but neither the atexit handlers nor static
    // destructors, while exit does the reverse. Clean-up hooked to one of them does not run for
    // the other, hence a scenario for each.
    if (ending == "quick_exit") std::quick_exit(0);
    // SIGKILL cannot be caught, so no handler or destructor runs and the exit below is not
    // reached.
    if (ending == "killed") ::raise(SIGKILL);
    std::exit(0);
}

// Initialised before main, so a process started with kScenario set plays its scenario before any
// test runs. It must stay below kFrameBytes: statics of one source file are initialised in order,
// and the scenario already builds a screenshot from those bytes.
const int childRun = test_support::runScenarioIfAsked(
    kScenario, {{"quick_exit", [] { return leaveDuringAStep("quick_exit"); }},
                {"exit", [] { return leaveDuringAStep("exit"); }},
                {"killed", [] { return leaveDuringAStep("killed"); }}});

class ClaudeCode : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
        // An unset PATH is kept as an empty string.
        savedPath_ = path ? path : "";
        setenv("PATH", (fs::path(VELMORA_SOURCE_DIR) / "tests/agent-llm-claude-code/fake-bin").c_str(), 1);
        setenv("PATH", (std::string(std::getenv("PATH")) + ":" + savedPath_).c_str(), 1);
        setenv("FAKE_CLAUDE_DIR", records_.path().c_str(), 1);
        // The default is a successful step. The answer is JSON text inside the "result" string, so
        // it is escaped once more than the object around it.
        reply(R"({"type":"result","is_error":false,"result":"{\"action\":\"screenshot\"}"})");
        // TearDown restores nothing but PATH, so a mode set by an earlier test in this process
        // would otherwise still apply.
        unsetenv("FAKE_CLAUDE_MODE");
        unsetenv("FAKE_CLAUDE_STATUS");
        unsetenv("FAKE_CLAUDE_VERSION_STATUS");
    }
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

    static void reply(const std::string& output, int status = 0) {
        setenv("FAKE_CLAUDE_OUTPUT", output.c_str(), 1);
        setenv("FAKE_CLAUDE_STATUS", std::to_string(status).c_str(), 1);
    }
    std::string recorded(const std::string& name) const { return readFile(records_ / name); }
    // Gives a success a text of its own, so that comparing it with an expected error fails with a
    // readable message instead of asking a successful result for its error.
    std::string errorOf(const agent_core::Result<LlmResponse>& result) const {
        return result.ok() ? "(succeeded)" : result.error().text();
    }

    TempDir records_;
    std::string savedPath_;
};

TEST_F(ClaudeCode, TheProgramGetsItsArgumentsAndTheExactPromptAndTheAnswerBecomesAToolUse) {
    LlmRequest request = withScreenshot();
    // The model named in the request must not reach the command line: the recorded arguments have
    // no --model until with_model() sets one.
    request.model = "not-sent";
    request.tools = {json{{"name", "computer"}}};
    // Seven rounds on top of the first user text make 1 text, 7 actions and 7 results. Result 5 is
    // exactly the elided marker and gives no line, which leaves 14; the expected prompt holds the
    // last 12. Result 6 has words after the marker and is kept. The empty assistant texts give no
    // lines.
    for (int i = 1; i <= 7; ++i) {
        // The coordinate is written before the action on purpose: json keeps its keys sorted, so
        // the prompt shows "action" first whatever the order here.
        request.messages.push_back(Message::assistant(
            {ContentBlock::text(""),
             ContentBlock::tool_use("t" + std::to_string(i), "computer",
                                    json{{"coordinate", {i, i}}, {"action", "left_click"}})}));
        request.messages.push_back(Message::user(
            {ContentBlock::tool_result("t" + std::to_string(i),
                                       {ContentBlock::text(i == 5   ? "[screenshot elided]"
                                                           : i == 6 ? "[screenshot elided] and more"
                                                                    : "ok " + std::to_string(i)),
                                        ContentBlock::image(shot("image/jpeg"))},
                                       false)}));
    }
    // The answer sits in prose and a code fence, so this also covers finding the JSON within the
    // reply. The \n sequences are JSON escapes here, because the literal is raw.
    reply(
        R"({"is_error":false,"result":"Sure:\n```json\n{\"action\":\"left_click\",\"coordinate\":[3,4]}\n```","usage":{}})");

    const auto result = ClaudeCodeClient().complete(request);
    ASSERT_TRUE(result.ok()) << errorOf(result);
    EXPECT_EQ(result->stop_reason, "tool_use");
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_EQ(
        result->content[0],
        ContentBlock::tool_use("cc_1", "computer", json{{"action", "left_click"}, {"coordinate", {3, 4}}}));
    EXPECT_EQ(result->usage, agent_core::Usage{});

    EXPECT_EQ(recorded("args"), "-p\n--output-format\njson\n--allowedTools\nRead\n");
    const std::string frame = recorded("frame-path");
    // 14 history lines: the first user text and the first action are left out.
    const std::string expected =
        "You drive this computer.\n"
        "\n"
        "You are one step of an automation loop that controls this computer.\n"
        "Read the image at " +
        frame +
        " \u2014 that is the CURRENT screen.\n"
        "\n"
        "Conversation so far:\n"
        "result: ok 1\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[2,2]}\n"
        "result: ok 2\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[3,3]}\n"
        "result: ok 3\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[4,4]}\n"
        "result: ok 4\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[5,5]}\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[6,6]}\n"
        "result: [screenshot elided] and more\n"
        "assistant did: {\"action\":\"left_click\",\"coordinate\":[7,7]}\n"
        "result: ok 7\n"
        "\n"
        "Decide the SINGLE next action and reply with ONLY a JSON object \u2014 no prose, no code fence.\n"
        "To act:  {\"action\":\"left_click\",\"coordinate\":[x,y]}\n"
        "Others:  screenshot | mouse_move | double_click | right_click | left_click_drag "
        "(start_coordinate+coordinate) | scroll (coordinate+scroll_direction+scroll_amount) | key (text, "
        "e.g. "
        "\"cmd+space\") | type (text) | wait (duration)\n"
        "If the task is already complete, reply instead with: {\"done\":\"one line summary\"}\n"
        "If you cannot proceed, reply with: {\"error\":\"why\"}";
    // Compared byte for byte: the dashes are UTF-8, and there is no newline after the last line.
    EXPECT_EQ(recorded("stdin"), expected);
    // The newest image (inside the last tool result) is the one handed over, as jpg.
    EXPECT_TRUE(frame.ends_with(".jpg")) << frame;

    // An empty model name changes nothing: the first call adds no --model, and the last one does
    // not clear "opus".
    auto withModel = ClaudeCodeClient().with_model("").with_model("opus").with_model("");
    ASSERT_TRUE(withModel.complete(request).ok());
    EXPECT_EQ(recorded("args"), "-p\n--output-format\njson\n--allowedTools\nRead\n--model\nopus\n");
}

TEST_F(ClaudeCode, TheScreenshotIsAPrivateFileOfItsOwnRemovedOnEveryPath) {
    struct Case {
        std::string mediaType, extension;
        std::string output;
        int status;
    };
    // The extension follows the media type: "image/x-png" still gives .png, while "image/PNG"
    // gives .jpg because the match is case sensitive. The last two rows make the step fail, by
    // unreadable output and by exit status 3, so the file's removal is checked on those paths too.
    const std::vector<Case> cases = {
        {"image/png", ".png", R"({"result":"{\"done\":\"ok\"}"})", 0},
        {"image/jpeg", ".jpg", R"({"result":"{\"done\":\"ok\"}"})", 0},
        {"image/PNG", ".jpg", "not json", 0},
        {"image/x-png", ".png", "", 3},
    };
    // A set drops duplicates, so its size equals the number of cases only if each call used a
    // different path.
    std::set<std::string> paths;
    for (const auto& c : cases) {
        reply(c.output, c.status);
        // All cases use the same bytes, so a copy left by the case before would pass the
        // comparison even if this run had received no file.
        fs::remove(records_ / "frame");
        (void)ClaudeCodeClient().complete(withScreenshot(c.mediaType));
        const fs::path frame = recorded("frame-path");
        EXPECT_TRUE(frame.string().ends_with(c.extension)) << frame;
        EXPECT_EQ(frame.parent_path(), platform::privateTempFolder());
        EXPECT_TRUE(
            frame.filename().string().starts_with("halcyrine-frame-" + std::to_string(getpid()) + "-"));
        EXPECT_EQ(recorded("frame"), kFrameBytes);
        EXPECT_FALSE(fs::exists(frame)) << "left behind: " << frame;
        paths.insert(frame.string());
    }
    EXPECT_EQ(paths.size(), cases.size()) << "two calls shared one file";

    // A file planted under a predictable name is never written through.
    const fs::path planted =
        platform::privateTempFolder() / ("halcyrine-frame-" + std::to_string(getpid()) + ".png");
    // The link points to a file that does not exist. Writing through the link would create that
    // file, which is what the check after the step looks for.
    fs::create_symlink(records_ / "target", planted);
    reply(R"({"result":"{\"done\":\"ok\"}"})");
    ASSERT_TRUE(ClaudeCodeClient().complete(withScreenshot()).ok());
    EXPECT_FALSE(fs::exists(records_ / "target"));
    // This removes the link itself, not what it points to.
    fs::remove(planted);
}

TEST_F(ClaudeCode, EveryFailureHasItsOwnText) {
    const std::string prose300 = std::string(159, 'a') + "\u00e9" + std::string(139, 'b');
    struct Case {
        const char* name;
        std::string output;
        int status;
        std::string error;
    };
    // The rows also fix which check comes first: exit status 1 wins over the error object in the
    // output, and is_error wins over a missing result. Columns count from 1, so in {"result":
    // oops} the bad value starts at column 12. In "first brace not JSON" the valid object further
    // on is not tried.
    const std::vector<Case> cases = {
        {"no output", "", 0,
         "claude returned unparseable output: EOF while parsing a value at line 1 column 0"},
        {"not JSON", "{\"result\": oops}", 0,
         "claude returned unparseable output: expected value at line 1 column 12"},
        {"trailing text", "{} {}", 0,
         "claude returned unparseable output: trailing characters at line 1 column 4"},
        {"exit 1 with an error object", R"({"is_error":true,"result":"abc"})", 1,
         "claude exited with exit status: 1"},
        {"reported error", R"({"is_error":true,"result":"abc"})", 0, "claude reported an error: \"abc\""},
        {"reported error without result", R"({"is_error":true})", 0, "claude reported an error: "},
        {"numeric result", R"({"result":5})", 0, "claude returned no result field"},
        {"no result", R"({"is_error":false})", 0, "claude returned no result field"},
        {"not an object", R"(["result"])", 0, "claude returned no result field"},
        {"first brace not JSON", json{{"result", "see {not json} and {\"action\":\"wait\"}"}}.dump(), 0,
         "could not find JSON in the reply: see {not json} and {\"action\":\"wait\"}"},
        {"long prose", json{{"result", prose300}}.dump(), 0,
         "could not find JSON in the reply: " + std::string(159, 'a')},
        {"long prose on a boundary", json{{"result", std::string(300, 'c')}}.dump(), 0,
         "could not find JSON in the reply: " + std::string(160, 'c')},
    };
    for (const auto& c : cases) {
        reply(c.output, c.status);
        EXPECT_EQ(errorOf(ClaudeCodeClient().complete(withScreenshot())), c.error) << c.name;
    }

    // The limit in the message is 16 * 1024 * 1024 bytes. The mode stays set for the rest of the
    // test, which does no harm because the remaining calls must fail before the program starts.
    setenv("FAKE_CLAUDE_MODE", "flood", 1);
    const auto flooded = ClaudeCodeClient().complete(withScreenshot());
    EXPECT_EQ(errorOf(flooded),
              "claude returned unparseable output: the output is larger than 16777216 bytes");

    // Earlier runs left this file; once it is removed, its return would prove that the program was
    // started again.
    fs::remove(records_ / "pid");
    LlmRequest blind;
    blind.messages = {Message::user({ContentBlock::text("hello")})};
    EXPECT_EQ(errorOf(ClaudeCodeClient().complete(blind)), "no screenshot to act on");
    EXPECT_FALSE(fs::exists(records_ / "pid")) << "the program ran without a screenshot";

    LlmRequest bad = withScreenshot();
    // '*' is character 42 and stands at offset 3, counted from 0. The next input, "AAA", has valid
    // symbols but its length is not a multiple of four, which gives the other message.
    bad.messages[0].content[1] = ContentBlock::image({"image/png", "AAA*", 1, 1});
    EXPECT_EQ(errorOf(ClaudeCodeClient().complete(bad)), "bad screenshot: Invalid symbol 42, offset 3.");
    bad.messages[0].content[1] = ContentBlock::image({"image/png", "AAA", 1, 1});
    EXPECT_EQ(errorOf(ClaudeCodeClient().complete(bad)), "bad screenshot: Invalid input length.");
    EXPECT_FALSE(fs::exists(records_ / "pid"));
}

TEST_F(ClaudeCode, OutputOrAnAnswerNestedTooDeepFailsWithTheReadersReason) {
    // Builds 100,000 nested objects around the number 1. The opening part of each level is five
    // characters long, which the expected columns below rely on.
    std::string deepAnswer;
    for (int i = 0; i < 100'000; ++i) deepAnswer += "{\"a\":";
    deepAnswer += "1" + std::string(100'000, '}');
    struct Case {
        const char* name;
        std::string output;
        std::string error;
    };
    // The reader gives up at the 128th opening bracket. For plain arrays that is column 128; for
    // the objects it is 127 * 5 + 1 = 636. The prose case reports 636 as well, so the column
    // counts from the first brace and not from the start of the reply, while the quoted text does
    // start with the prose.
    const std::vector<Case> cases = {
        {"the output", std::string(100'000, '[') + std::string(100'000, ']'),
         "claude returned unparseable output: recursion limit exceeded at line 1 column 128"},
        {"the answer in the result", json{{"result", deepAnswer}}.dump(),
         "could not find JSON in the reply (recursion limit exceeded at line 1 column 636): " +
             deepAnswer.substr(0, 160)},
        {"the answer inside prose", json{{"result", "I will click. " + deepAnswer}}.dump(),
         "could not find JSON in the reply (recursion limit exceeded at line 1 column 636): " +
             ("I will click. " + deepAnswer).substr(0, 160)},
    };
    setenv("FAKE_CLAUDE_MODE", "file", 1);
    for (const auto& c : cases) {
        test_support::writeFile(records_ / "output", c.output);
        reply((records_ / "output").string());
        EXPECT_EQ(errorOf(ClaudeCodeClient().complete(withScreenshot())), c.error) << c.name;
    }
}

TEST_F(ClaudeCode, WithoutTheProgramItIsNotAvailableAndAStepSaysSo) {
    // The whole PATH is replaced by a folder that this test never creates, so a program really
    // installed on the machine cannot be found either.
    setenv("PATH", (records_ / "empty").c_str(), 1);
    EXPECT_FALSE(agent_llm_claude_code::available());
    const auto result = ClaudeCodeClient().complete(withScreenshot());
    EXPECT_EQ(errorOf(result),
              "could not run 'claude': No such file or directory (os error 2). Is Claude Code installed?");
}

TEST_F(ClaudeCode, AvailableOnlyWhenTheVersionCheckExitsCleanlyInTime) {
    EXPECT_TRUE(agent_llm_claude_code::available());
    // The program is found and runs, but a status other than 0 still makes it unavailable.
    setenv("FAKE_CLAUDE_VERSION_STATUS", "3", 1);
    EXPECT_FALSE(agent_llm_claude_code::available());
    setenv("FAKE_CLAUDE_VERSION_STATUS", "hang", 1);
    EXPECT_FALSE(agent_llm_claude_code::available());  // stopped after its ten seconds
}

TEST_F(ClaudeCode, ACancelStopsTheProgramAndWhatItStartedPromptly) {
    setenv("FAKE_CLAUDE_MODE", "sleep", 1);
    CancelToken cancel;
    // Waits until the child's pid is written, so that the cancel comes while both the program and
    // its child are running.
    std::thread canceller([&] {
        test_support::waitUntil(
            [&] { return fs::exists(records_ / "sleep-pid") && fs::file_size(records_ / "sleep-pid") > 0; });
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = ClaudeCodeClient().complete(withScreenshot(), cancel);
    // Joined before any fatal assertion: ASSERT_FALSE returns from the test, and destroying a
    // thread that is still joinable would end the whole test program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
    // Both are ended after the step has given up on them, not before it returns.
    EXPECT_TRUE(test_support::waitUntil([&] { return test_support::processGone(std::stoi(recorded("pid"))); }));
    EXPECT_TRUE(test_support::waitUntil(
        [&] { return test_support::processEnded(std::stoi(recorded("sleep-pid"))); }));
    EXPECT_FALSE(fs::exists(recorded("frame-path")));
}

TEST_F(ClaudeCode, NothingTheProgramStartedOutlivesTheStepEvenWhenItIgnoresSigterm) {
    struct Case {
        const char* mode;
        bool stopped;  // the step is stopped while the program runs; else it replies and exits
    };
    // "stubborn" checks the clean-up after a cancel, "leave" the clean-up after a normal reply,
    // where the program exits but its child stays behind.
    for (const Case c : {Case{"stubborn", true}, Case{"leave", false}}) {
        // With the pid of the round before still there, stubbornChildReady would be true at once
        // and the cancel could come before the new child exists.
        fs::remove(records_ / "stubborn-pid");
        setenv("FAKE_CLAUDE_MODE", c.mode, 1);
        CancelToken cancel;
        // Written by the canceller and read after join(), which orders the two accesses, so a
        // plain int is enough.
        int runningBefore = 0;
        std::thread canceller([&] {
            if (!c.stopped) return;
            test_support::waitUntil([&] { return stubbornChildReady(records_.path()); });
            // Counted before the cancel, because afterwards the processes may already be ending.
            runningBefore = runningInGroup(std::stoi(recorded("pid")));
            cancel.cancel();
        });
        const auto result = ClaudeCodeClient().complete(withScreenshot(), cancel);
        canceller.join();
        if (c.stopped) {
            EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled)) << c.mode;
            EXPECT_GE(runningBefore, 2) << c.mode;  // the program and its stubborn child
        } else {
            EXPECT_TRUE(result.ok()) << errorOf(result);
        }
        // The program leads a process group of its own, so its pid is also the group's id.
        const pid_t group = std::stoi(recorded("pid"));
        EXPECT_TRUE(test_support::waitUntil([&] { return runningInGroup(group) == 0; }, 30s)) << c.mode;
        // Checked by pid as well, since the group's count would also be 0 if the child had merely
        // moved to another group.
        EXPECT_TRUE(test_support::processEnded(std::stoi(recorded("stubborn-pid")))) << c.mode;
    }
}

TEST_F(ClaudeCode, NothingTheProgramStartedOutlivesThisProcess) {
    setenv("FAKE_CLAUDE_MODE", "stubborn", 1);
    for (const char* ending : {"quick_exit", "exit"}) {
        fs::remove(records_ / "stubborn-pid");
        // Runs this same executable again. The variable makes childRun start a step there and
        // leave in the given way while the step is running.
        const auto quit = test_support::runProcess({test_support::selfExecutable()},
                                                   {{kScenario, ending}}, std::chrono::seconds(60));
        EXPECT_EQ(quit.exitCode, 0) << ending << ": " << quit.output;
        // Fatal, because the lines below turn the recorded pids into numbers and would have
        // nothing to read.
        ASSERT_TRUE(stubbornChildReady(records_.path())) << ending;
        const pid_t group = std::stoi(recorded("pid"));
        EXPECT_TRUE(test_support::waitUntil([&] { return runningInGroup(group) == 0; }, 30s)) << ending;
        EXPECT_TRUE(test_support::processEnded(std::stoi(recorded("stubborn-pid")))) << ending;
    }
}

// The stand-in's processes that left its group or were left behind (mode "escape").
bool escapedEnded(const fs::path& records) {
    // Both files must hold a pid by the time this is called, as stoi throws on empty text.
    return test_support::processEnded(std::stoi(readFile(records / "stubborn-pid"))) &&
           test_support::processEnded(std::stoi(readFile(records / "orphan-pid")));
}

TEST_F(ClaudeCode, NothingTheProgramStartedOutlivesAStopOrTheApplicationWhereverItMoved) {
    using Clock = std::chrono::steady_clock;
    // Also when the program kills the helper it runs under: what it left is not someone else's.
    for (const std::string mode : {"escape", "kill-helper"}) {
        SCOPED_TRACE(mode);
        setenv("FAKE_CLAUDE_MODE", mode.c_str(), 1);
        {
            fs::remove(records_ / "stubborn-pid");
            fs::remove(records_ / "orphan-pid");
            // A helper pid from an earlier run names a process that has ended, so helperKilled
            // would report success before this run has got that far.
            fs::remove(records_ / "helper-pid");
            CancelToken cancel;
            Clock::time_point stopped;
            std::thread canceller([&] {
                test_support::waitUntil([&] { return stepReady(records_.path()); });
                // Taken before the cancel, so the limit of three seconds below covers the whole
                // stop. The main thread reads it after join().
                stopped = Clock::now();
                cancel.cancel();
            });
            const auto result = ClaudeCodeClient().complete(withScreenshot(), cancel);
            canceller.join();
            // Without its helper the program may be ended before the stop comes.
            ASSERT_FALSE(result.ok());
            // In mode "kill-helper" the step may already have failed for another reason when the
            // cancel comes, so there only the failure itself is certain.
            if (mode == "escape") {
                EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
            }
            const pid_t program = std::stoi(recorded("pid"));
            EXPECT_TRUE(test_support::waitUntil(
                [&] { return escapedEnded(records_.path()) && test_support::processEnded(program); }, 30s));
            // SIGTERM at once, SIGKILL two seconds later.
            EXPECT_LT(Clock::now() - stopped, 3s);
        }
        // A process killed outright ends nothing; then only a live helper can.
        for (const char* ending : {"quick_exit", "exit", "killed"}) {
            if (mode == "kill-helper" && std::string_view(ending) == "killed") continue;
            fs::remove(records_ / "stubborn-pid");
            fs::remove(records_ / "orphan-pid");
            fs::remove(records_ / "helper-pid");
            const auto quit = test_support::runProcess({test_support::selfExecutable()},
                                                       {{kScenario, ending}}, std::chrono::seconds(60));
            // The clock starts once the process has left, so the limit measures how long its
            // step's processes outlive it.
            const auto quitAt = Clock::now();
            // A run ended by a signal has no exit status of its own and is reported as -1.
            EXPECT_EQ(quit.exitCode, std::string_view(ending) == "killed" ? -1 : 0)
                << ending << ": " << quit.output;
            ASSERT_TRUE(stepReady(records_.path())) << ending;
            const pid_t program = std::stoi(recorded("pid"));
            EXPECT_TRUE(test_support::waitUntil(
                [&] { return escapedEnded(records_.path()) && test_support::processEnded(program); }, 30s))
                << ending;
            EXPECT_LT(Clock::now() - quitAt, 3s) << ending;
        }
    }
}

TEST(ClaudeCodeReply, TheJsonIsFoundInProseFencesAndAroundBracesInStrings) {
    struct Case {
        std::string text;
        std::optional<json> found;
    };
    // Text that is JSON as a whole is accepted even without braces, as with 42. Otherwise the
    // object starts at the first brace, and braces inside strings, also after an escaped quote, do
    // not close it. If that first object is not valid, the answer is nullopt although a valid one
    // may follow.
    const std::vector<Case> cases = {
        {"  {\"action\":\"wait\",\"duration\":1}\n", json{{"action", "wait"}, {"duration", 1}}},
        {"I will click. {\"action\":\"left_click\",\"coordinate\":[1,2]} Done.",
         json{{"action", "left_click"}, {"coordinate", {1, 2}}}},
        {"```json\n{\"done\":\"sent\"}\n```", json{{"done", "sent"}}},
        {"x {\"text\":\"a } b { c\",\"q\":\"say \\\"}\\\" now\"} y",
         json{{"text", "a } b { c"}, {"q", "say \"}\" now"}}},
        {"42", json(42)},
        {"\"just a string\"", json("just a string")},
        {"see {not json} then {\"action\":\"wait\"}", std::nullopt},
        {"an open { never closed", std::nullopt},
        {"no braces at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json(c.text), c.found) << c.text;
}

TEST(ClaudeCodeReply, DoneAndErrorEndTheTurnAndAnythingElseIsAComputerAction) {
    struct Case {
        json value;
        ContentBlock block;
        std::string stop;
    };
    // "done" wins when both keys are present. It ends the turn only as a string: {"done": true} is
    // passed on as a computer action, as is the bare number 42, so judging odd input is left to
    // whoever runs the action.
    const std::vector<Case> cases = {
        {json{{"done", "one line summary"}}, ContentBlock::text("one line summary"), "end_turn"},
        {json{{"error", "why"}}, ContentBlock::text("Cannot proceed: why"), "end_turn"},
        {json{{"error", "e"}, {"done", "d"}}, ContentBlock::text("d"), "end_turn"},
        {json{{"done", true}}, ContentBlock::tool_use("cc_1", "computer", json{{"done", true}}), "tool_use"},
        {json(42), ContentBlock::tool_use("cc_1", "computer", json(42)), "tool_use"},
        {json{{"action", "screenshot"}},
         ContentBlock::tool_use("cc_1", "computer", json{{"action", "screenshot"}}), "tool_use"},
    };
    for (const auto& c : cases) {
        const LlmResponse response = to_response(c.value);
        EXPECT_EQ(response.content, std::vector<ContentBlock>{c.block}) << c.value;
        EXPECT_EQ(response.stop_reason, c.stop) << c.value;
        EXPECT_EQ(response.usage, agent_core::Usage{});
    }
}

}  // namespace
