/*
 * Checks the tool through which the model saves and forgets facts, from its published schema to
 * its answers and errors. The fixture gives the tool and the tests the same in-memory store, so a
 * test sends JSON to the tool and then reads the store to see what really changed. Tables of
 * inputs cover the protection of facts the owner stated and the refusal of malformed input, and a
 * further test covers the cutting of long text. A separate fake store returns errors on demand, to
 * show which failures reach the caller.
 */
#include "agent-core/src/remember_tool.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using agent_core::AgentError;
using agent_core::ContentBlock;
using agent_core::InMemoryMemory;
using agent_core::MemoryEntry;
using agent_core::Provenance;
using agent_core::RememberTool;
using agent_core::Result;
using nlohmann::json;

// Starts with the closing quote, so that a test writes "'" plus the key in front of it to get the
// whole answer.
const std::string kOwnerSentence =
    "' was stated by the user, so it is not yours to forget. If it looks wrong, say so in your answer and "
    "let them decide.";
// The refusal for saving differs from the one for forgetting in a single word, "change", so a test
// can tell which path refused.
const std::string kOwnerChangeSentence =
    "' was stated by the user, so it is not yours to change. If it looks wrong, say so in your answer and "
    "let them decide.";

// The one text block of an answer, or the error's technical text.
std::string outcome(const Result<std::vector<ContentBlock>>& result) {
    // The prefix lets one string comparison cover both outcomes, as an error text cannot pass for
    // an answer.
    if (!result) return "error " + result.error().to_string();
    EXPECT_EQ(result->size(), 1u);
    // EXPECT does not stop the function, so the empty case must leave here before front() is
    // called.
    if (result->empty()) return "";
    const auto* text = std::get_if<ContentBlock::Text>(&result->front().value);
    EXPECT_NE(text, nullptr);
    return text ? text->text : "";
}

// Repeats a string rather than a char because the accented letter used below takes two bytes in
// UTF-8.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

class RememberToolTest : public ::testing::Test {
protected:
    // The clock always gives 1700, so expected entries can name their time exactly.
    std::shared_ptr<InMemoryMemory> memory = std::make_shared<InMemoryMemory>([] { return std::uint64_t{1700}; });
    // Provenance and scope are fixed when the tool is built; a call's input has no say in them.
    RememberTool tool{memory, Provenance::task("task-7"), std::string("work")};

    // Reads the whole store by asking for the largest possible limit. A failed recall is reported
    // as a test failure and gives an empty list, so the caller can go on.
    std::vector<MemoryEntry> stored() {
        auto entries = memory->recall(std::numeric_limits<std::size_t>::max());
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<MemoryEntry>{};
    }
};

TEST_F(RememberToolTest, IsNamedRememberAndOffersItsDefinition) {
    EXPECT_EQ(tool.name(), "remember");
    const json schema = tool.schema();
    EXPECT_EQ(schema["name"], "remember");
    // The value is not in the required list, since forgetting works without one; the tool itself
    // insists on it when saving.
    EXPECT_EQ(schema["input_schema"]["required"], json::array({"key"}));
    // The JSON library keeps object members sorted by name, which is why the text starts with the
    // description and ends with the name. Any change of wording in the schema must be repeated
    // here.
    EXPECT_EQ(schema.dump(),
              R"({"description":"Save a durable fact about this machine or the user, so future tasks start )"
              R"(informed. Use a short stable key so a later correction replaces the fact instead of )"
              R"(duplicating it. Record preferences, locations, and names )"
              "\u2014"
              R"( not transient state like what is currently on screen.","input_schema":{"properties":{)"
              R"("forget":{"description":"Set true to delete this key instead.","type":"boolean"},)"
              R"("key":{"description":"Short stable identifier, e.g. 'preferred browser'.","type":"string"},)"
              R"("value":{"description":"The fact, in one sentence.","type":"string"}},)"
              R"("required":["key"],"type":"object"},"name":"remember"})");
    // Counts bytes, not characters: the dash in the description takes three.
    EXPECT_EQ(schema["description"].get<std::string>().size(), 272u);
}

TEST_F(RememberToolTest, SavesAFactWithTheRunsProvenanceAndScopeAndReplacesItWhenSentAgain) {
    // The unknown member "extra" is ignored, neither refused nor stored.
    EXPECT_EQ(outcome(tool.call({{"key", "browser"}, {"value", "Firefox is preferred."}, {"extra", 1}})),
              "Noted: browser \u2014 Firefox is preferred.");
    EXPECT_EQ(stored(), (std::vector<MemoryEntry>{
                            {"browser", "Firefox is preferred.", 1700, Provenance::task("task-7"), "work"}}));

    // Saving under the same key replaces the entry: the list still has one element, now with the
    // new value.
    EXPECT_EQ(outcome(tool.call({{"key", "browser"}, {"value", "Safari now."}})), "Noted: browser \u2014 Safari now.");
    EXPECT_EQ(stored(),
              (std::vector<MemoryEntry>{{"browser", "Safari now.", 1700, Provenance::task("task-7"), "work"}}));

    // An empty key is a key like any other; a run without a workspace saves facts without scope.
    RememberTool unscoped(memory, Provenance::task("task-8"), std::nullopt);
    // The empty key leaves two spaces in a row in the answer.
    EXPECT_EQ(outcome(unscoped.call({{"key", ""}, {"value", "v"}})), "Noted:  \u2014 v");
    EXPECT_EQ(stored().back(), (MemoryEntry{"", "v", 1700, Provenance::task("task-8"), std::nullopt}));
}

TEST_F(RememberToolTest, ForgetsOrReplacesAnythingButWhatTheOwnerStated) {
    // One fact for each kind of provenance. Of these, only the owner's is protected; facts from
    // another task or of unknown origin may be removed.
    ASSERT_TRUE(memory->remember("home", "Lisbon", Provenance::owner(), std::nullopt));
    ASSERT_TRUE(memory->remember("editor", "vim", Provenance::task("task-1"), std::nullopt));
    ASSERT_TRUE(memory->remember("shell", "zsh", Provenance::unknown(), std::nullopt));

    // The rows run in order on one store, so keysLeft depends on the rows before it. The first row
    // forgets "editor"; when a later row saves it again, it comes after "home". Keys differ by
    // case, so "Home" does not touch "home", and forgetting an absent key still answers "Forgot".
    struct Case {
        json input;
        std::string answer;
        std::vector<std::string> keysLeft;
    } cases[] = {
        {{{"key", "editor"}, {"forget", true}}, "Forgot 'editor'.", {"home", "shell"}},
        {{{"key", "home"}, {"forget", true}, {"value", "ignored"}},
         "'home" + kOwnerSentence,
         {"home", "shell"}},
        // Saving under the owner's key would replace the owner's fact just the same.
        {{{"key", "home"}, {"value", "Porto"}}, "'home" + kOwnerChangeSentence, {"home", "shell"}},
        {{{"key", "home"}, {"forget", false}, {"value", "Porto"}},
         "'home" + kOwnerChangeSentence,
         {"home", "shell"}},
        {{{"key", "Home"}, {"forget", true}}, "Forgot 'Home'.", {"home", "shell"}},
        {{{"key", "nothing"}, {"forget", true}}, "Forgot 'nothing'.", {"home", "shell"}},
        {{{"key", "shell"}, {"forget", true}}, "Forgot 'shell'.", {"home"}},
        // Only the boolean true forgets: anything else with a value saves.
        {{{"key", "editor"}, {"forget", "true"}, {"value", "emacs"}},
         "Noted: editor \u2014 emacs",
         {"home", "editor"}},
        {{{"key", "pager"}, {"forget", 1}, {"value", "less"}},
         "Noted: pager \u2014 less",
         {"home", "editor", "pager"}},
        {{{"key", "pager"}, {"forget", false}, {"value", "more"}},
         "Noted: pager \u2014 more",
         {"home", "editor", "pager"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(outcome(tool.call(c.input)), c.answer);
        // Compares the keys in stored order, so a row would also fail if a save moved or
        // duplicated an entry.
        std::vector<std::string> keys;
        for (const MemoryEntry& entry : stored()) keys.push_back(entry.key);
        EXPECT_EQ(keys, c.keysLeft);
    }
    // After all the attempts the owner's fact still has its value and provenance. The time is
    // copied from the entry itself, so this comparison says nothing about it.
    EXPECT_EQ(stored().front(), (MemoryEntry{"home", "Lisbon", stored().front().updated_at_unix,
                                             Provenance::owner(), std::nullopt}));
}

TEST_F(RememberToolTest, RefusesInputWithoutAStringKeyOrAValueToSave) {
    const std::string noKey = "error tool error: remember: 'key' is required";
    const std::string noValue = "error tool error: remember: 'value' is required unless forgetting";
    // The key is checked first: a null key with forget set still gives the key error. A "forget"
    // that is the string "true" or false counts as saving, so without a string value it gives the
    // value error. Input that is not an object at all is treated as having no key.
    struct Case {
        json input;
        std::string expected;
    } cases[] = {
        {json::object(), noKey},
        {{{"value", "v"}}, noKey},
        {{{"key", 5}, {"value", "v"}}, noKey},
        {{{"key", nullptr}, {"forget", true}}, noKey},
        {json::array({"key", "value"}), noKey},
        {"key", noKey},
        {nullptr, noKey},
        {{{"key", "k"}}, noValue},
        {{{"key", "k"}, {"value", 3}}, noValue},
        {{{"key", "k"}, {"value", nullptr}}, noValue},
        {{{"key", "k"}, {"forget", "true"}}, noValue},
        {{{"key", "k"}, {"forget", false}}, noValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        const auto result = tool.call(c.input);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AgentError::ToolError);
        // The words "tool error: " come from to_string() for this kind of error; the tool's own
        // message starts at "remember:".
        EXPECT_EQ("error " + result.error().to_string(), c.expected);
    }
    // None of the refused calls may have left an entry behind.
    EXPECT_TRUE(stored().empty());
}

TEST_F(RememberToolTest, StoresLongKeysAndValuesCutButAnswersWithWhatWasSent) {
    // Characters, not bytes: two bytes each.
    const std::string longKey = repeat("\u00e9", 250);
    // Both texts exceed their limits, which are 200 characters for a key and 4000 for a value.
    const std::string longValue = repeat("v", 5000);
    // The answer repeats the full text that was sent, so it does not show the model that the
    // stored form is shorter.
    EXPECT_EQ(outcome(tool.call({{"key", longKey}, {"value", longValue}})),
              "Noted: " + longKey + " \u2014 " + longValue);
    const auto entries = stored();
    ASSERT_EQ(entries.size(), 1u);
    // The mark is added after the 200 kept characters, so a cut key is 201 characters long. The
    // 200 letters take 400 bytes; a cut by bytes would have kept half as many.
    EXPECT_EQ(entries[0].key, repeat("\u00e9", 200) + "\u2026");
    EXPECT_EQ(entries[0].value, repeat("v", 4000) + "\u2026");

    // Forgetting with the key as sent finds the fact stored under its cut form.
    EXPECT_EQ(outcome(tool.call({{"key", longKey}, {"forget", true}})), "Forgot '" + longKey + "'.");
    EXPECT_TRUE(stored().empty());

    // So does the owner check: a long key the owner stated is neither replaced nor forgotten.
    ASSERT_TRUE(
        memory->remember(repeat("\u00e9", 200) + "\u2026", "owner's", Provenance::owner(), std::nullopt));
    EXPECT_EQ(outcome(tool.call({{"key", longKey}, {"value", "mine"}})),
              "'" + longKey + kOwnerChangeSentence);
    // The answer names the key as sent, although the match was made on its cut form.
    EXPECT_EQ(outcome(tool.call({{"key", longKey}, {"forget", true}})), "'" + longKey + kOwnerSentence);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].value, "owner's");

    // A key of exactly 200 characters is kept whole.
    const std::string edgeKey = repeat("k", 200);
    // The limit is inclusive, so no mark is added at 200.
    ASSERT_TRUE(tool.call({{"key", edgeKey}, {"value", "v"}}));
    EXPECT_EQ(stored().back().key, edgeKey);
}

// A store whose operations fail as told.
class FailingMemory : public agent_core::Memory {
public:
    // Each flag makes one operation fail, independently of the others, and can be switched between
    // calls.
    bool failRecall = false, failRemember = false, failForget = false;
    // Holds the keys of the forgets that succeeded, as evidence that a call got as far as the
    // store.
    std::vector<std::string> forgotten;

    Result<std::vector<MemoryEntry>> recall(std::size_t) override {
        if (failRecall) return AgentError(AgentError::StoreError, "cannot read memory.json");
        // Ignores the limit and always offers one owner's fact, so the owner check has something
        // to find whenever recall works.
        return std::vector<MemoryEntry>{{"home", "Lisbon", 1, Provenance::owner(), std::nullopt}};
    }
    Result<void> remember(std::string_view, std::string_view, Provenance, std::optional<std::string>) override {
        if (failRemember) return AgentError(AgentError::StoreError, "disk full (os error 28)");
        return {};
    }
    Result<void> forget(std::string_view key) override {
        // Returns before the key is recorded, so a failed forget leaves no trace in the list.
        if (failForget) return AgentError(AgentError::StoreError, "read-only file system (os error 30)");
        // Makes a string of its own, because the view may point to text that ends with the call.
        forgotten.emplace_back(key);
        return {};
    }
};

TEST(RememberToolStore, PassesStoreFailuresOnUnchangedAndForgetsWhenTheOwnerCheckCannotRead) {
    auto store = std::make_shared<FailingMemory>();
    RememberTool tool(store, Provenance::task("t"), std::nullopt);

    // Stays set for the rest of the test, which does no harm because the later calls all forget.
    store->failRemember = true;
    auto saved = tool.call({{"key", "k"}, {"value", "v"}});
    ASSERT_FALSE(saved);
    // The error must arrive equal in kind and text, without the "remember:" prefix the tool puts
    // on its own errors.
    EXPECT_EQ(saved.error(), AgentError(AgentError::StoreError, "disk full (os error 28)"));

    store->failForget = true;
    // The fake store's owner fact is "home", so "k" passes the owner check and the call gets as
    // far as the failing forget.
    auto forgot = tool.call({{"key", "k"}, {"forget", true}});
    ASSERT_FALSE(forgot);
    EXPECT_EQ(forgot.error(), AgentError(AgentError::StoreError, "read-only file system (os error 30)"));

    // With the store unreadable the owner's fact cannot be seen, and the forget goes ahead.
    store->failForget = false;
    store->failRecall = true;
    // With a working recall this call would be refused, since the fake store lists "home" as the
    // owner's.
    EXPECT_EQ(outcome(tool.call({{"key", "home"}, {"forget", true}})), "Forgot 'home'.");
    EXPECT_EQ(store->forgotten, std::vector<std::string>{"home"});
}

}  // namespace
