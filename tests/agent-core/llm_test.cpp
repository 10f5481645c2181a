/*
 * Pins down how message content turns into JSON and back. The writers are compared as exact text,
 * so member order and left-out members count. The reader is driven two ways: over an already
 * parsed value, where errors have no position, and over raw text, where they end in a line and
 * column. A round trip then ties writer and reader together.
 */
#include "agent-core/src/llm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_reader.h"

namespace {

using agent_core::ContentBlock;
using agent_core::Message;
namespace json = platform::json;
namespace llm = agent_core::llm;

std::string text_of(const nlohmann::json& value) {
    return json::write(value);
}

TEST(ContentBlockWriting, MembersSortedAndErrorMarkOnlyWhenSet) {
    // The last two numbers of the screenshot have no member in the written image, so 10 and 20
    // must not show up in the expected text.
    agent_core::Screenshot shot{"image/jpeg", "QUJD", 10, 20};
    struct Case {
        ContentBlock block;
        const char* expected;
    } cases[] = {
        {ContentBlock::text("hi \"there\""), R"({"text":"hi \"there\"","type":"text"})"},
        {ContentBlock::image(shot),
         R"({"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"})"},
        {ContentBlock::tool_use("tu_1", "computer", nlohmann::json{{"action", "screenshot"}, {"b", 1}}),
         R"({"id":"tu_1","input":{"action":"screenshot","b":1},"name":"computer","type":"tool_use"})"},
        {ContentBlock::tool_result("tu_1", {ContentBlock::text("ok")}, false),
         R"({"content":[{"text":"ok","type":"text"}],"tool_use_id":"tu_1","type":"tool_result"})"},
        {ContentBlock::tool_result("tu_2", {}, true),
         R"({"content":[],"is_error":true,"tool_use_id":"tu_2","type":"tool_result"})"},
        {ContentBlock{ContentBlock::Unknown{}}, R"({"type":"unknown"})"},
    };
    // Comparing text rather than JSON values is what catches a changed member order, or an
    // "is_error":false that should have been left out.
    for (const auto& c : cases) EXPECT_EQ(text_of(llm::content_block_to_json(c.block)), c.expected);

    Message message = Message::user({ContentBlock::text("go")});
    EXPECT_EQ(text_of(llm::message_to_json(message)),
              R"({"content":[{"text":"go","type":"text"}],"role":"user"})");
    EXPECT_EQ(Message::assistant({}).role, "assistant");
}

// Leniency has limits: extra members are skipped and an unfamiliar type gives Unknown, but the tag
// is case-sensitive, so "Text" is unfamiliar too. A null input is a value and is kept, and a
// missing is_error reads as false. A block may also come as an array, with the tag first and its
// fields after it by position.
TEST(ContentBlockReading, ReadsParsedValues) {
    struct Case {
        const char* json;
        ContentBlock expected;
    } cases[] = {
        {R"({"type":"text","text":"a","extra":[1]})", ContentBlock::text("a")},
        {R"({"type":"thinking","thinking":"hmm","signature":"x"})", ContentBlock{ContentBlock::Unknown{}}},
        {R"({"type":"unknown"})", ContentBlock{ContentBlock::Unknown{}}},
        {R"({"type":"Text","text":"a"})", ContentBlock{ContentBlock::Unknown{}}},
        {R"({"type":"tool_use","id":"1","name":"n","input":null})",
         ContentBlock::tool_use("1", "n", nullptr)},
        {R"({"type":"tool_use","id":"1","name":"n","input":{"x":[1,-2,1.5]}})",
         ContentBlock::tool_use("1", "n", nlohmann::json::parse(R"({"x":[1,-2,1.5]})"))},
        {R"({"type":"tool_result","tool_use_id":"t","content":[]})",
         ContentBlock::tool_result("t", {}, false)},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}],"is_error":true})",
         ContentBlock::tool_result("t", {ContentBlock::text("x")}, true)},
        {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})",
         ContentBlock::image({"image/png", "AA==", 0, 0})},
        {R"(["text","positional"])", ContentBlock::text("positional")},
    };
    for (const auto& c : cases) {
        // A fresh block for each case, so a field the reader fails to set can't pass on the
        // strength of the case before.
        ContentBlock block;
        json::Status s = json::readValue(nlohmann::json::parse(c.json), block, llm::read_content_block);
        // A failed read ends the test here, since comparing the block would then say nothing
        // useful.
        ASSERT_TRUE(s) << c.json << ": " << s.text();
        EXPECT_EQ(block, c.expected) << c.json;
    }
}

// Missing and null are told apart: no type at all is a missing field, while a null type is a wrong
// value. An unfamiliar block type is accepted as Unknown, but an unfamiliar image source type is
// an error. A fault inside a tool result's content comes out with the inner text alone, with no
// path to the nested block.
TEST(ContentBlockReading, RefusesWithTheReadersTexts) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"text":"a"})", "missing field `type`"},
        {R"({"type":null,"text":"a"})", "invalid type: null, expected variant identifier"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
        {R"({"type":"text"})", "missing field `text`"},
        {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input`"},
        {R"({"type":"tool_result","tool_use_id":"t","content":"words"})",
         "invalid type: string \"words\", expected a sequence"},
        {R"({"type":"tool_result","tool_use_id":"t","content":[],"is_error":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text"}]})", "missing field `text`"},
        {R"({"type":"image","source":{"type":"url","url":"http://x"}})",
         "unknown variant `url`, expected `base64`"},
        {R"({"type":"image","source":"x"})",
         "invalid type: string \"x\", expected internally tagged enum ImageSource"},
        {R"({"type":"image","source":{"type":"base64","data":"x"}})", "missing field `media_type`"},
    };
    for (const auto& c : cases) {
        ContentBlock block;
        EXPECT_EQ(json::readValue(nlohmann::json::parse(c.json), block, llm::read_content_block).text(),
                  c.error)
            << c.json;
    }
}

TEST(ContentBlockReading, RoundTripsThroughTheWriter) {
    const std::vector<ContentBlock> blocks = {
        ContentBlock::text("é ✓"),
        ContentBlock::tool_result(
            "t", {ContentBlock::text("x"), ContentBlock::image({"image/jpeg", "QQ==", 1, 1})}, false),
        ContentBlock::tool_result("u", {}, true),
        ContentBlock::tool_use("id", "vault__read", nlohmann::json{{"path", "a.md"}}),
    };
    std::vector<ContentBlock> back;
    ASSERT_TRUE(json::readValue(llm::content_to_json(blocks), back, llm::read_content));
    // The two numbers in the screenshot are not written, so they can't be read back: the
    // comparison holds only while block equality takes no account of them.
    EXPECT_EQ(back, blocks);
    // A block of an unknown type comes back as nothing but its kind.
    ContentBlock unknown;
    ASSERT_TRUE(json::readValue(nlohmann::json::parse(R"({"type":"server_tool_use","id":"x"})"), unknown,
                                llm::read_content_block));
    // The name server_tool_use is lost along with the id, so writing a block that was read doesn't
    // always reproduce what arrived.
    EXPECT_EQ(text_of(llm::content_block_to_json(unknown)), R"({"type":"unknown"})");
}

// A parsed nlohmann::json object keeps one value per key, so a repeated tag can only be noticed
// while reading the raw text. Columns count from 1: in the first input, column 22 is the closing
// quote of the second "type" key; in the second, column 16 is the brace that ends the object
// without a text.
TEST(ContentBlockReading, ReadsTextWithPositionsAndRefusesRepeatedTags) {
    std::vector<ContentBlock> blocks;
    EXPECT_EQ(
        json::readText(R"([{"type":"text","type":"text","text":"a"}])", blocks, llm::read_content).text(),
        "duplicate field `type` at line 1 column 22");
    EXPECT_EQ(json::readText(R"([{"type":"text"}])", blocks, llm::read_content).text(),
              "missing field `text` at line 1 column 16");
}

}  // namespace
