/*
 * Runs the registration of configured MCP servers end to end: a test writes mcp.json, real child
 * processes play scripted servers, and their tools land in a registry under names made of server
 * id, two underscores and tool name. Results are judged by the registry's contents, by the exact
 * text on standard error and by the log files the servers write. DataFolder ties these together,
 * since its store path is what leads the registration to the configuration.
 */
#include "agent-ffi/src/mcp_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-core/src/mcp.h"
#include "tests/agent-mcp-stdio/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using agent_core::Bounds;
using agent_core::ContentBlock;
using agent_core::Reach;
using agent_core::Tool;
using agent_core::ToolRegistry;
using agent_ffi::mcp_config_beside;
using agent_ffi::register_configured_mcp_servers;
using nlohmann::json;
using test_support::readFile;
using test_support::scriptedServer;
using test_support::TempDir;
using test_support::writeFile;

// The "servers" entry of mcp.json for a spec.
json entry(const agent_mcp_stdio::discover::ServerSpec& spec) {
    return json{{"id", spec.id}, {"command", spec.command}, {"args", spec.args}};
}

// A folder holding "mcp.json" with `servers` and a "tasks" folder, the store directory.
struct DataFolder {
    // Must stay declared before store_dir, whose initializer uses it.
    TempDir dir;
    std::filesystem::path store_dir = dir / "tasks";

    void configure(const std::vector<json>& servers) {
        writeFile(dir / "mcp.json", json{{"servers", servers}}.dump());
    }

    // Runs the registration and returns what it wrote to standard error.
    std::string register_into(ToolRegistry& registry, const Bounds& bounds = {}) {
        // The capture takes in whatever is written to standard error during the call, so the exact
        // comparisons in the tests also catch an unexpected extra line.
        testing::internal::CaptureStderr();
        register_configured_mcp_servers(registry, store_dir, bounds);
        return testing::internal::GetCapturedStderr();
    }
};

// Plays a tool that was in the registry before any server started. It answers "vault" whatever the
// arguments, which lets a test tell it from a server's tool of the same name. The view returned by
// name() points into name_ and is valid only while the tool lives.
class NamedTool : public Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    json schema() const override { return json{{"name", name_}}; }
    agent_core::Result<std::vector<ContentBlock>> call(const json&) override {
        return std::vector<ContentBlock>{ContentBlock::text("vault")};
    }

private:
    std::string name_;
};

// Flattens a call's outcome to one string for comparing. Only the first block is read, so a
// successful result must hold at least one.
std::string text_of(const agent_core::Result<std::vector<ContentBlock>>& result) {
    if (!result) return "error " + result.error().to_string();
    const auto* text = std::get_if<ContentBlock::Text>(&result->front().value);
    return text ? text->text : "<no text>";
}

TEST(ConfiguredMcpServers, FindsMcpJsonBesideTheStoreFolder) {
    EXPECT_EQ(mcp_config_beside("/data/Halcyrine/tasks"), std::filesystem::path("/data/Halcyrine/mcp.json"));
    // A trailing slash leaves an empty last component, so simply taking the parent path would give
    // the tasks folder itself and look for mcp.json inside it.
    EXPECT_EQ(mcp_config_beside("/data/Halcyrine/tasks/"), std::filesystem::path("/data/Halcyrine/mcp.json"));
    EXPECT_EQ(mcp_config_beside("tasks"), std::filesystem::path("mcp.json"));
    EXPECT_EQ(mcp_config_beside("/tasks"), std::filesystem::path("/mcp.json"));
    // An empty path and a bare root have no folder beside them, so there is no place to look.
    EXPECT_EQ(mcp_config_beside(""), std::nullopt);
    EXPECT_EQ(mcp_config_beside("/"), std::nullopt);
    EXPECT_EQ(mcp_config_beside("//"), std::nullopt);
}

TEST(ConfiguredMcpServers, StartsEachServerInTurnAndReportsEveryOutcome) {
    DataFolder data;
    const auto first_log = data.dir / "first.log";
    const auto second_log = data.dir / "second.log";
    // Failures are placed before and between working servers to show that neither a failed start
    // nor a failed listing stops the ones after it. The script of 'broken' answers the listing
    // with an error, while 'empty' answers with an empty object, which counts as a successful
    // registration of 0 tools.
    data.configure({
        json{{"id", "gone"}, {"command", "/nonexistent/mcp-server"}},
        entry(scriptedServer(data.dir, "first", {{"log", first_log.string()}})),
        entry(scriptedServer(
            data.dir, "broken",
            {{"on", {{"tools/list", {{{"answer", {{"error", {{"code", -1}, {"message", "no"}}}}}}}}}}})),
        entry(scriptedServer(data.dir, "empty", {{"on", {{"tools/list", {{{"answer", json::object()}}}}}}})),
        entry(scriptedServer(data.dir, "second", {{"log", second_log.string()}})),
    });
    ToolRegistry registry;
    registry.add(std::make_shared<NamedTool>("vault__list"));
    EXPECT_EQ(
        data.register_into(registry),
        "halcyrine: mcp 'gone' failed to start: tool error: spawn mcp server '/nonexistent/mcp-server': "
        "No such file or directory (os error 2)\n"
        "halcyrine: mcp 'first' (Halcyrine) registered 1 tool(s)\n"
        "halcyrine: mcp 'broken' listed no tools: tool error: mcp error: {\"code\":-1,\"message\":\"no\"}\n"
        "halcyrine: mcp 'empty' (Halcyrine) registered 0 tool(s)\n"
        "halcyrine: mcp 'second' (Halcyrine) registered 1 tool(s)\n");

    std::vector<std::string> names;
    for (const auto& tool : registry.tools()) names.emplace_back(tool->name());
    // Tools keep the order of the configuration, behind the one added beforehand.
    EXPECT_EQ(names, (std::vector<std::string>{"vault__list", "first__echo", "second__echo"}));
    // The schema must carry the prefixed name, as that is the name a call is looked up by.
    EXPECT_EQ(registry.find("second__echo")->schema(),
              (json{{"description", "Echoes its text"},
                    {"input_schema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}},
                    {"name", "second__echo"}}));
    EXPECT_EQ(text_of(registry.find("second__echo")->call(json{{"text", "via the registry"}})),
              "via the registry\n");

    // Each client numbers its own requests from 1.
    const std::string listing = "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n";
    // The whole line is compared, keys in alphabetical order and newline included. Finding id 2 in
    // both logs rules out a counter shared between clients.
    EXPECT_NE(readFile(first_log).find(listing), std::string::npos);
    EXPECT_NE(readFile(second_log).find(listing), std::string::npos);
    // The call is the third request, after initialize with id 1 and tools/list with id 2.
    EXPECT_NE(readFile(second_log).find("{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\""),
              std::string::npos);
}

TEST(ConfiguredMcpServers, SkipsToolsWhoseNamesClash) {
    DataFolder data;
    // The id "vault" and the tool "list" combine to "vault__list", which is already taken. "has
    // space" fails on its characters, and "fresh" shows that the remaining tools of the same
    // server are still added.
    data.configure(
        {entry(scriptedServer(data.dir, "vault",
                              {{"on",
                                {{"tools/list",
                                  {{{"answer",
                                     {{"result",
                                       {{"tools", json::array({{{"name", "list"}},
                                                               {{"name", "fresh"}},
                                                               {{"name", "has space"}}})}}}}}}}}}}}))});
    ToolRegistry registry;
    registry.add(std::make_shared<NamedTool>("vault__list"));
    EXPECT_EQ(data.register_into(registry),
              "halcyrine: mcp tool \"vault__list\" skipped: another tool already has that name\n"
              "halcyrine: mcp tool \"vault__has space\" skipped: a tool name must be 1 to 64 letters, "
              "digits, '_' or "
              "'-'\n"
              "halcyrine: mcp 'vault' (Halcyrine) registered 1 tool(s)\n");
    // The answer "vault" proves that the earlier tool was kept and not replaced.
    EXPECT_EQ(text_of(registry.find("vault__list")->call(json::object())), "vault");
    EXPECT_NE(registry.find("vault__fresh"), nullptr);
}

TEST(ConfiguredMcpServers, StartsOnlyServersTheRunsBoundsLeaveRoomFor) {
    DataFolder data;
    const auto log = data.dir / "started.log";
    data.configure({entry(scriptedServer(data.dir, "fs", {{"log", log.string()}}))});
    Bounds listed;
    // Near misses for the server id "fs": "fsx__read" merely begins with the same letters, and
    // "f__s" has the separator in another place. Only a name starting with "fs__" leaves room for
    // this server.
    listed.allowed_tools = std::vector<std::string>{"computer", "remember", "fsx__read", "f__s"};
    for (const Bounds& bounds :
         {Bounds::for_reach(Reach::Quiet), Bounds::for_reach(Reach::ScreenOnly), listed}) {
        ToolRegistry registry;
        EXPECT_EQ(data.register_into(registry, bounds), "");
        EXPECT_TRUE(registry.empty());
    }
    // The server writes this log when it runs, so its absence shows that no process was started at
    // all, not just that its tools were left out. The check at the end of the test confirms that a
    // started server does create it.
    EXPECT_FALSE(std::filesystem::exists(log));

    // One allowed name with the right prefix is enough to start the server.
    listed.allowed_tools->push_back("fs__echo");
    ToolRegistry registry;
    EXPECT_EQ(data.register_into(registry, listed), "halcyrine: mcp 'fs' (Halcyrine) registered 1 tool(s)\n");
    EXPECT_TRUE(std::filesystem::exists(log));
}

TEST(ConfiguredMcpServers, NoConfigurationStartsNothing) {
    DataFolder data;
    ToolRegistry registry;
    EXPECT_EQ(data.register_into(registry), "");  // no mcp.json
    testing::internal::CaptureStderr();
    // These store paths have no folder beside them, so the call must return quietly with the
    // registry untouched.
    register_configured_mcp_servers(registry, "", Bounds{});
    register_configured_mcp_servers(registry, "/", Bounds{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(registry.empty());
}

TEST(ConfiguredMcpServers, ACancelledRunStartsNoMoreServers) {
    DataFolder data;
    // An empty list of replies to initialize leaves the client waiting, so without the cancel this
    // start would not finish promptly.
    data.configure({entry(scriptedServer(data.dir, "slow", {{"on", {{"initialize", json::array()}}}})),
                    entry(scriptedServer(data.dir, "next"))});
    agent_core::CancelToken cancel;
    std::thread canceller([&] {
        // The pause gives the first server time to start, so that the cancel arrives during the
        // wait for its reply. The expected message depends on that order.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    ToolRegistry registry;
    testing::internal::CaptureStderr();
    // Called directly because register_into has no parameter for the token.
    register_configured_mcp_servers(registry, data.store_dir, Bounds{}, cancel);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    canceller.join();
    // An exact match also shows that 'next' left no line, neither a failure nor a registration.
    EXPECT_EQ(
        diagnostics,
        "halcyrine: mcp 'slow' failed to start: tool error: cancelled while waiting for the mcp server\n");
    EXPECT_TRUE(registry.empty());
}

}  // namespace
