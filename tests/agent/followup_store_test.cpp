// The follow-up list in the notes folder: its own line reader, edits that rewrite the file in the
// written form, and files that must not be lost (not UTF-8, nothing removed).

#include "app/agent/followup_store.h"

#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using Item = FollowupStore::Item;

// Covers the follow-up list from single lines up to the file on disk. Parsing turns text into
// items without touching a file; the store finds the notes folder through vault.json, reads
// followups.md and writes it back whole when an edit changes something. The fixture supplies both
// folders and a log sink, so tests can check the file's exact text and what was logged. Ids tie
// the parts together: a line may lack one, and an edit finds its item by it.
TEST(FollowupParse, ReadsItemLinesAndNothingElse) {
    struct Case {
        std::string line;
        std::vector<Item> items;
    };
    // An id is the last word of the line, a caret followed by letters or digits, with some text
    // before it. So "Ask ^team ^b4c2e1" keeps "^team" in the text, "^ab-12" stays text because of
    // the hyphen, and a lone "^abc" is the text itself. Letters beyond ASCII count, as in "grün".
    // An ideographic space may stand before the dash, but a form feed or a line separator may not.
    const std::vector<Case> cases = {
        {"- [ ] Call the bank ^3fa9c1", {{"3fa9c1", "Call the bank", false}}},
        {"  * [X] Renew the passport", {{"", "Renew the passport", true}}},
        {"\t- [x]   spaced out  \t", {{"", "spaced out", true}}},
        {"- [ ] Ask ^team ^b4c2e1", {{"b4c2e1", "Ask ^team", false}}},
        {"- [ ] Tee ^gr\u00fcn", {{"gr\u00fcn", "Tee", false}}},
        {"- [ ] Call ^ab12  ", {{"ab12", "Call", false}}},
        {"\u3000- [ ] ideographic space before", {{"", "ideographic space before", false}}},
        {"- [ ] x ^", {{"", "x ^", false}}},
        {"- [ ] x ^ab-12", {{"", "x ^ab-12", false}}},
        {"- [ ]  ^abc", {{"", "^abc", false}}},
        {"\f- [ ] form feed before", {}},
        {"\u2028- [ ] line separator before", {}},
        {"- [] x", {}},
        {"-[ ] x", {}},
        {"- [ ]x", {}},
        {"- [ ]", {}},
        {"- [ ] ", {}},
        {"# Follow-ups", {}},
        {"_Nothing outstanding._", {}},
        {"- plain list item", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(FollowupStore::parse(c.line), c.items) << c.line;

    const std::vector<Item> two = {{"a1", "one", false}, {"", "two", true}};
    EXPECT_EQ(FollowupStore::parse("# Follow-ups\n\n- [ ] one ^a1\n- [x] two\n"), two);
    // Windows line ends must not leak into a text or an id, and the last line counts without a
    // line break.
    EXPECT_EQ(FollowupStore::parse("# Follow-ups\r\n\r\n- [ ] one ^a1\r\n- [x] two"), two);
}

class FollowupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store member already exists when this runs, with no vault.json on disk yet; it works
        // because the store looks the file up later, when it is used.
        fs::create_directories(data);
        writeFile(data / "vault.json", json{{"root", notes.string()}}.dump());
    }

    fs::path file() const { return notes / "followups.md"; }
    // Only lines logged under "followups" are returned, so messages from other parts do not
    // disturb the counts.
    std::vector<std::string> lines() const { return sink->messages("followups"); }

    // The order of the members matters: data and notes are built from dir, store from data, and
    // scoped from sink. Destruction runs backwards, so the temporary folder goes last.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path notes = dir / "notes";  // made by the first write
    FollowupStore store{data};
    std::shared_ptr<platform::FakeLogSink> sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped{sink};
};

TEST_F(FollowupStoreTest, AddingToAMissingFileCreatesIt) {
    // A text that is blank after trimming adds nothing and does not even create the file.
    store.upsert("", "   ", false);
    EXPECT_FALSE(fs::exists(file()));
    store.upsert("", "  Buy milk\n", false);
    // The id is random, so a pattern stands in for it.
    EXPECT_THAT(readFile(file()),
                ::testing::MatchesRegex("# Follow-ups\n\n- \\[ \\] Buy milk \\^[0-9a-f]{6}\n"));
    const json list = json::parse(store.listJSON());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["text"], "Buy milk");
    EXPECT_EQ(list[0]["done"], false);
    EXPECT_EQ(list[0]["id"].get<std::string>().size(), 6u);

    store.remove(list[0]["id"]);
    // The placeholder line is not an item to the parser, so the emptied file lists as nothing.
    EXPECT_EQ(readFile(file()), "# Follow-ups\n\n_Nothing outstanding._\n");
    EXPECT_EQ(store.listJSON(), "[]");
}

TEST_F(FollowupStoreTest, AnEditRewritesAHandWrittenFileInTheWrittenForm) {
    fs::create_directories(notes);
    // Mixes what a person might type: prose, a star bullet, a capital X, both kinds of line end,
    // an item without an id and an id used twice.
    writeFile(file(),
              "# My list\r\nSome prose.\r\n  * [X] Renew the passport\r\n- [ ] Call ^ab12\r\n"
              "- [ ] Twice ^d1\n- [ ] Again ^d1\n");
    // Listing gives out no ids: the item without one is shown with an empty id until an edit
    // rewrites the file.
    EXPECT_EQ(json::parse(store.listJSON())[0],
              json::parse(R"({"id":"","text":"Renew the passport","done":true})"));

    store.upsert("ab12", "", true);  // an empty text changes only the mark
    // With a doubled id only the first match changes; "Again" keeps its text.
    store.upsert("d1", "Changed", false);
    const std::vector<Item> items = store.load();
    ASSERT_EQ(items.size(), 4u);
    ASSERT_EQ(items[0].id.size(), 6u);
    // The rewrite replaces the old heading, drops the prose and gives the first item an id, which
    // is read back above because it cannot be predicted.
    EXPECT_EQ(readFile(file()), "# Follow-ups\n\n- [x] Renew the passport ^" + items[0].id +
                                    "\n- [x] Call ^ab12\n- [ ] Changed ^d1\n- [ ] Again ^d1\n");

    // Unlike an edit, a removal takes every item with the id, so four become two.
    store.remove("d1");
    EXPECT_EQ(store.load().size(), 2u);
}

TEST_F(FollowupStoreTest, EditsThatChangeNothingLeaveTheFileByteForByte) {
    fs::create_directories(notes);
    // Deliberately not in the written form, so even a rewrite that kept the same items would show
    // up in the comparison.
    const std::string text =
        "# Follow-ups\r\n\r\n- [ ] keep ^k1\r\n  * [ ] no id\r\n- [x] written by hand too\r\n";
    writeFile(file(), text);
    // An unknown id is passed over without a log line; the two expected below come from the edit
    // and the empty id.
    store.remove("unknown");
    store.upsert("gone", "text", true);
    // The phone deletes a hand-written item with the empty id it was listed with: none goes.
    store.remove("");
    EXPECT_EQ(readFile(file()), text);
    EXPECT_EQ(lines(), (std::vector<std::string>{"ignoring an edit to an item that is no longer in the file",
                                                 "ignoring a removal without an item id"}));
    EXPECT_EQ(json::parse(store.listJSON()),
              json::parse(R"([{"id":"k1","text":"keep","done":false},{"id":"","text":"no id","done":false},
                              {"id":"","text":"written by hand too","done":true}])"));

    // An item listed without an id and edited with that empty id is not changed: a new one is added.
    store.upsert("", "no id", true);
    const std::vector<Item> items = store.load();
    ASSERT_EQ(items.size(), 4u);
    // The hand-written item keeps its open mark although the new one has the same text: texts are
    // not used to match items.
    EXPECT_FALSE(items[1].done);
    EXPECT_EQ(items[3].text, "no id");
    EXPECT_TRUE(items[3].done);
}

TEST_F(FollowupStoreTest, AFileThatIsNotUtf8IsNeverReplaced) {
    fs::create_directories(notes);
    // The byte e9 opens a three-byte sequence in UTF-8, but a space follows, so the text is
    // invalid.
    const std::string text = "- [ ] caf\xe9 ^a1\n";
    writeFile(file(), text);
    EXPECT_EQ(store.listJSON(), "[]");
    store.upsert("", "new item", false);
    store.remove("a1");
    EXPECT_EQ(readFile(file()), text);
    // Listing, adding and removing leave just one line between them, so not every call on an
    // unreadable file is logged.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              "could not write follow-ups: followups.md could not be read (it is not UTF-8 text), so it "
              "was left as it is");
}

TEST_F(FollowupStoreTest, LineBreaksInsideATextBecomeSpaces) {
    store.upsert("", "first\r\nsecond\nthird\rfourth", false);
    const std::vector<Item> items = store.load();
    ASSERT_EQ(items.size(), 1u);
    // Each break character becomes one space, so the pair \r\n leaves two. A break kept in the
    // text would split the item over two lines of the file.
    EXPECT_EQ(items[0].text, "first  second third fourth");
}

TEST_F(FollowupStoreTest, WithoutANotesFolderNothingIsListedOrWritten) {
    // Undoes the fixture's setup, so no notes folder is configured. That case is silent: the
    // single log line checked further down belongs to the later failure.
    fs::remove(data / "vault.json");
    store.upsert("", "Buy milk", false);
    EXPECT_EQ(store.listJSON(), "[]");
    EXPECT_FALSE(fs::exists(notes));

    // A notes folder that cannot be made is said.
    writeFile(data / "vault.json", json{{"root", (dir / "file" / "notes").string()}}.dump());
    // A plain file now stands where a parent folder is needed, so creating the notes folder under
    // it must fail.
    writeFile(dir / "file", "");
    store.upsert("", "Buy milk", false);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("could not write follow-ups: "));
}

TEST(FollowupIds, AreSixLowerCaseHexDigits) {
    const std::string id = FollowupStore::freshId();
    // These digits are all characters the parser accepts in an id, so a fresh id can be read back
    // from its line.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{6}"));
    EXPECT_NE(FollowupStore::freshId(),
              FollowupStore::freshId());  // 24 random bits: a clash is 1 in 16 million
}

}  // namespace
}  // namespace agent_host
