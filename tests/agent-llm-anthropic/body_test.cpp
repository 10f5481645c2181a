// Request bodies with and without prompt caching, compared byte for byte with golden files, and
// the count of cache marks.

#include "agent-llm-anthropic/src/body.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::Message;
using agent_llm_anthropic::build_body;
using agent_llm_anthropic::count_cache_breakpoints;
using agent_llm_anthropic::mark_last_block;
using nlohmann::json;

std::string golden(const std::string& name) {
    std::string text =
        test_support::readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-llm-anthropic/golden/" + name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

json tool(const std::string& name) {
    return json{{"name", name}, {"description", "does " + name}, {"input_schema", {{"type", "object"}}}};
}

agent_core::Screenshot screenshot() {
    agent_core::Screenshot shot;
    shot.media_type = "image/jpeg";
    shot.data = "AAAA";
    shot.width = 2;
    shot.height = 2;
    return shot;
}

LlmRequest conversation(bool cache) {
    LlmRequest request;
    request.model = "claude-opus-4-8";
    request.system = "You operate this computer.";
    request.tools = {tool("computer"), tool("vault__read")};
    request.max_tokens = 4096;
    request.cache = cache;
    request.beta = "computer-use-2025-11-24";  // a header, never part of the body
    request.messages = {
        Message::user({ContentBlock::text("Open the notes."), ContentBlock::image(screenshot())}),
        Message::assistant({ContentBlock::text("Clicking."),
                            ContentBlock::tool_use("toolu_1", "computer", {{"action", "left_click"}})}),
        Message::user({ContentBlock::tool_result("toolu_1", {ContentBlock::text("done")}, false)}),
    };
    return request;
}

TEST(AnthropicBody, CachingMarksSystemLastToolFirstAndLatestUserMessage) {
    const auto body = build_body(conversation(true));
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->dump(), golden("cached_conversation.json"));
    EXPECT_EQ(count_cache_breakpoints(*body), 4u);
}

TEST(AnthropicBody, WithoutCachingNothingIsMarked) {
    const auto body = build_body(conversation(false));
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->dump(), golden("uncached_conversation.json"));
    EXPECT_EQ(count_cache_breakpoints(*body), 0u);
}

TEST(AnthropicBody, SmallRequestsKeepTheirShape) {
    LlmRequest request;
    request.model = "m";
    request.max_tokens = 7;
    request.cache = true;
    request.messages = {Message::user({ContentBlock::text("a"), ContentBlock::text("b")})};
    // An empty system text still becomes the marked array; no tools are sent as []; the one
    // message is both the first and the latest user message, marked once.
    auto body = build_body(request);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(
        body->dump(),
        R"({"max_tokens":7,"messages":[{"content":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"b","type":"text"}],"role":"user"}],"model":"m","system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],"tools":[]})");
    EXPECT_EQ(count_cache_breakpoints(*body), 2u);

    request.cache = false;
    request.messages.clear();
    body = build_body(request);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->dump(), R"({"max_tokens":7,"messages":[],"model":"m","system":"","tools":[]})");
}

TEST(AnthropicBody, TooManyMarksAreRefusedBeforeAnythingIsSent) {
    LlmRequest request;
    request.model = "m";
    request.max_tokens = 1;
    for (int i = 0; i < 5; ++i) {
        json marked = tool("t" + std::to_string(i));
        marked["cache_control"] = {{"type", "ephemeral"}};
        request.tools.push_back(marked);
    }
    const auto body = build_body(request);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), agent_core::AgentError::LlmError);
    EXPECT_EQ(body.error().text(),
              "internal error: the request carries 5 cache breakpoints; the API allows 4");

    // Caching on adds its own four to a pre-marked tool that is not the last: five.
    LlmRequest cached = conversation(true);
    cached.tools.front()["cache_control"] = {{"type", "ephemeral"}};
    const auto over = build_body(cached);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(),
              "internal error: the request carries 5 cache breakpoints; the API allows 4");
}

TEST(AnthropicBody, CountsEveryMarkOnceWhateverTheShape) {
    const json mark = {{"cache_control", nullptr}};  // any value counts
    const struct {
        const char* name;
        json body;
        std::size_t count;
    } cases[] = {
        {"not an object", json::array({mark}), 0},
        {"string system", {{"system", "text"}}, 0},
        {"system and tools", {{"system", json::array({mark, 1})}, {"tools", json::array({mark, mark})}}, 3},
        {"messages not an array", {{"messages", {{"content", json::array({mark})}}}}, 0},
        {"content not an array", {{"messages", json::array({{{"content", "x"}}})}}, 0},
        {"block and nested tool result",
         {{"messages", json::array({{{"content", json::array({json{{"cache_control", 1},
                                                                   {"content", json::array({mark, mark, 3})}},
                                                              mark})}}})}},
         4},
    };
    for (const auto& c : cases) EXPECT_EQ(count_cache_breakpoints(c.body), c.count) << c.name;
}

TEST(AnthropicBody, MarkLastBlockLeavesMessagesWithoutBlocksAlone) {
    mark_last_block(nullptr);
    for (json message :
         {json{{"role", "user"}}, json{{"content", json::array()}}, json{{"content", "text"}}}) {
        const json before = message;
        mark_last_block(&message);
        EXPECT_EQ(message, before);
    }
    json message = {{"content", json::array({{{"type", "text"}}, {{"type", "text"}, {"cache_control", 5}}})}};
    mark_last_block(&message);
    EXPECT_EQ(message["content"][1]["cache_control"], json({{"type", "ephemeral"}}));
    EXPECT_FALSE(message["content"][0].contains("cache_control"));
}

}  // namespace
