// The client against real tool servers from npm: the reference "everything" server and the
// filesystem server, pinned in npm/package-lock.json and run with node.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent-core/src/mcp.h"
#include "agent-core/src/tool.h"
#include "agent-mcp-stdio/src/stdio_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::McpToolDef;
using agent_mcp_stdio::McpStdioClient;
using agent_mcp_stdio::discover::ServerSpec;
using nlohmann::json;
using test_support::TempDir;
using test_support::writeFile;

const std::filesystem::path kModules = std::filesystem::path(VELMORA_TEST_NPM_DIR) / "node_modules";

// Why the servers cannot be used here, or empty when they are installed.
std::string install_servers() {
    static const std::string reason = [] {
        if (!test_support::haveProgram("node") || !test_support::haveProgram("npm"))
            return std::string("no node or npm");
        const auto result = test_support::runProcess(
            {std::string(VELMORA_SOURCE_DIR) + "/tests/agent-mcp-stdio/install_npm_servers.sh",
             VELMORA_TEST_NPM_DIR},
            {}, std::chrono::seconds(280));
        if (result.exitCode == 0) return std::string();
        const std::string& out = result.output;
        return "npm could not install the MCP servers (is its registry reachable?): " +
               out.substr(out.size() > 600 ? out.size() - 600 : 0);
    }();
    return reason;
}

ServerSpec node_server(const std::string& id, const std::string& package,
                       std::vector<std::string> extra = {}) {
    ServerSpec spec{id,
                    "node",
                    {(kModules / "@modelcontextprotocol" / package / "dist" / "index.js").string()},
                    "Halcyrine"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    return spec;
}

bool lists(const std::vector<McpToolDef>& tools, const std::string& name) {
    return std::any_of(tools.begin(), tools.end(), [&](const McpToolDef& tool) { return tool.name == name; });
}

class NpmMcpServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = install_servers(); !reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_F(NpmMcpServers, EverythingServerListsAndEchoes) {
    auto client = McpStdioClient::spawn(node_server("everything", "server-everything"));
    ASSERT_TRUE(client) << client.error();
    const auto tools = (*client)->list_tools();
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_TRUE(lists(*tools, "echo"));
    const auto echo =
        std::find_if(tools->begin(), tools->end(), [](const McpToolDef& t) { return t.name == "echo"; });
    EXPECT_EQ(echo->input_schema["properties"]["message"]["type"], "string");

    agent_core::ToolRegistry registry;
    std::shared_ptr<agent_core::McpClient> shared = *client;
    const auto added = agent_core::mcp::register_mcp_server(registry, shared);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, tools->size());
    const auto tool = registry.find("everything__echo");
    ASSERT_NE(tool, nullptr);
    const auto answer = tool->call(json{{"message", "hello from Velmora"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<agent_core::ContentBlock::Text>(answer->front().value).text,
              "Echo: hello from Velmora\n");
}

TEST_F(NpmMcpServers, FilesystemServerReadsInsideItsFolderOnly) {
    TempDir dir;
    const auto allowed = std::filesystem::canonical(dir.path());
    writeFile(allowed / "note.txt", "first line\nsecond line\n");
    auto client = McpStdioClient::spawn(node_server("fs", "server-filesystem", {allowed.string()}));
    ASSERT_TRUE(client) << client.error();
    const auto tools = (*client)->list_tools();
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_TRUE(lists(*tools, "read_text_file"));

    const auto read = (*client)->call_tool("read_text_file", json{{"path", (allowed / "note.txt").string()}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "first line\nsecond line\n\n");

    // The server reports the refusal in its result; the model sees it as a failed tool.
    const auto refused = (*client)->call_tool("read_text_file", json{{"path", "/etc/hostname"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("Access denied"), std::string::npos) << refused.error();
}

}  // namespace
