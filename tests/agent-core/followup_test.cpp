/*
 * Covers the follow-up list kept as a Markdown checklist: parse turns text into items, open picks
 * the unticked ones, render writes the list back, and read_followup takes a single item from JSON.
 * The parsing cases fix which lines count as items and where an id begins. The later tests join
 * the steps, so that a rendered list of ordinary items must parse to the same items in the same
 * order.
 */
#include "agent-core/src/followup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent_core::followup::Followup;
namespace followup = agent_core::followup;

// An item line is optional indentation, a hyphen or asterisk, one space, a box holding a space, x
// or X, one space, then text that is not blank. A final caret word becomes the id only if
// whitespace precedes the caret and nothing but ASCII letters and digits follow it; otherwise it
// stays in the text.
TEST(FollowupList, ReadsItemLinesAndIgnoresEverythingElse) {
    struct Case {
        std::string line;
        std::vector<Followup> items;
    };
    const std::vector<Case> cases = {
        {"- [ ] Call the bank", {{"", "Call the bank", false}}},
        {"* [x] Send the invoice", {{"", "Send the invoice", true}}},
        {"- [X] Capital tick", {{"", "Capital tick", true}}},
        {"- [ ]   Ask about the lease   ^a1B2c3", {{"a1B2c3", "Ask about the lease", false}}},
        {"- [ ] Ask about x^y", {{"", "Ask about x^y", false}}},
        {"- [ ] Trailing caret ^", {{"", "Trailing caret ^", false}}},
        {"- [ ] Letters then space ^abc d", {{"", "Letters then space ^abc d", false}}},
        {"- [ ] Letters then dot ^abc.", {{"", "Letters then dot ^abc.", false}}},
        {"- [ ] Non-ASCII letter ^abcé", {{"", "Non-ASCII letter ^abcé", false}}},
        {"- [ ] Earlier id ^abc and later ^x!", {{"", "Earlier id ^abc and later ^x!", false}}},
        {"- [ ] Two carets ^abc ^def", {{"def", "Two carets ^abc", false}}},
        {"    - [ ] Indented by spaces", {{"", "Indented by spaces", false}}},
        {"\t\t* [ ] Indented by tabs", {{"", "Indented by tabs", false}}},
        {"\u00a0- [ ] After a no-break space", {{"", "After a no-break space", false}}},
        {"- [ ] Carriage return ^id7\r\n", {{"id7", "Carriage return", false}}},
        {"- [ ] \u3000Wide spaces trimmed\u3000", {{"", "Wide spaces trimmed", false}}},
        {"- [ ]  ^abc", {}},
        {"- [ ] ^abc", {{"", "^abc", false}}},  // the box's space is no space before the caret
        {"- [ ]    ", {}},
        {"- [ ]", {}},
        {"- [-] Hyphen box", {}},
        {"- [] Empty box", {}},
        {"- [ x] Spaced x", {}},
        {"- [y] Other letter", {}},
        {"-  [ ] Two spaces", {}},
        {"-\t[ ] Tab after hyphen", {}},
        {"- [ ]\tTab after bracket", {}},
        {"+ [ ] Plus sign", {}},
        {"1. [ ] Numbered", {}},
        {"- [ ]No space", {}},
        {"- Plain list item", {}},
        {"# Follow-ups", {}},
        {"_Nothing outstanding._", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(followup::parse(c.line), c.items) << c.line;
}

// Line endings are mixed on purpose, and the last line has none. Of the nine lines four are items;
// the prose line holds a box but does not start with it.
TEST(FollowupList, KeepsFileOrderAcrossHeadingsProseAndDuplicates) {
    const std::string text =
        "# Follow-ups\r\n"
        "\r\n"
        "Some prose - [ ] not at the start\r\n"
        "- [ ] First ^a1\r\n"
        "## Later\n"
        "  * [x] Second ^a1\n"
        "between\n"
        "- [ ] First ^a1\n"
        "- [ ] Last line without a line feed";
    const std::vector<Followup> items = followup::parse(text);
    // The id a1 comes three times, twice with the same text, and no item is merged or dropped: an
    // id is not a unique key here.
    const std::vector<Followup> expected = {
        {"a1", "First", false},
        {"a1", "Second", true},
        {"a1", "First", false},
        {"", "Last line without a line feed", false},
    };
    EXPECT_EQ(items, expected);

    const std::vector<const Followup*> open = followup::open(items);
    ASSERT_EQ(open.size(), 3u);
    // The addresses are compared, not the contents: open returns pointers into the vector it was
    // given, so that vector must outlive them and must not reallocate meanwhile. Item 1 is ticked
    // and left out.
    EXPECT_EQ(open[0], &items[0]);
    EXPECT_EQ(open[1], &items[2]);
    EXPECT_EQ(open[2], &items[3]);
    // The argument is a temporary, which is fine only because the result is asked for empty()
    // before the statement ends.
    EXPECT_TRUE(followup::open({{"", "done", true}, {"b", "also done", true}}).empty());
}

TEST(FollowupList, RendersTheFileFormAndReadsItBack) {
    // The placeholder for an empty list is itself no item line, so the empty list reads back as
    // empty.
    EXPECT_EQ(followup::render({}), "# Follow-ups\n\n_Nothing outstanding._\n");
    EXPECT_TRUE(followup::parse(followup::render({})).empty());

    // Ticked and open items are mixed, with and without id, so the round trip shows that render
    // neither sorts nor groups them and writes no caret where the id is empty.
    const std::vector<Followup> items = {
        {"k3", "Renew the domain", false},
        {"", "Ticked without id", true},
        {"Z9z", "Chase the quote — café", true},
        {"", "Open, no id", false},
    };
    const std::string text = followup::render(items);
    EXPECT_EQ(text,
              "# Follow-ups\n\n"
              "- [ ] Renew the domain ^k3\n"
              "- [x] Ticked without id\n"
              "- [x] Chase the quote — café ^Z9z\n"
              "- [ ] Open, no id\n");
    EXPECT_EQ(followup::parse(text), items);

    // Written as given, unchecked: a text with a line feed does not read back as one item.
    EXPECT_EQ(followup::render({{"a b", " padded\nsecond ", false}}),
              "# Follow-ups\n\n- [ ]  padded\nsecond  ^a b\n");
}

TEST(FollowupList, ReadsTheRecordFromJson) {
    Followup item;
    // Field order is free and the unknown field extra is passed over.
    ASSERT_TRUE(platform::json::readText(R"({"done":true,"text":"Call","id":"a1","extra":0})", item,
                                         followup::read_followup)
                    .ok());
    EXPECT_EQ(item, (Followup{"a1", "Call", true}));
    // A missing done is an error, not a silent false. The position given is that of the closing
    // brace, the 25th character, where the object ends without the field.
    EXPECT_EQ(platform::json::readText(R"({"id":"a1","text":"Call"})", item, followup::read_followup).text(),
              "missing field `done` at line 1 column 25");
}

}  // namespace
