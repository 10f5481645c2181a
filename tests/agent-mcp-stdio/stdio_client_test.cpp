#include "agent-mcp-stdio/src/stdio_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/instance_registry.h"
#include "platform/unique_fd.h"
#include "tests/agent-mcp-stdio/scripted_server.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using agent_core::CancelToken;
using agent_core::McpToolDef;
using agent_mcp_stdio::ClientLimits;
using agent_mcp_stdio::McpStdioClient;
using agent_mcp_stdio::discover::ServerSpec;
using nlohmann::json;
using test_support::readFile;
using test_support::scriptedServer;
using test_support::TempDir;
using test_support::waitUntil;

std::shared_ptr<McpStdioClient> started(const ServerSpec& spec, ClientLimits limits = {}) {
    auto client = McpStdioClient::spawn(spec, CancelToken::never(), limits);
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
}

// What a call gives: its text, or "error " and the error's technical text.
std::string outcome(const agent_core::Result<std::string>& result) {
    return result ? *result : "error " + result.error().to_string();
}

bool reaped(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Ended, though perhaps not reaped yet: a server is reaped once its client lets it go.
bool ended(pid_t pid) {
    const auto stat = platform::readProcessStat(pid);
    return !stat || stat->state == 'Z';
}

// The live processes whose command line holds `marker`, the helpers that run servers aside.
int processesWith(const std::string& marker) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const platform::UniqueFd file(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        std::string line(4096, '\0');
        // A process that ends meanwhile reads as nothing.
        const ssize_t got = file ? ::read(file.get(), line.data(), line.size()) : -1;
        line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        // The helper that runs a server names the server's command line after its own.
        const bool helper = std::string_view(line.c_str()).ends_with("velmora-reaper");
        count += !helper && line.find(marker) != std::string::npos;
    }
    return count;
}

// Bytes waiting in the pipe on the standard input of process `pid`.
int unreadInput(pid_t pid) {
    const platform::UniqueFd pipe(
        ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK));
    int waiting = 0;
    if (!pipe || ::ioctl(pipe.get(), FIONREAD, &waiting) != 0) return 0;
    return waiting;
}

// A server that ignores SIGTERM and the end of its input, and one that leaves a process behind
// that ignores SIGTERM: three processes whose command lines name `dir`.
std::vector<ServerSpec> stubbornServers(const std::filesystem::path& dir) {
    return {scriptedServer(dir, "stubborn", {{"ignore_term", true}, {"ignore_eof", true}}),
            scriptedServer(dir, "parent", {{"grandchild", true}})};
}

constexpr const char* kScenario = "VELMORA_TEST_MCP_SCENARIO";
constexpr const char* kScenarioDir = "VELMORA_TEST_MCP_DIR";

// Starts the stubborn servers in the folder the test named and leaves the process while their
// clients still hold them: as the application quits ("exit", "quick_exit"), or killed (a crash,
// or the session's end).
int leaveWithServersRunning(std::string_view ending) {
    const std::filesystem::path dir = std::getenv(kScenarioDir);
    std::vector<std::shared_ptr<McpStdioClient>> clients;
    for (const ServerSpec& spec : stubbornServers(dir)) {
        auto client = McpStdioClient::spawn(spec);
        SCENARIO_CHECK(client.ok());
        clients.push_back(*client);
    }
    SCENARIO_CHECK(processesWith(dir.string()) == 3);
    if (ending == "quick_exit") std::quick_exit(0);
    if (ending == "killed") ::raise(SIGKILL);
    std::exit(0);
}

const int childRun = test_support::runScenarioIfAsked(
    kScenario, {{"quick_exit", [] { return leaveWithServersRunning("quick_exit"); }},
                {"exit", [] { return leaveWithServersRunning("exit"); }},
                {"killed", [] { return leaveWithServersRunning("killed"); }}});

TEST(McpStdioClient, WritesTheExactLinesOfTheProtocol) {
    TempDir dir;
    const auto log = dir / "received.log";
    auto client = started(scriptedServer(dir, "s", {{"log", log.string()}}));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_id(), "s");
    const auto tools = client->list_tools();
    ASSERT_TRUE(tools);
    EXPECT_EQ(
        *tools,
        (std::vector<McpToolDef>{{"echo",
                                  "Echoes its text",
                                  {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}));
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "hi\n\"there\""}, {"\xc3\xbc", 1}})),
              "hi\n\"there\"\n");
    EXPECT_EQ(readFile(log),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},"
              "\"clientInfo\":{\"name\":\"halcyrine-agent\",\"version\":\"0.1.0\"},\"protocolVersion\":"
              "\"2024-11-05\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n"
              "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/"
              "call\",\"params\":{\"arguments\":{\"text\":\"hi\\n\\\"there\\\"\","
              "\"\xc3\xbc\":1},\"name\":\"echo\"}}\n");
}

TEST(McpStdioClient, StartsPastNoiseAndFailsOnBrokenOpenings) {
    struct Case {
        std::string name;
        json on_initialize;  // actions for "initialize"
        std::string error;   // empty: the start succeeds
    };
    const std::vector<Case> cases = {
        {"banner and blank lines",
         json::array({{{"write",
                        "Scripted server 1.0 ready\n\n   \r\n[log] starting\n{\"jsonrpc\":\"2.0\",\"method\":"
                        "\"notifications/message\",\"params\":{}}\n"}},
                      {{"default", true}}}),
         ""},
        {"answers without a result", json::array({{{"write", "{\"jsonrpc\":\"2.0\",\"id\":1}\n"}}}), ""},
        {"error null", json::array({{{"answer", {{"error", nullptr}}}}}), "tool error: mcp error: null"},
        {"error object", json::array({{{"answer", {{"error", {{"message", "boom"}, {"code", -32603}}}}}}}),
         "tool error: mcp error: {\"code\":-32603,\"message\":\"boom\"}"},
        {"exit during initialize", json::array({{{"exit", 0}}}),
         "tool error: mcp server closed the connection"},
        {"invalid UTF-8", json::array({{{"write_hex", "7b22696422ff7d0a"}}}),
         "tool error: stream did not contain valid UTF-8"},
        {"silence", json::array(), "tool error: mcp server did not answer within 400 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ClientLimits limits;  // a short bound only where the server stays silent
        if (c.on_initialize.empty()) limits.handshake = std::chrono::milliseconds(400);
        auto client =
            McpStdioClient::spawn(scriptedServer(dir, "s", {{"on", {{"initialize", c.on_initialize}}}}),
                                  CancelToken::never(), limits);
        if (c.error.empty()) {
            ASSERT_TRUE(client) << client.error();
            EXPECT_EQ(outcome((*client)->call_tool("echo", json{{"text", "still fine"}})), "still fine\n");
        } else {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().to_string(), c.error);
        }
    }

    const auto missing =
        McpStdioClient::spawn(ServerSpec{"gone", "/nonexistent/mcp-server", {"--x"}, "Halcyrine"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().to_string(),
        "tool error: spawn mcp server '/nonexistent/mcp-server': No such file or directory (os error 2)");
}

TEST(McpStdioClient, TakesOnlyTheAnswerWithTheRequestsNumericId) {
    TempDir dir;
    const json wrong = {{"tools", json::array({{{"name", "wrong"}}})}};
    const json right = {{"tools", json::array({{{"name", "right"}}})}};
    auto client = started(scriptedServer(
        dir, "s",
        {{"on",
          {{"tools/list",
            json::array({{{"answer", {{"id", "2"}, {"result", wrong}}}},
                         {{"write", "{\"jsonrpc\":\"2.0\",\"id\":2.0,\"result\":" + wrong.dump() + "}\n"}},
                         {{"answer", {{"id", 1}, {"result", wrong}}}},
                         {{"answer", {{"id", -2}, {"result", wrong}}}},
                         {{"answer", {{"id", nullptr}, {"result", wrong}}}},
                         {{"answer", {{"id", 2}, {"method", "roots/list"}, {"params", json::object()}}}},
                         {{"answer", {{"result", right}}}}})}}}}));
    ASSERT_TRUE(client);
    const auto tools = client->list_tools();
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(tools->front().name, "right");
}

TEST(McpStdioClient, ReadsToolListsLeniently) {
    TempDir dir;
    struct Case {
        json result;
        std::vector<McpToolDef> tools;
    };
    const std::vector<Case> cases = {
        {json{{"tools", json::array({{{"description", "no name"}},
                                     {{"name", 5}},
                                     "not an object",
                                     {{"name", "bare"}},
                                     {{"name", "full"}, {"description", "d"}, {"inputSchema", "free"}},
                                     {{"name", "odd"}, {"description", 3}, {"inputSchema", nullptr}}})},
              {"nextCursor", "page-2"}},
         {{"bare", "", json{{"type", "object"}}}, {"full", "d", "free"}, {"odd", "", nullptr}}},
        {json{{"tools", "none"}}, {}},
        {json::array(), {}},
        {json(nullptr), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.dump());
        auto client = started(
            scriptedServer(dir, "s", {{"on", {{"tools/list", {{{"answer", {{"result", c.result}}}}}}}}}));
        ASSERT_TRUE(client);
        const auto tools = client->list_tools();
        ASSERT_TRUE(tools) << tools.error();
        EXPECT_EQ(*tools, c.tools);
    }
}

TEST(McpStdioClient, TurnsCallResultsIntoText) {
    TempDir dir;
    struct Case {
        json result;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {json{{"content",
               json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}},
         "a\nb\n"},
        {json{{"content", json::array({{{"type", "text"}, {"text", ""}}})}}, "\n"},
        {json{{"content", json::array({{{"type", "image"}, {"data", "AA=="}}})}},
         "{\"content\":[{\"data\":\"AA==\",\"type\":\"image\"}]}"},
        {json{{"content", json::array()}, {"more", 1.5}}, "{\"content\":[],\"more\":1.5}"},
        {json(nullptr), "null"},
        {json{{"content", json::array({{{"type", "text"}, {"text", "no such file"}}})}, {"isError", true}},
         "error tool error: no such file\n"},
        {json{{"content", json::array({{{"type", "text"}, {"text", "fine"}}})}, {"isError", false}},
         "fine\n"},
    };
    json on = json::object();
    for (std::size_t i = 0; i < cases.size(); ++i)
        on["tools/call#" + std::to_string(i + 1)] =
            json::array({{{"answer", {{"result", cases[i].result}}}}});
    auto client = started(scriptedServer(dir, "s", {{"on", on}}));
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.dump());
        EXPECT_EQ(outcome(client->call_tool("any", json::object())), c.outcome);
    }
    // A call the server answers with an error.
    auto plain = started(scriptedServer(dir, "plain"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(outcome(plain->call_tool("nope", json::object())),
              "error tool error: mcp error: {\"code\":-32602,\"message\":\"unknown tool\"}");
}

TEST(McpStdioClient, AnAnswerWithALoneSurrogateIsReadWithTheReplacementCharacter) {
    // What Python's JSON writes for a file name that is not UTF-8 ("caf\xe9.txt" through
    // surrogateescape), and a high surrogate left without its low one.
    TempDir dir;
    const std::string answer =
        R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":"caf\udce9.txt \ud800!"}]}})"
        "\n";
    CancelToken ceiling;
    auto spawned = McpStdioClient::spawn(
        scriptedServer(dir, "s", {{"on", {{"tools/call#1", {{{"write", answer}}}}}}}), ceiling);
    ASSERT_TRUE(spawned) << spawned.error();
    // A ceiling rather than a wait for good, should the answer be passed over; generous, as a
    // loaded machine may take seconds over two answers.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !ceiling.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ceiling.cancel();
    });
    EXPECT_EQ(outcome((*spawned)->call_tool("ls", json::object())), "caf\xEF\xBF\xBD.txt \xEF\xBF\xBD!\n");
    EXPECT_EQ(outcome((*spawned)->call_tool("echo", json{{"text", "after"}})), "after\n");
    ceiling.cancel();
    watchdog.join();
}

TEST(McpStdioClient, RefusesOverlongLinesAndStaysUsable) {
    TempDir dir;
    ClientLimits limits;
    limits.max_line_bytes = 4096;
    auto client = started(
        scriptedServer(dir, "s", {{"on", {{"tools/call#1", {{{"big", 10000}}, {{"default", true}}}}}}}),
        limits);
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "first"}})),
              "error tool error: mcp server sent a line longer than 4096 bytes");
    // The late answer to the failed call is skipped by its id.
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "second"}})), "second\n");
}

TEST(McpStdioClient, AnswersNestedTooDeepFailTheirRequestAndTheClientStaysUsable) {
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const auto line = [](const std::string& result) {
        return "{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":" + result + "}\n";
    };
    const std::string refused =
        "tool error: mcp server sent JSON past the reader's limits: recursion limit exceeded";

    // The opening answer: the start fails.
    {
        TempDir dir;
        const auto client = McpStdioClient::spawn(
            scriptedServer(dir, "s", {{"on", {{"initialize", {{{"write", line(nested(100'000))}}}}}}}));
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().to_string(), refused + " at line 1 column 160");
    }

    // A tool list whose schema nests 200,000 deep, and a call result 100,000 deep.
    TempDir dir;
    const std::string schema = "{\"tools\":[{\"name\":\"deep\",\"inputSchema\":" + nested(200'000) + "}]}";
    auto client = started(scriptedServer(
        dir, "s",
        {{"on",
          {{"tools/list#1", {{{"write", line(schema)}}}},
           {"tools/call#1", {{{"write", line(nested(100'000))}}}}}}}));
    ASSERT_TRUE(client);
    const auto tools = client->list_tools();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().to_string(), refused + " at line 1 column 196");
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "first"}})),
              "error " + refused + " at line 1 column 160");
    // The next exchanges go on as before.
    const auto listed = client->list_tools();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "second"}})), "second\n");
}

TEST(McpStdioClient, SerialisesConcurrentCalls) {
    TempDir dir;
    const auto log = dir / "received.log";
    auto client = started(scriptedServer(
        dir, "s",
        {{"log", log.string()}, {"on", {{"tools/call", {{{"sleep", 0.2}}, {{"default", true}}}}}}}));
    ASSERT_TRUE(client);
    std::string first;
    std::string second;
    std::thread other([&] { second = outcome(client->call_tool("echo", json{{"text", "two"}})); });
    first = outcome(client->call_tool("echo", json{{"text", "one"}}));
    other.join();
    EXPECT_EQ(first, "one\n");
    EXPECT_EQ(second, "two\n");
    // Whole lines only, ids 2 and 3 in either order.
    const std::string received = readFile(log);
    EXPECT_NE(received.find("{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\""), std::string::npos);
    EXPECT_NE(received.find("{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\""), std::string::npos)
        << received;
}

TEST(McpStdioClient, CancelEndsEveryWaitOnASilentServer) {
    TempDir dir;
    CancelToken cancel;
    auto spawned =
        McpStdioClient::spawn(scriptedServer(dir, "s", {{"on", {{"tools/call", json::array()}}}}), cancel);
    ASSERT_TRUE(spawned) << spawned.error();
    auto client = *spawned;
    std::string waiting_for_lock;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waiting_for_lock = outcome(client->call_tool("echo", json{{"text", "queued"}}));
    });
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", "never answered"}})),
              "error tool error: cancelled while waiting for the mcp server");
    other.join();
    canceller.join();
    EXPECT_EQ(waiting_for_lock, "error tool error: cancelled while waiting for the mcp server");
}

TEST(McpStdioClient, CancelEndsAWriteThatTheServerDoesNotRead) {
    TempDir dir;
    CancelToken cancel;
    // The server reads its opening lines, then nothing more.
    auto spawned = McpStdioClient::spawn(
        scriptedServer(dir, "deaf", {{"on", {{"notifications/initialized", {{{"sleep", 3600}}}}}}}), cancel);
    ASSERT_TRUE(spawned) << spawned.error();
    auto client = *spawned;
    std::thread canceller([&] {
        // Part of the request sits in the full pipe: the write is under way.
        EXPECT_TRUE(waitUntil([&] { return unreadInput(client->pid()) >= 4096; }));
        cancel.cancel();
    });
    EXPECT_EQ(outcome(client->call_tool("echo", json{{"text", std::string(std::size_t{4} << 20, 'x')}})),
              "error tool error: cancelled while waiting for the mcp server");
    canceller.join();
}

TEST(McpStdioClient, NoServerProcessOutlivesItsClient) {
    TempDir dir;
    ClientLimits limits;
    limits.release_grace = std::chrono::milliseconds(200);
    std::vector<std::shared_ptr<McpStdioClient>> clients;
    for (const ServerSpec& spec : stubbornServers(dir.path())) clients.push_back(started(spec, limits));
    ASSERT_EQ(processesWith(dir.path().string()), 3);
    const auto released = std::chrono::steady_clock::now();
    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return processesWith(dir.path().string()) == 0; }, std::chrono::seconds(30)));
    // The grace, then SIGTERM, and SIGKILL two seconds later.
    EXPECT_LT(std::chrono::steady_clock::now() - released, limits.release_grace + std::chrono::seconds(3));
}

TEST(McpStdioClient, NoServerProcessOutlivesThisProcess) {
    for (const char* ending : {"quick_exit", "exit", "killed"}) {
        TempDir dir;
        const auto quit = test_support::runProcess({test_support::selfExecutable()},
                                                   {{kScenario, ending}, {kScenarioDir, dir.path().string()}},
                                                   std::chrono::seconds(60));
        const auto quitAt = std::chrono::steady_clock::now();
        EXPECT_EQ(quit.exitCode, std::string_view(ending) == "killed" ? -1 : 0) << ending << ": " << quit.output;
        EXPECT_TRUE(
            waitUntil([&] { return processesWith(dir.path().string()) == 0; }, std::chrono::seconds(30)))
            << ending;
        // SIGTERM at once, SIGKILL two seconds later.
        EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(3)) << ending;
    }
}

TEST(McpStdioClient, KeepsModelKeysOutOfTheServersEnvironment) {
    TempDir dir;
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    ::setenv("XAI_API_KEY", "xai-secret", 1);
    ::setenv("VELMORA_TEST_KEPT", "kept", 1);
    auto client = started(scriptedServer(dir, "s"));
    ASSERT_TRUE(client);
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY"})
        EXPECT_EQ(outcome(client->call_tool("env", json{{"name", name}})), "<unset>\n") << name;
    EXPECT_EQ(outcome(client->call_tool("env", json{{"name", "VELMORA_TEST_KEPT"}})), "kept\n");
}

TEST(McpStdioClient, ADeadServerFailsEveryLaterRequest) {
    TempDir dir;
    auto client = started(scriptedServer(dir, "s", {{"on", {{"tools/call", {{{"exit", 0}}}}}}}));
    ASSERT_TRUE(client);
    const pid_t pid = client->pid();
    EXPECT_EQ(outcome(client->call_tool("echo", json::object())),
              "error tool error: mcp server closed the connection");
    ASSERT_TRUE(waitUntil([&] { return ended(pid); }));
    EXPECT_EQ(outcome(client->call_tool("echo", json::object())),
              "error tool error: Broken pipe (os error 32)");
    EXPECT_FALSE(client->notify("notifications/cancelled", json::object()));
}

TEST(McpStdioClient, DroppedServersAreReapedAndStubbornOnesStopped) {
    TempDir dir;
    auto polite = started(scriptedServer(dir, "polite"));
    auto stubborn = started(scriptedServer(dir, "stubborn", {{"ignore_eof", true}}));
    ASSERT_TRUE(polite && stubborn);
    const pid_t polite_pid = polite->pid();
    const pid_t stubborn_pid = stubborn->pid();
    polite.reset();
    stubborn.reset();
    EXPECT_TRUE(waitUntil([&] { return reaped(polite_pid); }));
    // The stubborn one gets SIGTERM after its grace period; either way no zombie stays.
    EXPECT_TRUE(waitUntil([&] { return reaped(stubborn_pid); }, std::chrono::seconds(30)));
}

}  // namespace
