// A run's start-up with the runtime's own parts: the task store, notes, tool servers and
// policy files in a temporary folder, the model behind the local "llama.cpp" preset (a Python
// server in this process's own network namespace) and a scripted computer.

#include "agent-ffi/src/start_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "agent-backend-desktop/fake/fake_backend.h"
#include "agent-core/src/task.h"
#include "agent-ffi/src/host.h"
#include "agent-ffi/src/run_handle.h"
#include "tests/agent-ffi/private_network.h"
#include "tests/agent-mcp-stdio/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using agent_core::EventKind;
using agent_core::TaskEvent;
using agent_ffi::RunHandle;
using agent_ffi::RunRequest;
using test_support::TempDir;
using test_support::writeFile;
namespace fs = std::filesystem;

// Every event of a run, in order.
class Recorder : public agent_core::Emitter {
public:
    void emit(TaskEvent event) override {
        std::function<void(const TaskEvent&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            hook = on_event_;
        }
        if (hook) hook(event);
    }
    std::vector<TaskEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void on_event(std::function<void(const TaskEvent&)> hook) {
        std::lock_guard lock(mutex_);
        on_event_ = std::move(hook);
    }
    bool has(EventKind kind, const std::string& part) const {
        for (const TaskEvent& event : events())
            if (event.kind == kind && event.text.find(part) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TaskEvent> events_;
    std::function<void(const TaskEvent&)> on_event_;
};

class StartRun : public testing::Test {
public:
    void SetUp() override {
        std::string why;
        if (test_support::PrivateChatServer::get(why) == nullptr) GTEST_SKIP() << why;
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
    }

    RunRequest request(std::string prompt = "p") const {
        RunRequest r;
        r.prompt = std::move(prompt);
        r.store_dir = store.string();
        r.origin = {agent_ffi::OriginKind::Mcp, "test"};
        return r;
    }

    // Runs through host::start with the scripted computer.
    std::int32_t run(const RunRequest& r) { return agent_ffi::host::start(handle, r, "", recorder, backend); }

    TempDir dir;
    fs::path store = dir / "tasks";
    std::shared_ptr<RunHandle> handle = RunHandle::create();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<agent_backend_desktop::FakeBackend> backend =
        std::make_shared<agent_backend_desktop::FakeBackend>();
};

TEST_F(StartRun, EndsEarlyWithEachFailuresCodeAndTextAndNoEvent) {
    struct Case {
        const char* name;
        std::function<void(StartRun&, RunRequest&)> arrange;
        std::int32_t code;
        std::string text;  // the start of the handle's error
        const char* status;
    };
    const Case cases[] = {
        {"no registry", [](StartRun&, RunRequest& r) { r.scope = "acme"; }, 7,
         "'acme' is not a known workspace", "refused"},
        {"closed workspace",
         [](StartRun& t, RunRequest& r) {
             writeFile(t.dir / "workspaces.json",
                       R"({"workspaces":[{"slug":"acme","name":"Acme","automation":false}]})");
             r.scope = "acme";
         },
         7, "automation is disabled for Acme", "refused"},
        {"root store", [](StartRun&, RunRequest& r) { r.store_dir = "/", r.scope = "acme"; }, 7,
         "no workspace registry on this machine", "refused"},
        {"store under a file",
         [](StartRun& t, RunRequest& r) {
             writeFile(t.dir / "plain", "x");
             r.store_dir = (t.dir / "plain" / "tasks").string();
         },
         4, "store: store error: ", "failed"},
        {"unknown provider",
         [](StartRun& t, RunRequest&) { writeFile(t.dir / "provider.json", R"({"provider": "nope"})"); }, 6,
         "provider: provider.json names an unknown provider 'nope' (known: ", "failed"},
        {"cancelled first", [](StartRun& t, RunRequest&) { t.handle->cancel(); }, 8,
         "cancelled before it started", "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRun& t = *this;
        t.handle = RunHandle::create();
        t.recorder = std::make_shared<Recorder>();
        fs::remove(dir / "workspaces.json");
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
        RunRequest r = request();
        c.arrange(t, r);
        ASSERT_TRUE(handle->try_start());
        int made = 0;
        const std::int32_t code = agent_ffi::start_run(handle, r, "", recorder, false, nullptr, [&] {
            ++made;
            return agent_core::Result<std::shared_ptr<agent_core::ComputerBackend>>(backend);
        });
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(0u, handle->error().value_or("").rfind(c.text, 0)) << handle->error().value_or("(none)");
        EXPECT_EQ(c.status, agent_ffi::status_name(handle->outcome()->status));
        EXPECT_TRUE(recorder->events().empty());
        if (c.code == 8 || c.code == 7) {
            EXPECT_EQ(0, made);  // nothing was made before the refusal
        }
    }
    // The store step made the folder, but no early end wrote a record into it.
    EXPECT_TRUE(!fs::exists(store) || fs::is_empty(store));
}

TEST_F(StartRun, ADamagedProviderFileEndsTheRunBeforeAnyModelIsAsked) {
    std::string why;
    const test_support::PrivateChatServer* server = test_support::PrivateChatServer::get(why);
    const fs::path file = dir / "provider.json";
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string what;
    };
    const Case cases[] = {
        {"cut short", [&] { writeFile(file, R"({"provider": "llama)"); },
         "cannot be decoded (EOF while parsing a string at line 1 column 19)"},
        {"not an object", [&] { writeFile(file, "42"); },
         "cannot be decoded (invalid type: integer `42`, expected struct ProviderConfig at line 1 column 2)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
        {"a folder", [&] { fs::create_directory(file); }, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.damage();
        handle = RunHandle::create();
        recorder = std::make_shared<Recorder>();
        const std::size_t asked = server->requestCount();
        // An Anthropic key is at hand: falling back on the default would have used it.
        EXPECT_EQ(6, agent_ffi::host::start(handle, request(), "sk-ant-test", recorder, backend));
        EXPECT_EQ("provider: provider.json " + c.what + "; choose a model again on your phone",
                  handle->error().value_or("(none)"));
        EXPECT_TRUE(recorder->events().empty());
        EXPECT_EQ(asked, server->requestCount());
    }
}

TEST_F(StartRun, AFifoInPlaceOfAPolicyOrToolServerFileBlocksNothing) {
    struct Case {
        const char* file;
        std::int32_t code;
        std::string ending;  // of the last event, or of the handle's error when there is none
    };
    const Case cases[] = {
        {"policy.json", 9, ": not a regular file), so it stays paused until that is fixed."},
        {"approvals.json", 0, "All done."},
        {"mcp.json", 0, "All done."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
        handle = RunHandle::create();
        recorder = std::make_shared<Recorder>();
        EXPECT_EQ(c.code, run(request()));
        const auto events = recorder->events();
        const std::string last = events.empty() ? handle->error().value_or("") : events.back().text;
        EXPECT_TRUE(last.ends_with(c.ending)) << last;
        fs::remove(dir / c.file);
    }
}

TEST_F(StartRun, SaysWhyTheComputerCannotBeControlled) {
    ASSERT_TRUE(handle->try_start());
    const std::int32_t code = agent_ffi::start_run(handle, request(), "", recorder, true, nullptr, [] {
        return agent_core::Result<std::shared_ptr<agent_core::ComputerBackend>>(
            agent_core::AgentError(agent_core::AgentError::BackendError, "no display"));
    });
    EXPECT_EQ(3, code);
    EXPECT_EQ("backend: backend error: no display", handle->error());
}

TEST_F(StartRun, RunsToTheEndWithTheProvidersModelAndWritesTheRecord) {
    EXPECT_EQ(0, run(request()));
    const auto events = recorder->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ((TaskEvent{EventKind::Started, "p"}), events.front());
    EXPECT_EQ((TaskEvent{EventKind::Done, "All done."}), events.back());
    const std::string summary = handle->summary_json();
    EXPECT_NE(std::string::npos, summary.find(R"("model":"local-model")")) << summary;
    EXPECT_NE(std::string::npos, summary.find(R"("input_tokens":10,"output_tokens":5)")) << summary;

    // A second start leaves the first outcome as it was.
    EXPECT_EQ(2, run(request("again")));
    EXPECT_EQ(summary, handle->summary_json());
}

TEST_F(StartRun, GivesTheNotesToolsOnlyWhenVaultJsonNamesARoot) {
    fs::create_directories(dir / "notes");
    writeFile(dir / "vault.json", R"({"root": ""})");
    RunRequest r = request("[tool:vault__list]");
    r.attended = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, run(r));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("halcyrine: vault.json has no 'root'\n"));
    EXPECT_EQ("Finished: unknown tool: vault__list", recorder->events().back().text);

    // With a root the notes tools are the run's own: used without a question.
    writeFile(dir / "vault.json", "{\"root\": \"" + (dir / "notes").string() + "\"}");
    handle = RunHandle::create();
    recorder = std::make_shared<Recorder>();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, run(r));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("halcyrine: vault registered 3 tool(s)\n"));
    EXPECT_FALSE(recorder->has(EventKind::NeedsPin, ""));
    EXPECT_EQ(0u, recorder->events().back().text.rfind("Finished: ", 0));
    EXPECT_EQ(std::string::npos, recorder->events().back().text.find("unknown tool"));
}

TEST_F(StartRun, HaltsOnTheDailyCeilingCountingTheLast86400Seconds) {
    writeFile(dir / "policy.json", R"({"daily_usd_ceiling": 1.0})");
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto record = [&](const std::string& id, std::uint64_t created) {
        agent_core::TaskRecord r;
        r.id = id;
        r.prompt = "earlier";
        r.created_at_unix = created;
        r.model = "claude-opus-4-8";
        r.usage.input_tokens = 200000;  // $1 at $5 per million
        fs::create_directories(store);
        writeFile(store / (id + ".json"), agent_core::task::write_task_record(r));
    };
    RunRequest priced = request();
    priced.model = "claude-opus-4-8";  // the ceiling stops only models with known prices
    record("old", now - 86401 - 30);
    EXPECT_EQ(0, run(priced));  // a day and a second ago: not today's

    record("today", now - 86400 + 30);
    handle = RunHandle::create();
    recorder = std::make_shared<Recorder>();
    EXPECT_EQ(9, run(priced));
    EXPECT_EQ("halted", agent_ffi::status_name(handle->outcome()->status));
    EXPECT_EQ(EventKind::Error, recorder->events().back().kind);
    EXPECT_EQ(0u, recorder->events().back().text.rfind("Stopped: the agent has spent $1.00", 0));
}

TEST(ApprovalTimeout, IsThePolicysSecondsOr120WhenUnreadable) {
    TempDir dir;
    EXPECT_EQ(std::chrono::seconds(120), agent_ffi::approval_timeout(dir.path()));
    writeFile(dir / "policy.json", R"({"approval_timeout_s": 45})");
    EXPECT_EQ(std::chrono::seconds(45), agent_ffi::approval_timeout(dir.path()));
    writeFile(dir / "policy.json", "{");
    EXPECT_EQ(std::chrono::seconds(120), agent_ffi::approval_timeout(dir.path()));
}

// A computer that fails in a way nothing expects, once the run has started.
class BrokenBackend : public agent_backend_desktop::FakeBackend {
public:
    explicit BrokenBackend(std::function<void()> fail) : fail_(std::move(fail)) {}
    agent_core::ModelSize model_size() const override {
        fail_();
        return {};
    }

private:
    std::function<void()> fail_;
};

TEST_F(StartRun, AFailureAfterTheStartIsInternalAndClosesTheRecord) {
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string message;
    } cases[] = {
        {"an exception", [] { throw std::runtime_error("the screen fell off"); }, "the screen fell off"},
        // A helper thread that cannot start once the run has acted is no start-up failure.
        {"no more threads",
         [] {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                     "ticker");
         },
         "ticker: Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle = RunHandle::create();
        recorder = std::make_shared<Recorder>();
        fs::remove_all(store);
        EXPECT_EQ(11, agent_ffi::host::start(handle, request(), "", recorder,
                                             std::make_shared<BrokenBackend>(c.fail)));
        EXPECT_EQ("host::start: internal error (a panic was caught): " + c.message, handle->error());
        EXPECT_EQ(11, handle->outcome()->rc);
        const auto events = recorder->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ((TaskEvent{EventKind::Error, "The agent stopped on an internal error: " + c.message}),
                  events.back());
        // The record says so too.
        std::vector<fs::path> records;
        for (const auto& entry : fs::directory_iterator(store)) records.push_back(entry.path());
        ASSERT_EQ(1u, records.size());
        agent_core::TaskRecord record;
        ASSERT_TRUE(agent_core::task::parse_task_record(test_support::readFile(records[0]), record));
        EXPECT_EQ(agent_core::TaskStatus::Failed, record.status);
        EXPECT_EQ(events.back(), record.events.back());
    }
}

TEST_F(StartRun, AttendedRunAsksAboutAToolServerAndTakesTheAnswer) {
    test_support::writeFile(
        dir / "mcp.json",
        nlohmann::json{
            {"servers",
             {{{"id", "srv"}, {"command", "python3"}, {"args", {test_support::scriptedServerPath()}}}}}}
            .dump());
    RunRequest r = request("[tool:srv__echo]");
    r.attended = true;
    // Answered from the card's own callback, on the first try: the question is already waiting.
    bool taken = false;
    recorder->on_event([&](const TaskEvent& event) {
        if (event.kind != EventKind::NeedsPin) return;
        const std::string id = nlohmann::json::parse(event.text).at("id");
        taken = agent_ffi::host::respond(*handle, id, agent_core::Decision::allow_once("phone"));
    });
    EXPECT_EQ(0, run(r));
    EXPECT_TRUE(taken);
    EXPECT_TRUE(recorder->has(EventKind::Action, "Allowed once by phone — "));
    EXPECT_TRUE(recorder->has(EventKind::Action, "(srv__echo)"));
    EXPECT_EQ("Finished: hi\n", recorder->events().back().text);
}

// "mcp.json" with one scripted server `id` running `script`.
void configureServer(const TempDir& dir, const std::string& id, const nlohmann::json& script) {
    const auto spec = test_support::scriptedServer(dir, id, script);
    writeFile(dir / "mcp.json",
              nlohmann::json{{"servers", {{{"id", spec.id}, {"command", spec.command}, {"args", spec.args}}}}}
                  .dump());
}

TEST_F(StartRun, AStopWhileAServerLists100000ToolsEndsTheRunPromptly) {
    const fs::path log = dir / "requests";
    configureServer(dir, "many", {{"log", log.string()}, {"on", {{"tools/list", {{{"tools", 100'000}}}}}}});
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopped;
    std::thread stopper([&] {
        // A second after the server was asked for its tools: the list is being read or its
        // tools registered (or, were that done, the model holds its answer back).
        test_support::waitUntil(
            [&] {
                return fs::exists(log) && test_support::readFile(log).find("tools/list") != std::string::npos;
            },
            std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stopped = Clock::now();
        handle->cancel();
    });
    const std::int32_t code = run(request("[slow]"));
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_EQ(8, code);
    // Registering each tool against all those before took minutes; a stop now waits at most
    // for the list to be read (a ceiling for a loaded sanitizer build).
    EXPECT_LT(ended - stopped, std::chrono::seconds(20));
}

TEST_F(StartRun, WideRepliesAndToolListsAreRefusedWithTheReadersReasonAndTheRunGoesOn) {
    // Each just under 16 MiB: arrays side by side, each only two deep, would build a tree of
    // gigabytes.
    struct Case {
        const char* name;
        std::string prompt;
        nlohmann::json script;  // of a tool server, when not null
        std::int32_t code;
        std::string last;        // the last event's text holds it
        std::string diagnostic;  // standard error holds it
    };
    const Case cases[] = {
        {"a tool call's arguments", "[wide]", nullptr, 0, "All done.", ""},
        {"a model's reply", "[wide reply]", nullptr, 1,
         "error decoding response body: size limit exceeded at line 1 column ", ""},
        {"a tool server's list",
         "p",
         {{"on", {{"tools/list", {{{"siblings", (16 << 20) - 4096}}}}}}},
         0,
         "All done.",
         "halcyrine: mcp 'wide' listed no tools: tool error: mcp server sent JSON past the reader's limits: "
         "size limit exceeded at line 1 column "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "mcp.json");
        if (!c.script.is_null()) configureServer(dir, "wide", c.script);
        handle = RunHandle::create();
        recorder = std::make_shared<Recorder>();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.code, run(request(c.prompt)));
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        const auto events = recorder->events();
        ASSERT_FALSE(events.empty());
        EXPECT_NE(std::string::npos, events.back().text.find(c.last)) << events.back().text.substr(0, 300);
        EXPECT_NE(std::string::npos, diagnostics.find(c.diagnostic)) << diagnostics;
    }
}

}  // namespace
