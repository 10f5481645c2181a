/*
 * Drives FsTaskStore against real temporary folders and checks both what its calls return and what
 * they leave on disk. Most tests open a store through openAt, which freezes the clock, act on it,
 * then compare the files, the folder's names or the exact error text with what is expected. The
 * state under test is the folder itself: several tests plant files, links or folders there behind
 * the store's back, or let two stores share one folder. A shared contract suite runs first on the
 * same store type, and the tests after it cover what only a file store has, such as layout,
 * temporaries, links and permissions.
 */
#include "agent-store-fs/src/fs_task_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent-core/task_store_contract.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent_core::AgentError;
using agent_core::EventKind;
using agent_core::TaskRecord;
using agent_core::TaskStatus;
using agent_store_fs::FsTaskStore;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

struct FsStoreMaker {
    // The folder belongs to the maker, not to a store, so each call to make() opens the same
    // "tasks" folder and a second store sees what the first one wrote.
    TempDir dir;
    std::shared_ptr<agent_core::TaskStore> make() {
        auto store = FsTaskStore::open(dir / "tasks");
        EXPECT_TRUE(store) << store.error().to_string();
        return store ? *store : nullptr;
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Files, TaskStoreContract, ::testing::Types<FsStoreMaker>);

namespace {

// The default frozen second. Golden files are compared byte for byte, so the creation time has to
// be the same on every run.
constexpr std::uint64_t kSecond = 1765929600;

// The sum is counted in nanoseconds, and the clock's own tick may be coarser. The cast is needed
// because such a narrowing does not happen implicitly.
std::chrono::system_clock::time_point at(std::uint64_t seconds, std::uint64_t nanos = 0) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                        std::chrono::nanoseconds(nanos)));
}

// The clock never advances: each call gives the same second plus 123456789 ns. Ids made by such a
// store can therefore differ only in their counter part.
std::shared_ptr<FsTaskStore> openAt(const fs::path& dir, std::uint64_t seconds = kSecond) {
    auto store = FsTaskStore::open(dir, [seconds] { return at(seconds, 123456789); });
    EXPECT_TRUE(store) << store.error().to_string();
    return *store;
}

std::string golden(const std::string& name) {
    return readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-store-fs/golden/" + name);
}

// Directory order is unspecified, so the names are sorted before a test compares them. Folders,
// links and dot files are included, which is how a leftover temporary would show up.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

AgentError storeError(const std::string& text) {
    return AgentError(AgentError::StoreError, text);
}

TEST(FsTaskStoreFiles, MatchTheTaskFileLayoutByteForByte) {
    TempDir dir;
    auto store = openAt(dir.path());
    // The quotes, newline and tab in the prompt each need a JSON escape, so the golden file fixes
    // how they are written.
    ASSERT_TRUE(store->create_with_id("job-7", "Tidy the \"Downloads\" folder\n\tthen report", std::nullopt));
    EXPECT_EQ(readFile(dir / "job-7.json"), golden("task_created.json"));

    ASSERT_TRUE(
        store->create_with_id("job-8", "R\u00e9serve une table", std::optional<std::string>("home-lab")));
    ASSERT_TRUE(store->set_status("job-8", TaskStatus::Running));
    ASSERT_TRUE(store->append("job-8", {EventKind::Started, "Starting"}));
    // A backslash, a control byte and a character outside ASCII in one text. The space after \x07
    // also ends the hex escape in the literal.
    ASSERT_TRUE(store->append("job-8", {EventKind::Action, "key \\ ctrl+c \x07 \u2713"}));
    ASSERT_TRUE(store->append("job-8", {EventKind::Done, ""}));
    // The largest 64-bit value, 18446744073709551615, does not fit a signed integer or a double
    // exactly, so a detour through either would change the golden bytes. The empty string is
    // covered in the same call.
    ASSERT_TRUE(store->set_usage("job-8", {1200, 340, 0, std::numeric_limits<std::uint64_t>::max()}, ""));
    ASSERT_TRUE(store->set_status("job-8", TaskStatus::Done));
    EXPECT_EQ(readFile(dir / "job-8.json"), golden("task_with_events.json"));

    // Only the task files remain: no temporary file outlives a write.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"job-7.json", "job-8.json"}));
}

TEST(FsTaskStoreOpen, MakesMissingFoldersAndRefusesAFile) {
    TempDir dir;
    ASSERT_TRUE(FsTaskStore::open(dir / "a" / "b" / "tasks"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "tasks"));

    // The content is not valid JSON on purpose: opening a folder that already exists must neither
    // parse nor replace what is in it.
    writeFile(dir / "a" / "b" / "tasks" / "keep.json", "x");
    ASSERT_TRUE(FsTaskStore::open(dir / "a" / "b" / "tasks"));
    EXPECT_EQ(readFile(dir / "a" / "b" / "tasks" / "keep.json"), "x");

    writeFile(dir / "plain", "");
    // Two ways to fail: the path itself is a file, and a parent of the path is a file.
    for (const fs::path& path : {dir / "plain", dir / "plain" / "tasks"}) {
        auto store = FsTaskStore::open(path);
        ASSERT_FALSE(store) << path;
        EXPECT_EQ(store.error().kind(), AgentError::StoreError);
        // The number is left open because the two cases can end in different system errors. Only
        // the form is fixed, some text followed by "(os error N)".
        EXPECT_TRUE(std::regex_match(store.error().text(), std::regex(".+ \\(os error [0-9]+\\)")))
            << store.error().text();
    }
}

TEST(FsTaskStoreOpen, RemovesTaskWriteTemporariesLeftBehindMoreThanADayAgo) {
    TempDir dir;
    // One hour past the one-day limit, taken from the file clock because last_write_time expects
    // that clock.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(25);
    // The first two names have the full form, a dot, a .json name, two numbers and .tmp, and are
    // swept. The third is not for a .json file and the fourth has no numbers, so both stay however
    // old they are.
    for (const std::string name :
         {".job-1.json.700.1765929600000000001.tmp", ".job-2.json.700.1765929600000000002.tmp",
          ".notes.txt.700.1765929600000000003.tmp", ".job-3.json.tmp"}) {
        writeFile(dir / name, "{");
        fs::last_write_time(dir / name, longAgo);
    }
    // Old enough and named like a temporary, but a folder, so it must stay.
    fs::create_directory(dir / ".job-4.json.700.1765929600000000004.tmp");
    fs::last_write_time(dir / ".job-4.json.700.1765929600000000004.tmp", longAgo);
    writeFile(dir / ".job-5.json.701.1765929600000000005.tmp", "{");  // a write under way
    // The sweep happens inside open, so the store itself is not needed and is dropped at once.
    openAt(dir.path());
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{".job-3.json.tmp", ".job-4.json.700.1765929600000000004.tmp",
                                        ".job-5.json.701.1765929600000000005.tmp",
                                        ".notes.txt.700.1765929600000000003.tmp"}));
}

TEST(FsTaskStoreIds, AreTheClockInHexThenAProcessWideCounter) {
    TempDir dir;
    auto first = FsTaskStore::open(dir / "one");
    auto second = FsTaskStore::open(dir / "two");
    ASSERT_TRUE(first && second);
    // These two creates must stay next to each other: the counter check below expects b's number
    // to be exactly one more than a's, and another id made in between would break it.
    auto a = (*first)->create("p", std::nullopt);
    auto b = (*second)->create("p", std::nullopt);
    ASSERT_TRUE(a && b);
    // The clock part is not padded. It has 16 digits here because the present count of nanoseconds
    // is above 16^15, about 1.15e18; the frozen clock below gives only seven.
    const std::regex form("([0-9a-f]{16})-([0-9a-f]+)");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(*a, ma, form)) << *a;
    ASSERT_TRUE(std::regex_match(*b, mb, form)) << *b;
    EXPECT_TRUE(agent_core::task::is_valid_task_id(*a));
    // Two store objects take their numbers from one counter.
    EXPECT_EQ(std::stoull(mb[2].str(), nullptr, 16), std::stoull(ma[2].str(), nullptr, 16) + 1);

    // The same nanosecond twice still gives two ids; a clock before the epoch reads as 0.
    auto frozen = openAt(dir / "three", 0);
    auto c = frozen->create("p", std::nullopt);
    auto d = frozen->create("p", std::nullopt);
    ASSERT_TRUE(c && d);
    EXPECT_NE(*c, *d);
    EXPECT_EQ(c->substr(0, 8), "75bcd15-") << *c;  // 123456789 ns
    // Five seconds before the epoch is a negative count, which would wrap to a huge number if it
    // were simply made unsigned. Both the id and the creation second must show 0 instead.
    auto before = FsTaskStore::open(dir / "four", [] { return at(0) - std::chrono::seconds(5); });
    ASSERT_TRUE(before);
    auto e = (*before)->create("p", std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->substr(0, 2), "0-");
    EXPECT_EQ((*before)->get(*e)->value().created_at_unix, 0u);
}

TEST(FsTaskStoreCreate, RefusesAnythingAlreadyAtTheTaskFilesPlace) {
    TempDir dir;
    auto store = openAt(dir.path());
    fs::create_directory(dir / "folder.json");
    // A check that follows links would find nothing behind this one and take the id as free. The
    // link itself has to count as occupying the place.
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");
    for (const std::string id : {"folder", "dangling"}) {
        auto made = store->create_with_id(id, "p", std::nullopt);
        ASSERT_FALSE(made) << id;
        EXPECT_EQ(made.error(), storeError("a task with id '" + id + "' already exists"));
    }
    // The refusal must also leave the link alone and not write through it, which would have
    // created "nowhere".
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FsTaskStoreCreate, OneIdCreatedFromManyThreadsAtOnceHasOneWinner) {
    TempDir dir;
    // Two stores on one folder, each used by four of the eight threads, so the single winner
    // cannot come from a lock held inside one object.
    auto one = openAt(dir.path());
    auto other = openAt(dir.path());
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto made =
                (t % 2 ? one : other)->create_with_id("same", "from " + std::to_string(t), std::nullopt);
            if (made) {
                ++wins;
            } else if (made.error() == storeError("a task with id 'same' already exists")) {
                // Any other error is counted in neither total, so 1 win and 7 refusals together
                // also prove that no thread failed in another way.
                ++refusals;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refusals.load(), 7);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"same.json"});
}

TEST(FsTaskStoreUpdates, NameTheMissingTaskAndCreateNothing) {
    TempDir dir;
    auto store = openAt(dir.path());
    const AgentError expected = storeError("no such task: ghost");
    EXPECT_EQ(store->append("ghost", {EventKind::Done, "x"}).error(), expected);
    EXPECT_EQ(store->set_status("ghost", TaskStatus::Done).error(), expected);
    EXPECT_EQ(store->set_usage("ghost", {}, "m").error(), expected);
    // A folder or a link in the task file's place is no task either.
    fs::create_directory(dir / "dir.json");
    ASSERT_TRUE(store->create_with_id("real", "p", std::nullopt));
    // The link leads to a valid record, so the refusal below is due to the link and not to
    // unreadable content.
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_EQ(store->append("dir", {}).error(), storeError("no such task: dir"));
    EXPECT_EQ(store->append("link", {}).error(), storeError("no such task: link"));
    // A read reports this as success with an empty optional, while the updates above return an
    // error.
    EXPECT_FALSE(store->get("link")->has_value());
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dir.json", "link.json", "real.json"}));
}

TEST(FsTaskStoreUpdates, RefuseIdsThatCouldLeaveTheFolder) {
    TempDir dir;
    auto store = openAt(dir / "tasks");
    // Exactly where "../outside" plus ".json" would lead from the tasks folder, and a valid
    // record, so a store that merely joined the strings would find it and change it.
    writeFile(dir / "outside.json", golden("task_created.json"));
    EXPECT_EQ(store->set_status("../outside", TaskStatus::Done).error(),
              storeError("'../outside' is not a usable task id"));
    EXPECT_EQ(store->append("", {}).error(), storeError("'' is not a usable task id"));
    EXPECT_FALSE(store->get("../outside")->has_value());
    EXPECT_EQ(readFile(dir / "outside.json"), golden("task_created.json"));
}

TEST(FsTaskStoreUpdates, KeepARecordUnderItsFilesName) {
    TempDir dir;
    auto store = openAt(dir.path());
    std::string text = golden("task_created.json");
    // The record now claims the id "other" while its file is still job-7.json.
    text.replace(text.find("job-7"), 5, "other");
    writeFile(dir / "job-7.json", text);
    // The update must go back to the file it was read from. Trusting the id in the text would
    // write other.json and leave job-7.json stale.
    ASSERT_TRUE(store->set_status("job-7", TaskStatus::Running));
    EXPECT_FALSE(fs::exists(dir / "other.json"));
    EXPECT_EQ(store->get("job-7")->value().id, "job-7");
}

TEST(FsTaskStoreUpdates, LeaveAMalformedFileAsItIs) {
    TempDir dir;
    auto store = openAt(dir.path());
    // Everything but "events" is present. The closing brace is the first character of the sixth
    // line, which is the position the expected error names.
    const std::string noEvents =
        "{\n  \"id\": \"bad\",\n  \"prompt\": \"p\",\n  \"status\": \"queued\",\n  \"created_at_unix\": 5\n}";
    writeFile(dir / "bad.json", noEvents);
    auto result = store->set_status("bad", TaskStatus::Running);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), storeError("missing field `events` at line 6 column 1"));
    // Reads treat the broken file as absent, and the listing skips it without failing. Only an
    // update reports what is wrong.
    EXPECT_FALSE(store->get("bad")->has_value());
    EXPECT_TRUE(store->list(std::numeric_limits<std::size_t>::max())->empty());
    EXPECT_EQ(readFile(dir / "bad.json"), noEvents);
}

TEST(FsTaskStoreUpdates, AFailedWriteKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
    TempDir dir;
    auto store = openAt(dir / "tasks");
    ASSERT_TRUE(store->create_with_id("t", "p", std::nullopt));
    const std::string before = readFile(dir / "tasks" / "t.json");
    // The folder loses write permission but the file keeps its own. The append still has to fail,
    // as the new content needs a fresh name in the folder before it can take the old file's place.
    fs::permissions(dir / "tasks", fs::perms::owner_read | fs::perms::owner_exec);
    auto result = store->append("t", {EventKind::Started, "go"});
    // Restored before any ASSERT can leave the test, or the temporary folder could not be emptied
    // afterwards.
    fs::permissions(dir / "tasks", fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), storeError("Permission denied (os error 13)"));
    EXPECT_EQ(readFile(dir / "tasks" / "t.json"), before);
    EXPECT_EQ(namesIn(dir / "tasks"), std::vector<std::string>{"t.json"});
}

TEST(FsTaskStoreList, ReadsOnlyReadableJsonTaskFiles) {
    TempDir dir;
    auto store = openAt(dir.path());
    ASSERT_TRUE(store->create_with_id("good", "p", std::nullopt));
    const std::string record = readFile(dir / "good.json");
    auto recordWithId = [&](const std::string& id) {
        std::string text = record;
        text.replace(text.find("good"), 4, id);
        return text;
    };
    writeFile(dir / ".good.tmp", record);                       // a temporary file
    writeFile(dir / "notes.txt", record);                       // another extension
    writeFile(dir / "shout.JSON", recordWithId("shout"));       // extension in capitals
    // By the filesystem library's rules a name that is only a leading dot and text has no
    // extension, so this one is not a .json file.
    writeFile(dir / ".json", record);                           // no extension at all
    writeFile(dir / "broken.json", "{\"id\": ");                // malformed
    fs::create_directory(dir / "sub.json");                     // a folder
    fs::create_symlink(dir / "good.json", dir / "alias.json");  // a link
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // a FIFO: must not block the listing
    // The file's stem is ".hidden", yet the listing is expected to give "hidden", the id in the
    // record's text.
    writeFile(dir / ".hidden.json", recordWithId("hidden"));    // an extension after a leading dot

    auto listed = store->list(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    // Several of the planted files hold the record of "good" unchanged. If one were read by
    // mistake, "good" would appear twice and the comparison would fail.
    for (const TaskRecord& r : *listed) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"good", "hidden"}));
}

TEST(FsTaskStoreList, OrdersByCreationSecondThenByTheFolderListing) {
    TempDir dir;
    // Clocks ten seconds apart on one folder give two groups of tasks, and within a group all
    // creation seconds are equal.
    auto early = openAt(dir.path(), kSecond - 10);
    auto late = openAt(dir.path(), kSecond);
    for (const char* id : {"e1", "e2"}) ASSERT_TRUE(early->create_with_id(id, "p", std::nullopt));
    for (const char* id : {"l1", "l2", "l3", "l4"}) ASSERT_TRUE(late->create_with_id(id, "p", std::nullopt));

    // Tasks of the same second keep the order the folder yields them in, which cannot be known
    // ahead, so it is read here once all files exist.
    std::vector<std::string> folderOrder;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        folderOrder.push_back(entry.path().stem().string());
    std::vector<std::string> expected;
    for (const char prefix : {'l', 'e'})
        for (const std::string& id : folderOrder)
            if (id[0] == prefix) expected.push_back(id);

    auto listed = late->list(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const TaskRecord& r : *listed) ids.push_back(r.id);
    EXPECT_EQ(ids, expected);
    auto three = late->list(3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    // The limit cuts after sorting: with four later tasks, the first three places all belong to
    // them.
    EXPECT_EQ((*three)[2].id, expected[2]);
    EXPECT_TRUE(late->list(0)->empty());
}

TEST(FsTaskStoreList, GivesNothingForAFolderThatIsGone) {
    TempDir dir;
    auto store = openAt(dir / "tasks");
    // Removed after opening, so the store holds a path that no longer exists. The listing is an
    // empty success, not an error.
    fs::remove(dir / "tasks");
    auto listed = store->list(10);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST(FsTaskStoreConcurrency, TwoStoresOnOneFolderLoseNoEvent) {
    TempDir dir;
    auto one = FsTaskStore::open(dir.path());
    auto other = FsTaskStore::open(dir.path());
    ASSERT_TRUE(one && other);
    auto shared = (*one)->create("shared", std::nullopt);
    ASSERT_TRUE(shared);
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use one store and even threads the other, three each, so every append is
            // a read, change and write that competes across objects.
            FsTaskStore& store = t % 2 ? **one : **other;
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(
                    store.append(*shared, {EventKind::Action, std::to_string(t) + ":" + std::to_string(i)}));
                // Readers through either object never see a half-written file.
                auto listed = store.list(std::numeric_limits<std::size_t>::max());
                // A file caught half-written would be malformed and drop out of the listing,
                // giving a size of 0 instead of 1.
                EXPECT_TRUE(listed && listed->size() == 1u);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto record = (*other)->get(*shared);
    ASSERT_TRUE(record && record->has_value());
    // 6 threads with 20 appends each make 120 events. Two updates starting from the same old
    // record would lose one and lower the count.
    EXPECT_EQ((*record)->events.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{*shared + ".json"});
}

}  // namespace
