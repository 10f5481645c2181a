// The chat-completions documents: the request body for each mapping rule (compared as exact
// compact text, members in byte order) and the reading of replies.

#include <gtest/gtest.h>

#include "agent-llm-openai/src/chat.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Message;
using agent_llm_openai::read_reply;
using agent_llm_openai::request_body;
using json = nlohmann::json;

// The data is already base64 text and lands unchanged after "base64," in the expected data URLs.
// The two trailing 1s show up in none of the expected bodies.
ContentBlock image(const std::string& data, const std::string& type = "image/jpeg") {
    return ContentBlock::image({type, data, 1, 1});
}

// The written body, checked against nlohmann's own compact dump of the document.
std::string body(const LlmRequest& request) {
    // Two writers must agree: request_text makes the text, request_body the document. The replace
    // handler matters for the case with a stray \xff byte, because nlohmann's default strict dump
    // throws on invalid UTF-8 where replace writes U+FFFD.
    const std::string text = agent_llm_openai::request_text("served-model", request);
    // An EXPECT, since ASSERT macros return without a value and cannot be used in a function
    // returning a string. The caller's own comparison therefore still runs after a mismatch here.
    EXPECT_EQ(text,
              request_body("served-model", request).dump(-1, ' ', false, json::error_handler_t::replace));
    return text;
}

// Spliced into the expected tool list wherever a definition brings no input_schema of its own. Its
// members must stay in byte order and free of spaces, because the comparison is on exact text.
const std::string kComputerSchema =
    R"({"properties":{"action":{"type":"string"},"coordinate":{"items":{"type":"integer"},"type":"array"},)"
    R"("duration":{"type":"number"},"scroll_amount":{"type":"integer"},"scroll_direction":{"type":"string"},)"
    R"("start_coordinate":{"items":{"type":"integer"},"type":"array"},"text":{"type":"string"}},)"
    R"("required":["action"],"type":"object"})";

// Pins what is sent without being asked for: an empty system text still gives a system message,
// and no tools gives [] instead of a missing member. The model name comes from the argument, so
// the one in the request must not appear, and neither beta nor cache leaves a trace.
TEST(ChatRequest, TheEmptyRequestStillSendsTheSystemMessageAndNoTools) {
    LlmRequest request;
    request.model = "request-model-not-sent";
    request.max_tokens = 4096;
    request.beta = "computer-use-2025-11-24";
    request.cache = true;
    EXPECT_EQ(
        body(request),
        R"({"max_tokens":4096,"messages":[{"content":"","role":"system"}],"model":"served-model","tools":[]})");
}

// Every case holds a single message, so its expected text shows which rule took it. Tool results
// win over plain content, tool uses count only under the exact role "assistant", and whatever
// remains becomes text and image parts.
TEST(ChatRequest, EachMessageFollowsTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        Message message;
        std::string messages;  // what follows the system message
    };
    // Blocks can vanish on the way: the Unknown block, the text beside tool uses (content is null
    // there) and the text beside tool results. Arguments travel as a string holding JSON with
    // sorted members, so action comes before coordinate although it was given second. Tool
    // messages carry text only; the images of both results follow in one user message, in result
    // order, and the true error flag of the first result is not written.
    const std::vector<Case> cases = {
        {"user text and image",
         Message::user({ContentBlock::text("hi \"quoted\"\n\x01 caf\u00e9 \xff"), image("QUJD"),
                        ContentBlock{ContentBlock::Unknown{}}}),
         R"({"content":[{"text":"hi \"quoted\"\n\u0001 café �","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"role":"user"})"},
        {"assistant text and two tool uses",
         Message::assistant(
             {ContentBlock::text("clicking"),
              ContentBlock::tool_use("a", "computer", json{{"coordinate", {1, 2}}, {"action", "left_click"}}),
              ContentBlock::tool_use("b", "vault__read", json{{"path", "x.md"}})}),
         R"({"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{\"action\":\"left_click\",\"coordinate\":[1,2]}","name":"computer"},"id":"a","type":"function"},)"
         R"({"function":{"arguments":"{\"path\":\"x.md\"}","name":"vault__read"},"id":"b","type":"function"}]})"},
        {"tool results with images moved into one user message after them",
         Message::user({ContentBlock::tool_result("a", {ContentBlock::text("done"), image("QUJD")}, true),
                        ContentBlock::text("not sent"),
                        ContentBlock::tool_result(
                            "b", {image("REVG", "image/png"), ContentBlock::text("two")}, false)}),
         R"({"content":[{"text":"done","type":"text"}],"role":"tool","tool_call_id":"a"},)"
         R"({"content":[{"text":"two","type":"text"}],"role":"tool","tool_call_id":"b"},)"
         R"({"content":[{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},)"
         R"({"image_url":{"url":"data:image/png;base64,REVG"},"type":"image_url"}],"role":"user"})"},
        {"tool results without images",
         Message::user({ContentBlock::tool_result("a", {ContentBlock::text("ok")}, false)}),
         R"({"content":[{"text":"ok","type":"text"}],"role":"tool","tool_call_id":"a"})"},
        {"tool uses under the user role",
         Message::user({ContentBlock::tool_use("a", "computer", json::object())}),
         R"({"content":[],"role":"user"})"},
        {"a role that is not exactly assistant",
         Message{"Assistant", {ContentBlock::tool_use("a", "computer", json::object())}},
         R"({"content":[],"role":"Assistant"})"},
    };
    // A fresh request for each case keeps messages from piling up. max_tokens is left alone, hence
    // the 0 in the expected text, and the case name tells which rule failed.
    for (const auto& c : cases) {
        LlmRequest request;
        request.system = "sys";
        request.messages = {c.message};
        EXPECT_EQ(body(request), R"({"max_tokens":0,"messages":[{"content":"sys","role":"system"},)" +
                                     c.messages + R"(],"model":"served-model","tools":[]})")
            << c.name;
    }
}

// Each member falls back by itself: a name that is missing or not a string becomes "tool", and a
// description likewise becomes "".
TEST(ChatRequest, ToolDefinitionsBecomeFunctionsWithTheComputerSchemaAsTheFallback) {
    LlmRequest request;
    // The schema fallback depends on the member being absent, not on its value: the second tool
    // has an input_schema of null, and null is what gets sent. The last entry is no object at all
    // and still yields a function made of nothing but fallbacks, so the list keeps its length.
    // Members such as display_width_px are dropped.
    request.tools = {
        json{{"name", "computer"}, {"type", "computer_20251124"}, {"display_width_px", 1280}},
        json{{"description", "d"}, {"input_schema", nullptr}},
        json{{"name", 5}, {"description", 7}, {"input_schema", {{"type", "object"}}}},
        json::array({"not", "an", "object"}),
    };
    EXPECT_EQ(
        body(request),
        R"({"max_tokens":0,"messages":[{"content":"","role":"system"}],"model":"served-model","tools":[)"
        R"({"function":{"description":"","name":"computer","parameters":)" +
            kComputerSchema +
            R"(},"type":"function"},)"
            R"({"function":{"description":"d","name":"tool","parameters":null},"type":"function"},)"
            R"({"function":{"description":"","name":"tool","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"tool","parameters":)" +
            kComputerSchema + R"(},"type":"function"}]})");
}

// The stop reason follows from the content: "tool_use" as soon as there is one call, "end_turn"
// otherwise. Later choices are ignored, and odd members inside the first one lead to fallbacks
// instead of a refusal.
TEST(ChatReply, TheFirstChoiceGivesTextThenToolCallsWithFallbacks) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<ContentBlock> content;
        std::string stop;
        agent_core::Usage usage;
    };
    // An empty id counts as given and stays empty, while a missing or numeric one is invented, so
    // the third call gets call_1. Arguments must be a string: "{oops" and a bare object both read
    // as {}, yet "[1]" parses and is kept as an array. Empty text gives no block.
    const std::vector<Case> cases = {
        {"text and tool calls",
         R"({"choices":[{"message":{"content":"on it","tool_calls":[{"id":"c1","function":{"name":"computer","arguments":"{\"action\":\"screenshot\"}"}}]}},{"message":{"content":"second"}}],)"
         R"("usage":{"prompt_tokens":12,"completion_tokens":3}})",
         {ContentBlock::text("on it"),
          ContentBlock::tool_use("c1", "computer", json{{"action", "screenshot"}})},
         "tool_use",
         {12, 3, 0, 0}},
        {"calls without ids get distinct ones in reply order",
         R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a"}},{"id":"","function":{"name":"b"}},{"id":7,"function":{"name":"c"}}]}}]})",
         {ContentBlock::tool_use("call_0", "a", json::object()),
          ContentBlock::tool_use("", "b", json::object()),
          ContentBlock::tool_use("call_1", "c", json::object())},
         "tool_use",
         {}},
        {"arguments that do not read, or are an object",
         R"({"choices":[{"message":{"tool_calls":[{"id":"x","function":{"name":"n","arguments":"{oops"}},{"id":"y","function":{"arguments":{"a":1}}},{"id":"z","function":{"arguments":"[1]"}}]}}]})",
         {ContentBlock::tool_use("x", "n", json::object()), ContentBlock::tool_use("y", "", json::object()),
          ContentBlock::tool_use("z", "", json::array({1}))},
         "tool_use",
         {}},
        {"empty text and no calls",
         R"({"choices":[{"message":{"content":"","tool_calls":[]}}],"usage":{"prompt_tokens":1.5,"completion_tokens":-3}})",
         {},
         "end_turn",
         {1, 0, 0, 0}},
        {"no message, content parts, odd usage",
         R"({"choices":[{}],"usage":{"prompt_tokens":"9","completion_tokens":18446744073709551615}})",
         {},
         "end_turn",
         {0, 18446744073709551615u, 0, 0}},
        {"content that is not a string",
         R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
         {},
         "end_turn",
         {}},
    };
    for (const auto& c : cases) {
        const auto response = read_reply(json::parse(c.reply));
        // Fatal on purpose: the lines below dereference the response, which holds nothing when the
        // reply was refused.
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->content, c.content) << c.name;
        EXPECT_EQ(response->stop_reason, c.stop) << c.name;
        EXPECT_EQ(response->usage, c.usage) << c.name;
    }
}

// Fractions are cut toward zero, negatives become 0 and anything too large stops at the maximum.
// The order matters in the reader, since casting a double outside the target's range is undefined
// behaviour in C++. Values that are not numbers count as 0, even the string "12".
TEST(ChatReply, TokenCountsSaturateWhateverNumberTheServerWrites) {
    struct Case {
        // Raw JSON text, pasted into the reply so that the parser meets the number exactly as a
        // server would write it.
        const char* count;
        std::uint64_t read;
    };
    // 2^64 - 1, the largest std::uint64_t. The case just above it, 18446744073709551616, no longer
    // fits an integer, so nlohmann hands it over as a double.
    constexpr std::uint64_t kMost = 18446744073709551615u;
    const std::vector<Case> cases = {
        {"12", 12},
        {"12.9", 12},
        {"1e3", 1000},
        {"0.5", 0},
        {"-0.5", 0},
        {"-7", 0},
        {"-0", 0},
        {"18446744073709551615", kMost},
        {"18446744073709551616", kMost},
        {"123456789012345678901234567890", kMost},
        {"1.8446744073709552e19", kMost},
        {"1.7e308", kMost},
        {"\"12\"", 0},
        {"null", 0},
        {"[12]", 0},
    };
    for (const auto& c : cases) {
        // The explicit std::string is needed because a literal and a const char* cannot be added.
        // The same count goes into both members, so one case covers prompt and completion tokens.
        const std::string reply = std::string(R"({"choices":[{}],"usage":{"prompt_tokens":)") + c.count +
                                  R"(,"completion_tokens":)" + c.count + "}}";
        const auto response = read_reply(json::parse(reply));
        ASSERT_TRUE(response) << c.count;
        // The extra parentheses keep the commas of the braced value from splitting the macro's
        // arguments.
        EXPECT_EQ(response->usage, (agent_core::Usage{c.read, c.read, 0, 0})) << c.count;
    }
}

// Tool results refer to their call by id, so two calls sharing one would be ambiguous. Ids given
// anywhere in the reply are off limits, including those that come after the call in need of one.
TEST(ChatReply, InventedCallIdsNeverTakeAnIdTheReplyUses) {
    struct Case {
        const char* name;
        std::string calls;  // the "tool_calls" array
        std::vector<std::string> ids;
    };
    // In the third case call_1 and call_0 are both taken, so the empty call gets call_2. The
    // string "not a call" still yields a tool use and gets call_3. Taken ids are matched exactly:
    // "call_0 " with a trailing space does not block call_0.
    const std::vector<Case> cases = {
        {"none named", R"([{},{},{}])", {"call_0", "call_1", "call_2"}},
        {"a named call_0 after one without",
         R"([{},{"id":"call_0"}])",
         {"call_1", "call_0"}},
        {"named call_0 and call_1 around two without",
         R"([{"id":"call_1"},{},"not a call",{"id":"call_0"}])",
         {"call_1", "call_2", "call_3", "call_0"}},
        {"a named id that only looks alike",
         R"([{"id":"call_00"},{"id":"call_0 "},{}])",
         {"call_00", "call_0 ", "call_0"}},
        {"an id that is not a string is none", R"([{"id":0},{"id":"call_0"}])", {"call_1", "call_0"}},
    };
    for (const auto& c : cases) {
        const auto response =
            read_reply(json::parse(R"({"choices":[{"message":{"tool_calls":)" + c.calls + "}}]}"));
        ASSERT_TRUE(response) << c.name;
        std::vector<std::string> ids;
        // Blocks keep the order of the calls, so the ids can be compared as a plain list.
        for (const auto& block : response->content)
            if (const auto* use = block.get_if<ContentBlock::ToolUse>()) ids.push_back(use->id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// Only a non-empty array under "choices" counts; an object with a "0" member does not, and a top
// level that is an array or a string is refused without throwing. By contrast, a first choice of
// {} is an answer with no content.
TEST(ChatReply, NoChoicesIsNoAnswer) {
    for (const char* reply : {R"({})", R"({"choices":[]})", R"({"choices":{"0":{}}})", R"([])", R"("text")"})
        EXPECT_FALSE(read_reply(json::parse(reply))) << reply;
}

}  // namespace
