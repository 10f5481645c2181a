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
    auto store = FsMemory::open(file, [] { return std::uint64_t{500}; });
    ASSERT_TRUE(store);
    RememberTool tool(*store, Provenance::task("t9"), std::string("work"));

    EXPECT_EQ(textOf(tool.call({{"key", "home"}, {"forget", true}})),
              "'home' was stated by the user, so it is not yours to forget. If it looks wrong, say so in your "
              "answer and let them decide.");
    EXPECT_EQ(textOf(tool.call({{"key", "editor"}, {"forget", true}})), "Forgot 'editor'.");
    EXPECT_EQ(textOf(tool.call({{"key", "browser"}, {"value", "Firefox"}})), "Noted: browser \u2014 Firefox");

    EXPECT_EQ(FsMemory::load(file),
              (std::vector<MemoryEntry>{{"home", "Lisbon", 100, Provenance::owner(), std::nullopt},
                                        {"browser", "Firefox", 500, Provenance::task("t9"), "work"}}));
}

}  // namespace
