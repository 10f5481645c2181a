#include "platform/folder_entries.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::writeFile;

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// readdir, but the given calls (counted from 1) fail with EIO instead of giving an entry.
thread_local std::vector<int> failingCalls;
thread_local int calls = 0;
struct dirent* flakyReaddir(DIR* folder) {
    ++calls;
    if (std::find(failingCalls.begin(), failingCalls.end(), calls) != failingCalls.end()) {
        errno = EIO;
        return nullptr;
    }
    return ::readdir(folder);
}

TEST(FolderEntries, ListsEveryNameButTheDotEntries) {
    TempDir dir;
    writeFile(dir / "a.json", "");
    writeFile(dir / ".hidden", "");
    std::filesystem::create_directory(dir / "sub");
    EXPECT_EQ(sorted(platform::folderEntryNames(dir.path())),
              (std::vector<std::string>{".hidden", "a.json", "sub"}));
    EXPECT_TRUE(platform::folderEntryNames(dir / "missing").empty());
    EXPECT_TRUE(platform::folderEntryNames(dir / "a.json").empty());
}

TEST(FolderEntries, PassOverAnEntryThatFailsAndListTheRest) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) writeFile(dir / name, "");

    // One failure on the way, then two in a row: the listing goes on after each.
    failingCalls = {2, 4, 5};
    calls = 0;
    EXPECT_EQ(sorted(platform::folderEntryNames(dir.path(), flakyReaddir)),
              (std::vector<std::string>{"a", "b", "c"}));

    // A folder that never stops failing ends the listing instead of looping.
    failingCalls.clear();
    for (int i = 1; i <= 100; ++i) failingCalls.push_back(i);
    calls = 0;
    EXPECT_TRUE(platform::folderEntryNames(dir.path(), flakyReaddir).empty());
    EXPECT_EQ(calls, static_cast<int>(platform::kMaxListingFailures));
}

}  // namespace
