/*
 * Checks how tools are stored and looked up by name, and how the tools of an MCP server are
 * wrapped and added to the same registry. NamedTool stands for a local tool, and ScriptedClient
 * for a server whose replies are set by the test and whose incoming calls are recorded. The
 * registry itself accepts repeated names; refusing them, along with malformed names, is the job of
 * register_mcp_server.
 */
#include "agent-core/src/tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent-core/src/mcp.h"

namespace {

using agent_core::AgentError;
using agent_core::ContentBlock;
using agent_core::McpClient;
using agent_core::McpTool;
using agent_core::McpToolDef;
using agent_core::Result;
using agent_core::Tool;
using agent_core::ToolRegistry;
using nlohmann::json;

// A tool that only has a name and a tag in its schema.
class NamedTool : public Tool {
public:
    NamedTool(std::string name, int tag) : name_(std::move(name)), tag_(tag) {}
    std::string_view name() const override { return name_; }
    json schema() const override { return json{{"name", name_}, {"tag", tag_}}; }
    Result<std::vector<ContentBlock>> call(const json&) override { return std::vector<ContentBlock>{}; }

private:
    std::string name_;
    // Tells apart tools that share a name, since the tag comes back in the schema.
    int tag_;
};

// A server whose tools and answers the test sets.
class ScriptedClient : public McpClient {
public:
    explicit ScriptedClient(std::string id) : id_(std::move(id)) {}
    std::string_view server_id() const override { return id_; }
    Result<std::vector<McpToolDef>> list_tools() override { return tools; }
    Result<std::string> call_tool(std::string_view name, const json& arguments) override {
        // Recorded before answering, so a call that ends in an error is logged too. The name is
        // copied because the view may not outlive the call.
        calls.emplace_back(std::string(name), arguments);
        return answer;
    }

    Result<std::vector<McpToolDef>> tools = std::vector<McpToolDef>{};
    Result<std::string> answer = std::string();
    std::vector<std::pair<std::string, json>> calls;

private:
    std::string id_;
};

// Flattens a result into one string so that errors and text can be compared the same way. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; an empty result
// therefore still needs the null check below.
std::string text_of(const Result<std::vector<ContentBlock>>& result) {
    if (!result) return "error " + result.error().to_string();
    EXPECT_EQ(result->size(), 1u);
    const auto* text = result->empty() ? nullptr : std::get_if<ContentBlock::Text>(&result->front().value);
    return text ? text->text : "<no text block>";
}

TEST(ToolRegistry, FindsTheFirstOfANameExactlyAndListsEverySchemaInOrder) {
    ToolRegistry registry;
    EXPECT_EQ(registry.find("a"), nullptr);
    EXPECT_TRUE(registry.schemas().empty());

    registry.add(std::make_shared<NamedTool>("vault__list", 1));
    registry.add(std::make_shared<NamedTool>("a__b__c", 2));
    registry.add(std::make_shared<NamedTool>("a__b__c", 3));
    registry.add(std::make_shared<NamedTool>("remember", 4));

    // Tag 2 was added before tag 3, so the earlier tool wins the lookup, though both appear in the
    // schemas below.
    EXPECT_EQ(registry.find("a__b__c")->schema()["tag"], 2);
    EXPECT_EQ(registry.find("Vault__list"), nullptr);
    EXPECT_EQ(registry.find("vault__lis"), nullptr);
    EXPECT_EQ(registry.find("vault__list "), nullptr);
    std::vector<int> tags;
    for (const json& schema : registry.schemas()) tags.push_back(schema["tag"]);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4}));

    // A copy shares the tools but not the list.
    ToolRegistry copy = registry;
    copy.add(std::make_shared<NamedTool>("extra", 5));
    // Compares pointers: both registries hold the same tool object.
    EXPECT_EQ(copy.find("vault__list"), registry.find("vault__list"));
    EXPECT_EQ(registry.find("extra"), nullptr);
    EXPECT_EQ(registry.size(), 4u);
}

TEST(McpTool, JoinsServerAndToolUnchanged) {
    // This pair and the next give the same joined name, so a qualified name cannot be split back
    // reliably. Nor are characters checked at this stage, as the space and the dot below show.
    EXPECT_EQ(McpTool::qualified("a__b", "c"), "a__b__c");
    EXPECT_EQ(McpTool::qualified("a", "b__c"), "a__b__c");
    EXPECT_EQ(McpTool::qualified("my server", "read.file"), "my server__read.file");
    EXPECT_EQ(McpTool::qualified("", ""), "__");
    EXPECT_EQ(agent_core::mcp::tool_name("fs", "read"), "fs__read");
}

TEST(McpTool, OffersTheServersDefinitionAndPassesCallsThrough) {
    auto client = std::make_shared<ScriptedClient>("fs");
    McpTool tool(client, McpToolDef{"read", "", json{{"type", "object"}}});
    EXPECT_EQ(tool.name(), "fs__read");
    EXPECT_EQ(tool.tool(), "read");
    EXPECT_EQ(tool.schema().dump(),
              R"({"description":"","input_schema":{"type":"object"},"name":"fs__read"})");

    client->answer = std::string("line\n");
    const json input = {{"path", "/x"}};
    EXPECT_EQ(text_of(tool.call(input)), "line\n");
    ASSERT_EQ(client->calls.size(), 1u);
    // The server gets its own name for the tool, without the `fs__` prefix.
    EXPECT_EQ(client->calls[0].first, "read");
    EXPECT_EQ(client->calls[0].second, input);

    client->answer = std::string();
    EXPECT_EQ(text_of(tool.call(input)), "");  // one empty block, not none

    // The expected text is built in layers: `error ` from text_of, `tool error: ` from the outer
    // error, the qualified name, then the server's error with its own `tool error: `.
    client->answer = AgentError(AgentError::ToolError, "mcp server closed the connection");
    EXPECT_EQ(text_of(tool.call(input)),
              "error tool error: fs__read: tool error: mcp server closed the connection");
}

TEST(McpTool, RegistrationAddsListedToolsAndSkipsUnusableNames) {
    ToolRegistry registry;
    registry.add(std::make_shared<NamedTool>("vault__list", 0));
    auto vault_like = std::make_shared<ScriptedClient>("vault");
    // Two of the six get in: the first `search_more` and the 57 y's. `vault__` takes 7 bytes, so
    // 57 makes 64, the limit, and 58 makes 65. `list` collides with the tool already registered,
    // the second `search_more` with the first, and `bad name` contains a space.
    vault_like->tools = std::vector<McpToolDef>{
        {"list", "shadowing", json::object()},      {"search_more", "d", json{{"type", "object"}}},
        {"search_more", "again", json::object()},   {"bad name", "", json::object()},
        {std::string(58, 'x'), "", json::object()}, {std::string(57, 'y'), "", json::object()},
    };
    testing::internal::CaptureStderr();
    const Result<std::size_t> added = agent_core::mcp::register_mcp_server(registry, vault_like);
    // Fetched before the ASSERT below, which could otherwise return with stderr still captured.
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 2u);
    ASSERT_EQ(registry.size(), 3u);
    EXPECT_EQ(
        registry.tools()[1]->schema(),
        (json{{"description", "d"}, {"input_schema", {{"type", "object"}}}, {"name", "vault__search_more"}}));
    EXPECT_EQ(diagnostics,
              "halcyrine: mcp tool \"vault__list\" skipped: another tool already has that name\n"
              "halcyrine: mcp tool \"vault__search_more\" skipped: another tool already has that name\n"
              "halcyrine: mcp tool \"vault__bad name\" skipped: a tool name must be 1 to 64 letters, digits, "
              "'_' or '-'\n"
              "halcyrine: mcp tool \"vault__" +
                  std::string(58, 'x') +
                  "\" skipped: a tool name must be 1 to 64 letters, digits, '_' or '-'\n");
    EXPECT_NE(registry.find("vault__" + std::string(57, 'y')), nullptr);  // 64 bytes exactly

    auto failing = std::make_shared<ScriptedClient>("down");
    // A failed listing, unlike an unusable name, fails the registration; its error is passed on
    // unchanged and the registry keeps its three tools.
    failing->tools = AgentError(AgentError::ToolError, "mcp error: null");
    const Result<std::size_t> refused = agent_core::mcp::register_mcp_server(registry, failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "tool error: mcp error: null");
    EXPECT_EQ(registry.size(), 3u);
}

}  // namespace
