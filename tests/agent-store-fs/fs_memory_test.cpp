/*
 * Checks a memory store that keeps its facts in one JSON file. The contract suite shared by memory
 * stores runs against it first, and the tests after it cover what belongs to the file: layout,
 * order, the cap of 200, leftover temporaries, unreadable content and concurrent writers. Most
 * tests seed the file through save or as raw text, act through a store opened with a fixed clock,
 * then read the file back with load or byte for byte. The file is the only state passed between
 * these steps, so a store must notice what was written after it was opened.
 */
#include "agent-store-fs/src/fs_memory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent-core/memory_contract.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent_core::AgentError;
using agent_core::MemoryEntry;
using agent_core::Provenance;
using agent_store_fs::FsMemory;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Tells the contract suite how to get a store. The folder is a member, so it lives as long as the
// maker, and a second make on the same maker opens the same file.
struct FsMemoryMaker {
    TempDir dir;
    std::shared_ptr<agent_core::Memory> make(std::function<std::uint64_t()> clock) {
        auto store = FsMemory::open(dir / "memory.json", std::move(clock));
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a store that opened.
        EXPECT_TRUE(store) << store.error().to_string();
        return store ? *store : nullptr;
    }
};

}  // namespace

// Runs the tests of MemoryContract with FsMemoryMaker as their type parameter; "Files" becomes the
// prefix of their names.
INSTANTIATE_TYPED_TEST_SUITE_P(Files, MemoryContract, ::testing::Types<FsMemoryMaker>);

namespace {

// A recall limit no store can reach, so that what comes back is not shortened by the limit.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Reads from the source tree through a path fixed at build time, so the result does not depend on
// the working directory.
std::string golden(const std::string& name) {
    return readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-store-fs/golden/" + name);
}

// Sorted because a directory is iterated in no specified order. Names starting with a dot are
// included, which is what lets the tests see leftover temporaries.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of the entries, so a comparison checks ordering as well as presence.
std::vector<std::string> keysOf(const std::vector<MemoryEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.key);
    return keys;
}

// The clock returns the same time at each call, so every fact remembered through this store is
// stamped with now. EXPECT is used because ASSERT cannot be used in a function that returns a
// value.
std::shared_ptr<FsMemory> openAt(const fs::path& path, std::uint64_t now) {
    auto store = FsMemory::open(path, [now] { return now; });
    EXPECT_TRUE(store) << store.error().to_string();
    return *store;
}

TEST(FsMemoryFile, MatchesTheMemoryFileLayoutByteForByte) {
    TempDir dir;
    // Given out of order on purpose, with times 200, 300 and 100. The newline, the quotes and the
    // dash outside ASCII make the golden file cover escaping too.
    const std::vector<MemoryEntry> entries = {
        {"editor", "vim", 200, Provenance::unknown(), std::nullopt},
        {"preferred browser", "Firefox\nwith tabs", 300, Provenance::task("19a2b3c4d5e6f708-2a"), "work"},
        {"home city", "Lyon \u2014 \"la Croix-Rousse\"", 100, Provenance::owner(), std::nullopt},
    };
    ASSERT_TRUE(FsMemory::save(dir / "memory.json", entries));
    // The owner's fact first however old, then the others newest first.
    EXPECT_EQ(readFile(dir / "memory.json"), golden("memory.json"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"memory.json"});
    EXPECT_EQ(keysOf(FsMemory::load(dir / "memory.json")),
              (std::vector<std::string>{"home city", "preferred browser", "editor"}));
}

TEST(FsMemoryOpen, MakesTheFoldersButNotTheFile) {
    TempDir dir;
    auto store = openAt(dir / "a" / "b" / "memory.json", 1);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(store->recall(kAll)->empty());
    EXPECT_TRUE(namesIn(dir / "a" / "b").empty());

    // A regular file stands where a folder is needed, so making the folders fails. Only the "(os
    // error" part is compared, which leaves the exact number open.
    writeFile(dir / "plain", "");
    auto refused = FsMemory::open(dir / "plain" / "memory.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AgentError::StoreError);
    EXPECT_NE(refused.error().text().find(" (os error "), std::string::npos) << refused.error().text();
    EXPECT_TRUE(FsMemory::open("memory.json"));  // no folder to make
}

TEST(FsMemoryWrites, CreateTheFileAndLeaveNoTemporary) {
    TempDir dir;
    auto store = openAt(dir / "memory.json", 42);
    // Forgetting a key that is not there succeeds and still writes the file, here as an empty
    // list.
    ASSERT_TRUE(store->forget("absent"));
    EXPECT_EQ(readFile(dir / "memory.json"), "[]");
    ASSERT_TRUE(store->remember("k", "v", Provenance::task("t"), std::nullopt));
    EXPECT_EQ(FsMemory::load(dir / "memory.json"),
              (std::vector<MemoryEntry>{{"k", "v", 42, Provenance::task("t"), std::nullopt}}));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"memory.json"});
}

TEST(FsMemoryWrites, KeepOwnerFactsFirstAndAtMostTwoHundred) {
    TempDir dir;
    std::vector<MemoryEntry> entries;
    // Task facts take the times 1000 to 1194 and the owner's 10 to 14, so the owner's are the
    // oldest of all. Together they make exactly 200; the new fact is number 201, and "task 0" at
    // time 1000 has to go instead of an older owner fact.
    for (int i = 0; i < 195; ++i)
        entries.push_back({"task " + std::to_string(i), "v", 1000u + i, Provenance::task("t"), {}});
    for (int i = 0; i < 5; ++i)
        entries.push_back({"owner " + std::to_string(i), "v", 10u + i, Provenance::owner(), {}});
    ASSERT_TRUE(FsMemory::save(dir / "memory.json", entries));
    auto store = openAt(dir / "memory.json", 5000);
    ASSERT_TRUE(store->remember("new", "v", Provenance::task("t"), std::nullopt));

    const auto saved = FsMemory::load(dir / "memory.json");
    ASSERT_EQ(saved.size(), 200u);
    EXPECT_EQ(keysOf({saved.begin(), saved.begin() + 6}),
              (std::vector<std::string>{"owner 4", "owner 3", "owner 2", "owner 1", "owner 0", "new"}));
    EXPECT_EQ(saved.back().key, "task 1");  // the oldest task fact is gone
}

TEST(FsMemoryWrites, NeverCutTheOwnersFactsAndRefuseAFactTheCapWouldDrop) {
    TempDir dir;
    const fs::path file = dir / "memory.json";
    std::vector<MemoryEntry> entries;
    // Times run from 100 to 304, so "o204" is the newest and comes first. The task fact added
    // after them is newer than all, yet age does not help it once the owner's facts fill the cap.
    for (int i = 0; i < 205; ++i)
        entries.push_back({"o" + std::to_string(i), "v", 100u + i, Provenance::owner(), {}});
    entries.push_back({"task", "v", 9999, Provenance::task("t"), {}});
    ASSERT_TRUE(FsMemory::save(file, entries));
    auto saved = FsMemory::load(file);
    ASSERT_EQ(saved.size(), 205u);  // every owner fact, and no room left for the task fact
    EXPECT_EQ(saved.front().key, "o204");
    EXPECT_EQ(saved.back().key, "o0");

    // A new fact would be cut at once: refused, and the file stays as it was.
    const std::string before = readFile(file);
    auto store = openAt(file, 5000);
    auto full = store->remember("new", "v", Provenance::task("t"), std::nullopt);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), AgentError(AgentError::StoreError, "memory is full, so 'new' was not kept"));
    EXPECT_EQ(readFile(file), before);
    // The owner's own facts still go in, and a forget keeps every owner fact.
    ASSERT_TRUE(store->remember("o-new", "v", Provenance::owner(), std::nullopt));
    // The owner's facts go from 205 to 206 with "o-new" and back to 205 here; neither write trims
    // them to 200.
    ASSERT_TRUE(store->forget("o0"));
    saved = FsMemory::load(file);
    EXPECT_EQ(saved.size(), 205u);
    EXPECT_EQ(saved.front().key, "o-new");

    // Task facts dated ahead of the clock fill the places left: the new fact would be the one cut.
    entries.clear();
    // 199 owner facts and "later" at time 9000 fill the 200 places. The store's clock says 5000,
    // so a new task fact would sort behind "later" as number 201 and be cut, which is why it is
    // refused.
    for (int i = 0; i < 199; ++i)
        entries.push_back({"o" + std::to_string(i), "v", 1, Provenance::owner(), {}});
    entries.push_back({"later", "v", 9000, Provenance::task("t"), {}});
    ASSERT_TRUE(FsMemory::save(file, entries));
    EXPECT_FALSE(store->remember("new", "v", Provenance::task("t"), std::nullopt));
    // Replacing a fact that is already kept is fine.
    ASSERT_TRUE(store->remember("later", "changed", Provenance::task("t"), std::nullopt));
    EXPECT_EQ(FsMemory::load(file).back(),
              (MemoryEntry{"later", "changed", 5000, Provenance::task("t"), std::nullopt}));
}

TEST(FsMemoryOpen, RemovesItsFilesTemporariesLeftBehindMoreThanADayAgo) {
    TempDir dir;
    // Set a minute beyond 24 hours so that the files are clearly past the age limit when the store
    // opens.
    const auto dayAndAMinuteAgo =
        fs::file_time_type::clock::now() - std::chrono::hours(24) - std::chrono::minutes(1);
    // Only the first name has the full form: a dot, this file's name, two numbers and ".tmp". The
    // others belong to another file, lack the numbers or lack the leading dot, and must survive
    // although they are just as old.
    const std::vector<std::string> old = {".memory.json.812.1765929600123456789.tmp",
                                          ".peers.json.812.1765929600123.tmp", ".memory.json.tmp",
                                          "memory.json.812.1.tmp"};
    for (const std::string& name : old) {
        writeFile(dir / name, "[");
        fs::last_write_time(dir / name, dayAndAMinuteAgo);
    }
    writeFile(dir / ".memory.json.813.1765999999000000000.tmp", "[");  // a write under way now
    // The clean-up happens while opening, so the returned store is not needed.
    openAt(dir / "memory.json", 1);
    // Only the memory file's own old temporary goes; other files' and other names stay.
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{".memory.json.813.1765999999000000000.tmp", ".memory.json.tmp",
                                        ".peers.json.812.1765929600123.tmp", "memory.json.812.1.tmp"}));
}

TEST(FsMemoryRecall, TakesTheApplicationsFileAsItIs) {
    TempDir dir;
    // The application may write any order and count, members in any order, without scopes.
    std::string text = "[";
    // Times cycle through 0 to 6, which gives many ties. Every tenth fact is the owner's, from k0
    // to k220, 23 in all. The task branch closes the kind's string and opens the id's, so both
    // branches can share the same closing quote and braces.
    for (int i = 0; i < 230; ++i) {
        if (i) text += ",";
        text += "{\"updated_at_unix\":" + std::to_string(i % 7) + ",\"key\":\"k" + std::to_string(i) +
                "\",\"value\":\"v\",\"provenance\":{\"kind\":\"" +
                (i % 10 == 0 ? "owner" : "task\",\"id\":\"t") + "\"}}";
    }
    text += "]\n";
    writeFile(dir / "memory.json", text);
    auto store = openAt(dir / "memory.json", 3);
    auto recalled = store->recall(kAll);
    ASSERT_TRUE(recalled);
    ASSERT_EQ(recalled->size(), 230u);
    EXPECT_EQ((*recalled)[0].key, "k6");  // time 6, first in file order
    // Recall sorts by time alone: k20 is an owner fact that also has time 6, yet k6 and k13 come
    // before it because they stand earlier in the file.
    EXPECT_EQ((*recalled)[1].key, "k13");
    EXPECT_EQ(readFile(dir / "memory.json"), text);  // recall never writes

    // The first write applies the file's own rules. Of the 229 facts left, the 23 owner facts go
    // first and the newest 177 task facts fill the rest, starting with k6.
    ASSERT_TRUE(store->forget("k13"));
    const auto saved = FsMemory::load(dir / "memory.json");
    ASSERT_EQ(saved.size(), 200u);
    for (std::size_t i = 0; i < 23; ++i) EXPECT_TRUE(saved[i].provenance.isOwner()) << i;
    EXPECT_EQ(saved[23].key, "k6");
}

// The second time is 1.5, not a whole number. The valid first fact is not returned either: a file
// is read whole or not at all.
TEST(FsMemoryRecall, ReadsAFileWithOneBadElementAsEmpty) {
    TempDir dir;
    writeFile(
        dir / "memory.json",
        R"([{"key":"a","value":"v","updated_at_unix":1},{"key":"b","value":"v","updated_at_unix":1.5}])");
    auto store = openAt(dir / "memory.json", 3);
    EXPECT_TRUE(store->recall(kAll)->empty());
    EXPECT_TRUE(FsMemory::load(dir / "memory.json").empty());
}

// Reading treats such a file as empty, but a write built on that empty list would wipe out the
// facts still in it, so remember and forget must fail instead.
TEST(FsMemoryWrites, NeverReplaceAFileTheyCannotRead) {
    TempDir dir;
    // The second fact has no time. Its closing brace, where the parser finds this out, is
    // character 68, the column named in the error.
    const std::string broken = R"([{"key":"a","value":"v","updated_at_unix":1},{"key":"b","value":"v"}])";
    writeFile(dir / "memory.json", broken);
    auto store = openAt(dir / "memory.json", 3);
    for (auto result : {store->remember("k", "v", Provenance::task("t"), std::nullopt), store->forget("a")}) {
        ASSERT_FALSE(result);
        // The text reaches the model: it names the file, not the folder it is in.
        EXPECT_EQ(result.error(),
                  AgentError(AgentError::StoreError,
                             "memory.json could not be read, so it was left as it is: missing field "
                             "`updated_at_unix` at line 1 column 68"));
    }
    EXPECT_EQ(readFile(dir / "memory.json"), broken);

    // A folder or a FIFO in the file's place is refused the same way, without blocking.
    auto inFolder = openAt(dir / "folder" / "memory.json", 3);
    fs::create_directory(dir / "folder" / "memory.json");
    auto folderResult = inFolder->forget("k");
    ASSERT_FALSE(folderResult);
    EXPECT_NE(folderResult.error().text().find("Is a directory (os error 21)"), std::string::npos);
    auto inPipe = openAt(dir / "pipe" / "memory.json", 3);
    ASSERT_EQ(::mkfifo((dir / "pipe" / "memory.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so a recall that did this would hang
    // the test.
    EXPECT_TRUE(inPipe->recall(kAll)->empty());
    auto pipeResult = inPipe->remember("k", "v", {}, std::nullopt);
    ASSERT_FALSE(pipeResult);
    EXPECT_NE(pipeResult.error().text().find("it is not a regular file"), std::string::npos);
}

TEST(FsMemoryWrites, KeepTheOrderOfEqualTimes) {
    TempDir dir;
    // The keys are not in alphabetical order, so a sort that broke ties by key would show up as a
    // changed list.
    const std::vector<MemoryEntry> entries = {
        {"b", "v", 5, {}, {}}, {"a", "v", 5, {}, {}}, {"c", "v", 5, {}, {}}};
    ASSERT_TRUE(FsMemory::save(dir / "memory.json", entries));
    EXPECT_EQ(FsMemory::load(dir / "memory.json"), entries);
    EXPECT_EQ(*openAt(dir / "memory.json", 1)->recall(kAll), entries);
}

// A write reads the whole file, changes the list and saves it again. If two writers overlapped,
// the later save would drop the other's fact, so the exclusion must hold between separate stores
// on one path as well as between threads sharing a store.
TEST(FsMemoryConcurrency, TwoStoresOnOneFileLoseNoFact) {
    TempDir dir;
    auto one = openAt(dir / "memory.json", 1);
    auto other = openAt(dir / "memory.json", 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        // Odd threads use one store and even threads the other, three each.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(
                    (t % 2 ? one : other)
                        ->remember(std::to_string(t) + ":" + std::to_string(i), "v", {}, std::nullopt));
        });
    }
    for (auto& thread : threads) thread.join();
    // Six threads with ten distinct keys each make 60 facts, well under the cap, so a lower count
    // can only mean a lost write.
    EXPECT_EQ(one->recall(kAll)->size(), 60u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"memory.json"});
}

}  // namespace
