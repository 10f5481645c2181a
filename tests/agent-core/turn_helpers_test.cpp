/*
 * Checks the helpers around a model turn: building the system prompt and tool list, deciding
 * whether another model call may be made, and keeping the conversation within bounds by eliding
 * old screenshots and cutting long tool results. It also covers the short texts that describe
 * actions and say who acted. Images carry readable tags as their data, and small flattening
 * helpers turn messages or result blocks into one string, so an expected value shows at a glance
 * what stayed and what went.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/backend.h"
#include "agent-core/src/turn_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::Action;
using agent_core::AgentConfig;
using agent_core::AgentError;
using agent_core::Bounds;
using agent_core::ContentBlock;
using agent_core::Message;
using agent_core::Usage;
namespace agent = agent_core::agent;

std::string golden(const std::string& name) {
    return test_support::readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-core/golden/" + name);
}

TEST(SystemPrompt, PersonaMachineAndRecallAroundTheFixedText) {
    const std::string fixed = golden("system_prompt.txt");
    AgentConfig config;
    // With no persona, machine facts or recall, the prompt is exactly the golden text, which is
    // written for a 1280x800 screen.
    EXPECT_EQ(agent::system_prompt(config, 1280, 800, "", ""), fixed);
    EXPECT_TRUE(fixed.starts_with("You operate"));
    // Also catches a newline added at the end of the golden file, which would shift the joins
    // tested below.
    EXPECT_TRUE(fixed.ends_with("do not try the same thing another way."));

    // A persona that is set but empty still brings its blank-line separator; one that is not set
    // brings nothing. Machine facts and recall differ: when empty, they leave no trace.
    config.persona = "";
    EXPECT_EQ(agent::system_prompt(config, 1280, 800, "", ""), "\n\n" + fixed);
    config.persona = "Be brief.";
    // Fixes the order: persona, fixed text, machine facts under their heading, then recall, which
    // gets no heading from this function.
    EXPECT_EQ(agent::system_prompt(config, 1280, 800, "- screen: 1280x800", "Remembered:\n- a"),
              "Be brief.\n\n" + fixed + "\n\nThis machine:\n- screen: 1280x800\n\nRemembered:\n- a");
    config.persona.reset();
    EXPECT_EQ(agent::system_prompt(config, 1280, 800, "", "R"), fixed + "\n\nR");

    const std::string other = agent::system_prompt(config, 1024, 768, "", "");
    EXPECT_NE(other.find("Screenshots are 1024x768 px;"), std::string::npos);
}

TEST(ComputerTool, FiveMembersAndZoomOnlyWhenAsked) {
    // Without zoom the `enable_zoom` key is left out altogether rather than written as false. Keys
    // come out in alphabetical order because nlohmann::json sorts object keys by default.
    EXPECT_EQ(
        agent_core::backend::computer_tool_schema(1280, 800, false).dump(),
        R"({"display_height_px":800,"display_number":1,"display_width_px":1280,"name":"computer","type":"computer_20251124"})");
    // 4000000000 does not fit a signed 32-bit integer, so the width has to stay unsigned on its
    // way into the JSON.
    EXPECT_EQ(
        agent_core::backend::computer_tool_schema(4000000000u, 1, true).dump(),
        R"({"display_height_px":1,"display_number":1,"display_width_px":4000000000,"enable_zoom":true,"name":"computer","type":"computer_20251124"})");
}

TEST(ToolDefinitions, ComputerByTheScreenFlagAloneAndOnlyNamedSchemasInBounds) {
    // Three entries lack a usable name: one has no name, one has a number for a name, one is not
    // an object. They are dropped even when no list of allowed tools is given.
    const std::vector<nlohmann::json> schemas = {
        {{"name", "notes__read"}, {"description", "r"}},
        {{"description", "no name"}},
        {{"name", 7}},
        nlohmann::json("not an object"),
        {{"name", "weather"}},
    };
    auto names = [](const std::vector<nlohmann::json>& tools) {
        std::vector<std::string> out;
        for (const auto& t : tools) out.push_back(t["name"].get<std::string>());
        return out;
    };

    // The list names `computer`, yet the flag set to true keeps it out. The next case is the
    // reverse: the list omits it, the flag is false, and it is offered.
    Bounds screenless{std::vector<std::string>{"computer", "weather"}, true, std::nullopt};
    EXPECT_EQ(names(agent::tool_definitions(screenless, 10, 20, schemas)),
              std::vector<std::string>{"weather"});

    Bounds no_computer_listed{std::vector<std::string>{"notes__read"}, false, std::nullopt};
    const auto tools = agent::tool_definitions(no_computer_listed, 10, 20, schemas);
    EXPECT_EQ(names(tools), (std::vector<std::string>{"computer", "notes__read"}));
    // The computer tool comes first, with zoom enabled and the size that was passed in.
    EXPECT_EQ(tools[0], agent_core::backend::computer_tool_schema(10, 20, true));
    EXPECT_EQ(tools[1], schemas[0]);

    // Default bounds carry no name list, so the two named schemas pass along with the computer
    // tool.
    EXPECT_EQ(names(agent::tool_definitions(Bounds{}, 10, 20, schemas)),
              (std::vector<std::string>{"computer", "notes__read", "weather"}));
}

class CountingPolicy : public agent_core::Policy {
public:
    // What the policy answers before a model call: no value lets the call proceed, a text stops it
    // with that text.
    std::optional<std::string> sentence;
    // Shows whether door consulted the policy at all, which its result alone cannot tell.
    int asked = 0;
    agent_core::Verdict evaluate(const agent_core::Proposal&) override {
        return agent_core::Verdict::allow();
    }
    std::optional<std::string> before_model_call(const Usage&, std::string_view) override {
        ++asked;
        return sentence;
    }
    std::optional<std::string> remember(const agent_core::ApprovalRequest&, std::string_view) override {
        return std::nullopt;
    }
};

TEST(Door, OwnLimitFirstThenThePolicy) {
    // The sum has to stop at the maximum. For {kMax, 0, 5, 5} a wrapping addition would give 9,
    // far below the limit, and the door would open.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        // No value means no limit of its own. The limit is reached at equality: 40 + 30 + 30 = 100
        // halts at 100, while 40 + 30 + 29 = 99 passes. A limit of 0 therefore halts before
        // anything has been read.
        std::optional<std::uint64_t> limit;
        Usage usage;
        std::optional<std::string> policy_says;
        std::optional<std::string> halted;  // none: the door opens
        bool policy_asked;
    } cases[] = {
        {0, {}, std::nullopt, "Stopped: this task has read 0 input tokens, and its limit is 0.", false},
        {100,
         {40, 0, 30, 30},
         std::nullopt,
         "Stopped: this task has read 100 input tokens, and its limit is 100.",
         false},
        {100, {40, 1000, 30, 29}, std::nullopt, std::nullopt, true},  // output tokens never count
        {kMax,
         {kMax, 0, 5, 5},
         std::nullopt,
         "Stopped: this task has read 18446744073709551615 input tokens, and its limit is "
         "18446744073709551615.",
         false},
        {100, {1, 0, 0, 0}, "The computer is paused.", "The computer is paused.", true},
        {std::nullopt, {kMax, kMax, kMax, kMax}, std::nullopt, std::nullopt, true},
        {std::nullopt, {}, "Daily limit.", "Daily limit.", true},
    };
    for (const Case& c : cases) {
        AgentConfig config;
        config.max_input_tokens = c.limit;
        CountingPolicy policy;
        policy.sentence = c.policy_says;
        const agent_core::Result<void> result = agent::door(config, policy, c.usage);
        if (c.halted) {
            ASSERT_FALSE(result.ok()) << *c.halted;
            EXPECT_EQ(result.error(), AgentError(AgentError::Halted, *c.halted));
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        // Once the task's own limit halts it, the policy must not be asked; otherwise it is asked
        // exactly once.
        EXPECT_EQ(policy.asked, c.policy_asked ? 1 : 0) << (c.halted ? *c.halted : "open");
    }
}

ContentBlock image(const std::string& tag) {
    return ContentBlock::image(agent_core::Screenshot{"image/jpeg", tag, 1, 1});
}

// The image tags and elisions of the user messages after the first, in order, as one text.
std::string screenshots(const std::vector<Message>& messages) {
    std::string out;
    // Goes through the messages of all roles, the first included, so the expected strings also
    // show the images that pruning has to leave alone.
    for (std::size_t m = 0; m < messages.size(); ++m) {
        for (const ContentBlock& block : messages[m].content) {
            auto one = [&](const ContentBlock& b) {
                if (const auto* i = b.get_if<ContentBlock::Image>()) out += i->source.data + " ";
                if (const auto* t = b.get_if<ContentBlock::Text>(); t && t->text == agent::kElidedScreenshot)
                    out += "x ";
            };
            one(block);
            // Looks one level into a tool result and no further, so an image in a result nested
            // inside another is not listed.
            if (const auto* r = block.get_if<ContentBlock::ToolResult>()) {
                for (const ContentBlock& inner : r->content) one(inner);
            }
        }
    }
    return out;
}

// Builds 1 + 2 * tool_turns messages. Only the numbered images, one per tool result, can be
// pruned; `first` and `assistant` sit where pruning must not reach.
std::vector<Message> conversation(int tool_turns) {
    std::vector<Message> messages;
    messages.push_back(Message::user({ContentBlock::text("task"), image("first")}));
    for (int i = 1; i <= tool_turns; ++i) {
        messages.push_back(Message::assistant({image("assistant")}));
        std::vector<ContentBlock> result = {ContentBlock::text("screenshot"), image(std::to_string(i))};
        messages.push_back(
            Message::user({ContentBlock::tool_result("t" + std::to_string(i), result, false)}));
    }
    return messages;
}

// Pruning waits until more than keep + 3 images have gathered, then cuts down to keep. With keep
// 3, six stay untouched and seven become three: 5, 6 and 7. It then takes four more images before
// old messages are rewritten again.
TEST(PruneImages, SixStaySeventhCutsBackToTheNewestKept) {
    std::vector<Message> messages = conversation(6);
    const std::vector<Message> before = messages;
    agent::prune_images(messages, 3);
    EXPECT_EQ(messages, before);

    messages = conversation(7);
    agent::prune_images(messages, 3);
    EXPECT_EQ(screenshots(messages),
              "first assistant x assistant x assistant x assistant x assistant 5 assistant 6 "
              "assistant 7 ");
    // The turn after that adds one: four in all, still within keep + 3.
    messages.push_back(Message::user({image("8")}));
    const std::vector<Message> settled = messages;
    agent::prune_images(messages, 3);
    EXPECT_EQ(messages, settled);

    // The margin of three holds for keep 0 too: three images stay, while a fourth makes all four
    // go.
    messages = conversation(3);
    agent::prune_images(messages, 0);
    EXPECT_EQ(screenshots(messages), "first assistant 1 assistant 2 assistant 3 ");
    messages = conversation(4);
    agent::prune_images(messages, 0);
    EXPECT_EQ(screenshots(messages), "first assistant x assistant x assistant x assistant x ");
}

// Five images count here: a, b, c, d and f. That exceeds keep + 3 = 4, so four are elided and f,
// the newest, remains. The image in the message with role `other` is neither counted nor replaced.
TEST(PruneImages, ToolResultKeepsItsIdErrorFlagAndTextAndDeeperImagesNeverCount) {
    const ContentBlock nested = ContentBlock::tool_result(
        "outer", {ContentBlock::tool_result("inner", {image("deep")}, false)}, false);
    std::vector<Message> messages = {Message::user({ContentBlock::text("task")}),
                                     Message::user({ContentBlock::tool_result(
                                         "t1", {image("a"), ContentBlock::text("kept"), image("b")}, true)}),
                                     Message::user({nested, image("c"), image("d")}),
                                     Message{"other", {image("e")}}, Message::user({image("f")})};
    agent::prune_images(messages, 1);
    // The placeholder takes the image's place in the list, so the text between a and b keeps its
    // position. Spelling it out here also pins the wording behind kElidedScreenshot.
    EXPECT_EQ(messages[1].content[0], ContentBlock::tool_result("t1",
                                                                {ContentBlock::text("[screenshot elided]"),
                                                                 ContentBlock::text("kept"),
                                                                 ContentBlock::text("[screenshot elided]")},
                                                                true));
    EXPECT_EQ(messages[2].content[0], nested);
    EXPECT_EQ(screenshots(messages), "x x x x e f ");  // "deep" stays inside `nested`
}

TEST(Truncate, CountsCharactersNotBytes) {
    std::string wide;
    // Alternates two characters that each take more than one byte in UTF-8, so a limit of 240
    // applied to bytes would cut this text short.
    for (int i = 0; i < 240; ++i) wide += i % 2 ? "é" : "✓";
    EXPECT_EQ(agent::truncate(wide, 240), wide);
    // The emoji is character 241 and has to go as a whole, with no stray bytes left behind.
    EXPECT_EQ(agent::truncate(wide + "😀", 240), wide);
    EXPECT_EQ(agent::truncate("", 0), "");
    EXPECT_EQ(agent::truncate("abc", 0), "");
    EXPECT_EQ(agent::truncate("abc", 8000), "abc");
}

TEST(Describe, EventTextsByKind) {
    // Goes through the JSON parser rather than building an Action directly, so the inputs below
    // are in the form the parser reads.
    auto action = [](const nlohmann::json& input) {
        Action out;
        EXPECT_TRUE(agent_core::types::action_from_json(input, out).ok()) << input.dump();
        return out;
    };
    // Typed text is cut to 40 characters, with no mark to show that something is missing.
    const std::string fifty(50, 'k');
    // Common actions get a phrase; the others are printed as a type name with its fields, where an
    // absent text reads `None` and a duration of 1 reads `1.0`. The scroll direction is repeated
    // as given, even when it is no real direction.
    struct Case {
        nlohmann::json input;
        std::string text;
    } cases[] = {
        {{{"action", "screenshot"}}, "took a screenshot"},
        {{{"action", "left_click"}, {"coordinate", {420, 300}}}, "clicked [420, 300]"},
        {{{"action", "scroll"},
          {"coordinate", {1, 2}},
          {"scroll_direction", "Sideways!"},
          {"scroll_amount", 3}},
         "scrolled Sideways!"},
        {{{"action", "key"}, {"text", "cmd+c"}}, "pressed cmd+c"},
        {{{"action", "type"}, {"text", "hello"}}, "typed \"hello\""},
        {{{"action", "type"}, {"text", fifty}}, "typed \"" + std::string(40, 'k') + "\""},
        {{{"action", "right_click"}, {"coordinate", {10, 20}}},
         "RightClick { coordinate: [10, 20], text: None }"},
        {{{"action", "hold_key"}, {"text", "shift"}, {"duration", 1}},
         "HoldKey { text: \"shift\", duration: 1.0 }"},
        {{{"action", "left_click_drag"}, {"start_coordinate", {1, 2}}, {"coordinate", {300, 400}}},
         "LeftClickDrag { start_coordinate: [1, 2], coordinate: [300, 400] }"},
        {{{"action", "cursor_position"}}, "CursorPosition"},
        {{{"action", "wait"}, {"duration", 0.5}}, "Wait { duration: 0.5 }"},
    };
    for (const Case& c : cases) EXPECT_EQ(agent::describe(action(c.input)), c.text) << c.input.dump();
}

// The text of a tool result's blocks, images as "[image]".
std::string result_text(const std::vector<ContentBlock>& content) {
    std::string out;
    for (const ContentBlock& block : content) {
        // The `|` after each block makes block boundaries visible, so a removed block differs from
        // one left empty.
        if (const auto* text = block.get_if<ContentBlock::Text>()) out += text->text + "|";
        if (block.is<ContentBlock::Image>()) out += "[image]|";
    }
    return out;
}

TEST(BoundToolResult, LongResultsAreCutAtACharacterWithTheirNoteShortOnesStayWhole) {
    // "é" as e and a combining accent: two code points, one character, three bytes.
    const std::string accent = "e\xcc\x81";
    struct Case {
        std::string name;
        std::vector<ContentBlock> content;
        // Limits the text bytes kept over all blocks together; images do not count, and the note
        // is added on top. With 5, `abc` leaves room for `de`, so 3 bytes of `defgh` and 2 of `ij`
        // are left out: 5 of 10.
        std::size_t max;
        std::string text;
    } cases[] = {
        {"within the bound", {ContentBlock::text("0123456789")}, 10, "0123456789|"},
        {"empty", {}, 0, ""},
        {"one byte over", {ContentBlock::text("0123456789!")}, 10,
         "0123456789" + agent::tool_result_cut_note(1, 11) + "|"},
        {"never inside a character", {ContentBlock::text(accent + accent + accent)}, 8,
         accent + accent + agent::tool_result_cut_note(3, 9) + "|"},
        {"never inside a code point", {ContentBlock::text("\xe6\x97\xa5\xe6\x9c\xac")}, 4,
         "\xe6\x97\xa5" + agent::tool_result_cut_note(3, 6) + "|"},
        {"later text blocks go, images stay",
         {ContentBlock::text("abc"), image("1"), ContentBlock::text("defgh"), ContentBlock::text("ij")}, 5,
         "abc|[image]|de" + agent::tool_result_cut_note(5, 10) + "|"},
        {"a first block at the bound keeps the note",
         {ContentBlock::text("abcde"), ContentBlock::text("fg")}, 5,
         "abcde" + agent::tool_result_cut_note(2, 7) + "|"},
    };
    for (Case& c : cases) {
        // Edits the blocks in place. A cut falls back to the end of the last whole character:
        // three 3-byte accents under a bound of 8 keep two, so 6 bytes stay and the note reports 3
        // of 9.
        agent::bound_tool_result(c.content, c.max);
        EXPECT_EQ(result_text(c.content), c.text) << c.name;
    }
    EXPECT_EQ(agent::tool_result_cut_note(16777216 - 32768, 16777216),
              "\n\n[This result was cut: 16744448 of its 16777216 bytes were left out.]");
}

TEST(BoundToolResult, A16MiBAnswerKeepsTheBoundAndNoMemoryOfTheRest) {
    std::vector<ContentBlock> content{ContentBlock::text(std::string(16 << 20, 'x'))};
    agent::bound_tool_result(content);
    ASSERT_EQ(content.size(), 1u);
    const std::string& text = content[0].get_if<ContentBlock::Text>()->text;
    // These characters take one byte apiece, so the cut lands exactly on the bound and nothing
    // extra is dropped.
    EXPECT_EQ(text, std::string(agent::kToolResultBytes, 'x') +
                        agent::tool_result_cut_note((16 << 20) - agent::kToolResultBytes, 16 << 20));
    // Every later request copies the conversation: a cut that kept the old buffer kept it all.
    EXPECT_LT(text.capacity(), agent::kToolResultBytes + 256);
}

// Blank includes Unicode spaces such as U+3000, not just ASCII ones. A note with visible text is
// used untrimmed, which is why ` Ana ` gives two spaces after `by`.
TEST(ByWhom, BlankNotesNameNobody) {
    struct Case {
        std::string note, text;
    } cases[] = {
        {"", ""}, {"   ", ""}, {"\t\u3000\n", ""}, {"iPhone", " by iPhone"}, {" Ana ", " by  Ana "},
    };
    for (const Case& c : cases) EXPECT_EQ(agent::by_whom(c.note), c.text) << c.note;
}

}  // namespace
