// The remember tool on the file memory store, with "memory.json" as the application writes it.

#include "agent-core/src/remember_tool.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent-store-fs/src/fs_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::ContentBlock;
using agent_core::MemoryEntry;
using agent_core::Provenance;
using agent_core::RememberTool;
using agent_store_fs::FsMemory;

// Folds both outcomes into one string, so a test can tell a tool's answer from a failed call by
// the "error " prefix. A success must hold at least one block and the first must be text, or the
// access throws.
std::string textOf(const agent_core::Result<std::vector<ContentBlock>>& result) {
    if (!result) return "error " + result.error().to_string();
    return std::get<ContentBlock::Text>(result->at(0).value).text;
}

TEST(RememberToolOnFiles, KeepsTheOwnersFactsInTheFileAndWritesItsOwnWithTheRunsProvenance) {
    test_support::TempDir dir;
    const auto file = dir / "memory.json";
    // As the application writes it: the owner's fact first, then one a run wrote.
    test_support::writeFile(file, R"([
  {"key": "home", "value": "Lisbon", "updated_at_unix": 100, "provenance": {"kind": "owner"}, "scope": null},
  {"key": "editor", "value": "vim", "updated_at_unix": 90, "provenance": {"kind": "task", "id": "t0"}, "scope": null}
])");
    // A clock fixed at 500, which differs from the 100 and 90 in the file, so an entry written
    // during the test can be told from those already there.
    auto store = FsMemory::open(file, [] { return std::uint64_t{500}; });
    ASSERT_TRUE(store);
    RememberTool tool(*store, Provenance::task("t9"), std::string("work"));

    // A refusal is an ordinary answer for the model to read, not a failed call: the expected text
    // has no "error " prefix.
    EXPECT_EQ(textOf(tool.call({{"key", "home"}, {"forget", true}})),
              "'home' was stated by the user, so it is not yours to forget. If it looks wrong, say so in your "
              "answer and let them decide.");
    // The fact was written by task t0 and this run is t9. What protects an entry is being the
    // owner's, not belonging to another run.
    EXPECT_EQ(textOf(tool.call({{"key", "editor"}, {"forget", true}})), "Forgot 'editor'.");
    EXPECT_EQ(textOf(tool.call({{"key", "browser"}, {"value", "Firefox"}})), "Noted: browser \u2014 Firefox");

    // Read back from the file rather than from the store. The new fact comes last and carries the
    // clock's 500, the run's id and the tool's scope.
    EXPECT_EQ(FsMemory::load(file),
              (std::vector<MemoryEntry>{{"home", "Lisbon", 100, Provenance::owner(), std::nullopt},
                                        {"browser", "Firefox", 500, Provenance::task("t9"), "work"}}));
}

TEST(RememberToolOnFiles, NeitherReplacesTheOwnersFactNorReportsAFactTheFileCouldNotKeep) {
    test_support::TempDir dir;
    const auto file = dir / "memory.json";
    std::string owners = "[";
    for (int i = 0; i < 200; ++i) {
        if (i > 0) owners += ",";
        // These entries leave out "scope", and the refusal for 'owner 7' below shows that they are
        // still read.
        owners += R"({"key": "owner )" + std::to_string(i) +
                  R"(", "value": "v", "updated_at_unix": 100, "provenance": {"kind": "owner"}})";
    }
    owners += "]";
    test_support::writeFile(file, owners);
    auto store = FsMemory::open(file, [] { return std::uint64_t{500}; });
    ASSERT_TRUE(store);
    RememberTool tool(*store, Provenance::task("t9"), std::nullopt);

    // The memory is already full here, yet the answer is about ownership, because the key exists
    // and belongs to the owner.
    EXPECT_EQ(
        textOf(tool.call({{"key", "owner 7"}, {"value", "changed"}})),
        "'owner 7' was stated by the user, so it is not yours to change. If it looks wrong, say so in your "
        "answer and let them decide.");
    // The owner's 200 facts fill the memory: a new fact is an error, not "Noted".
    EXPECT_EQ(textOf(tool.call({{"key", "browser"}, {"value", "Firefox"}})),
              "error store error: memory is full, so 'browser' was not kept");
    // Compared as text, so even rewriting the same facts in another layout would fail.
    EXPECT_EQ(test_support::readFile(file), owners);
}

TEST(RememberToolOnFiles, ForgetsAFactSavedUnderAKeyTooLongToKeepWhole) {
    test_support::TempDir dir;
    auto store = FsMemory::open(dir / "memory.json", [] { return std::uint64_t{500}; });
    ASSERT_TRUE(store);
    RememberTool tool(*store, Provenance::task("t9"), std::nullopt);
    // Saving and forgetting must shorten a 250-character key in the same way, or the second would
    // look for a key that was never stored. The answer still quotes the key in full.
    const std::string longKey(250, 'k');
    ASSERT_TRUE(tool.call({{"key", longKey}, {"value", "v"}}));
    // A second fact shows that forgetting removes the long key's entry and no other.
    ASSERT_TRUE(tool.call({{"key", "short"}, {"value", "v"}}));
    EXPECT_EQ(textOf(tool.call({{"key", longKey}, {"forget", true}})), "Forgot '" + longKey + "'.");
    EXPECT_EQ(FsMemory::load(dir / "memory.json"),
              (std::vector<MemoryEntry>{{"short", "v", 500, Provenance::task("t9"), std::nullopt}}));
}

TEST(RememberToolOnFiles, NamesAnUnreadableMemoryFileWithoutItsFolder) {
    test_support::TempDir dir;
    const auto file = dir / "private-folder" / "memory.json";
    auto store = FsMemory::open(file, [] { return std::uint64_t{500}; });
    ASSERT_TRUE(store);
    // The broken text arrives after the store was opened, so the errors below come from the calls
    // themselves reading the file again.
    test_support::writeFile(file, "[{");
    RememberTool tool(*store, Provenance::task("t9"), std::nullopt);
    // Saving and forgetting both have to read the file first, so both must stop at the same error.
    for (const nlohmann::json& input :
         {nlohmann::json{{"key", "k"}, {"value", "v"}}, nlohmann::json{{"key", "k"}, {"forget", true}}}) {
        const std::string answer = textOf(tool.call(input));
        // Only the beginning is compared, since the reason that follows is the parser's own
        // wording.
        EXPECT_EQ(
            answer.rfind("error store error: memory.json could not be read, so it was left as it is: ", 0),
            0u)
            << answer;
        EXPECT_EQ(answer.find("private-folder"), std::string::npos) << answer;
    }
    // A save that took the unreadable file for an empty memory would have replaced it.
    EXPECT_EQ(test_support::readFile(file), "[{");
}

}  // namespace
