// The phone's views of the agent's files: memory order and the owner's edits (with the runtime's
// memory store writing the same file), workspaces as stored, and the task history with its
// pruning to the newest 200 task files, which spares every file of the last day so that the
// runtime library still sees the day's whole spend.

#include "app/agent/agent_data_store.h"

#include "agent-core/src/task.h"
#include "agent-ffi/src/velmora_agent.h"
#include "agent-store-fs/src/fs_memory.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

namespace agent_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

class AgentDataStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<platform::FakeLogSink> sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped{sink};
    AgentDataStore store{dir.path(), [] { return std::uint64_t{1000}; }};

    fs::path memory() const { return dir / "memory.json"; }
    std::vector<std::string> lines() const { return sink->messages("agent-data"); }
    std::vector<std::string> keysListed() {
        std::vector<std::string> keys;
        for (const auto& entry : json::parse(store.memoryJSON())) keys.push_back(entry["key"]);
        return keys;
    }
};

TEST_F(AgentDataStoreTest, MemoryIsListedNewestFirstWithEveryKeyKept) {
    writeFile(memory(), R"([{"key":"a","updated_at_unix":5},{"key":"b","updated_at_unix":9,"scope":"home"},
                           {"key":"c"},{"key":"d","updated_at_unix":5},{"key":"e","updated_at_unix":7.0}])");
    EXPECT_EQ(keysListed(), (std::vector<std::string>{"b", "a", "d", "c", "e"}));
    EXPECT_EQ(json::parse(store.memoryJSON())[0],
              json::parse(R"({"key":"b","updated_at_unix":9,"scope":"home"})"));
    EXPECT_EQ(store.memoryJSON().find(' '), std::string::npos);  // compact

    for (const char* text : {"", "{}", "[1]", "[{}, 2]", "not json"}) {
        writeFile(memory(), text);
        EXPECT_EQ(store.memoryJSON(), "[]") << text;
    }
    fs::remove(memory());
    EXPECT_EQ(store.memoryJSON(), "[]");
}

TEST_F(AgentDataStoreTest, RememberMergesTheOwnersFactIntoTheFirstEntryOfTheKey) {
    writeFile(memory(), R"([{"key":"x","value":"1","updated_at_unix":1},
        {"key":"city","value":"Bern","updated_at_unix":50,"provenance":{"kind":"task","id":"t1"},"scope":"home"},
        {"key":"city","value":"Genf","updated_at_unix":60}])");
    store.remember("  city\n", "Basel");
    const json entries = json::parse(readFile(memory()));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], json::parse(R"({"key":"city","value":"Basel","updated_at_unix":1000,
                                          "provenance":{"kind":"owner"},"scope":"home"})"));
    EXPECT_EQ(entries[2]["value"], "Genf");                         // only the first of the key
    EXPECT_NE(readFile(memory()).find("\n  "), std::string::npos);  // pretty-printed
    EXPECT_EQ(lines(), (std::vector<std::string>{"recorded an owner-asserted fact"}));

    // A key in another normal form is the same key.
    store.remember("caf\u00e9", "open");
    store.remember("cafe\u0301", "closed");
    EXPECT_EQ(json::parse(readFile(memory())).size(), 4u);

    // The runtime's store reads what the owner wrote.
    const auto facts = agent_store_fs::FsMemory::load(memory());
    ASSERT_EQ(facts.size(), 4u);
    EXPECT_TRUE(facts[1].provenance.isOwner());
    EXPECT_EQ(facts[1].scope, "home");
}

TEST_F(AgentDataStoreTest, RememberStartsAFileAndIgnoresABlankKey) {
    store.remember(" \t\n", "v");
    EXPECT_FALSE(fs::exists(memory()));
    EXPECT_TRUE(lines().empty());
    store.remember("k", "");
    EXPECT_EQ(
        json::parse(readFile(memory())),
        json::parse(R"([{"key":"k","value":"","updated_at_unix":1000,"provenance":{"kind":"owner"}}])"));
}

TEST_F(AgentDataStoreTest, RememberLeavesAFileItCannotReadAsItIs) {
    for (const std::string text : {"[{\"key\":\"a\"", "{\"facts\":[]}", "[\"a\"]", "\xff\xfe"}) {
        sink = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink local(sink);
        writeFile(memory(), text);
        store.remember("k", "v");
        EXPECT_EQ(readFile(memory()), text);
        ASSERT_EQ(lines().size(), 1u) << text;
        EXPECT_TRUE(lines()[0].starts_with("could not update memory: ")) << lines()[0];
        EXPECT_EQ(sink->entries()[0].level, platform::LogLevel::Error);
    }
    // A folder in the file's place is not replaced either.
    fs::remove(memory());
    fs::create_directory(memory());
    store.remember("k", "v");
    EXPECT_TRUE(fs::is_directory(memory()));
}

TEST_F(AgentDataStoreTest, ForgetRemovesEveryEntryOfTheExactKey) {
    writeFile(memory(), R"([{"key":"a","v":1},{"key":"b"},{"key":"a"},{"nokey":true}])");
    store.forget(" a");  // not trimmed: nothing matches, the file is still rewritten
    EXPECT_EQ(json::parse(readFile(memory())).size(), 4u);
    EXPECT_NE(readFile(memory()).find("\n  "), std::string::npos);
    store.forget("a");
    EXPECT_EQ(json::parse(readFile(memory())), json::parse(R"([{"key":"b"},{"nokey":true}])"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"forgot memory key", "forgot memory key"}));

    writeFile(memory(), "[oops");
    store.forget("b");
    EXPECT_EQ(readFile(memory()), "[oops");
    fs::remove(memory());
    store.forget("b");
    EXPECT_FALSE(fs::exists(memory()));
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AgentDataStoreTest, OwnerEditsAndTheRuntimesMemoryNeverUndoEachOther) {
    auto runtime = agent_store_fs::FsMemory::open(memory());
    ASSERT_TRUE(runtime);
    constexpr int kEach = 40;
    std::thread agent([&] {
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE((*runtime)->remember("task-" + std::to_string(i), "v",
                                             agent_core::Provenance::task("t"), std::nullopt));
    });
    for (int i = 0; i < kEach; ++i) store.remember("owner-" + std::to_string(i), "v");
    agent.join();
    EXPECT_EQ(agent_store_fs::FsMemory::load(memory()).size(), 2u * kEach);
}

TEST_F(AgentDataStoreTest, WorkspacesAreTheStoredTextOrTheEmptyRegistry) {
    EXPECT_EQ(store.workspacesJSON(), R"({"workspaces":[]})");
    writeFile(dir / "workspaces.json", "");
    EXPECT_EQ(store.workspacesJSON(), R"({"workspaces":[]})");
    writeFile(dir / "workspaces.json", "not json, kept as is\n");
    EXPECT_EQ(store.workspacesJSON(), "not json, kept as is\n");
}

void writeTask(const fs::path& folder, const std::string& name, const json& record) {
    writeFile(folder / name, record.dump());
}

TEST_F(AgentDataStoreTest, HistorySummarisesTaskFilesNewestFirst) {
    const fs::path tasks = dir / "tasks";
    fs::create_directory(tasks);
    // 179 letters, then a family emoji of seven code points as the 180th character, then more.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    const std::string longText = std::string(179, 'x') + family + std::string(320, 'y');
    writeTask(tasks, "t1.json",
              {{"id", "t1"},
               {"prompt", std::string(300, 'p')},
               {"status", "done"},
               {"created_at_unix", 20},
               {"events", json::array({{{"kind", "started"}, {"text", "go"}},
                                       {{"kind", "action"}, {"text", "click"}},
                                       {{"kind", "done"}, {"text", longText}}})}});
    writeTask(tasks, "t2.json", {{"id", "t2"}, {"prompt", "later"}, {"created_at_unix", 30}, {"extra", 1}});
    writeTask(tasks, "t3.json", {{"id", 7}, {"status", "failed"}, {"events", json::array({1, 2})}});
    writeFile(tasks / "broken.json", "{");
    writeFile(tasks / "array.json", "[]");
    writeTask(tasks, "notes.txt", {{"id", "txt"}, {"created_at_unix", 99}});
    writeTask(tasks, ".t4.json.12.345.tmp", {{"id", "tmp"}, {"created_at_unix", 99}});

    const json history = json::parse(store.historyJSON(30));
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0], json::parse(R"({"id":"t2","prompt":"later","status":"unknown","createdAt":30,
                                          "steps":0,"outcome":""})"));
    EXPECT_EQ(history[1]["steps"], 3);
    EXPECT_EQ(history[1]["prompt"], std::string(300, 'p'));
    EXPECT_EQ(history[1]["outcome"], std::string(179, 'x') + family);
    EXPECT_EQ(history[2], json::parse(R"({"id":"","prompt":"","status":"failed","createdAt":0,
                                          "steps":0,"outcome":""})"));
    EXPECT_EQ(json::parse(store.historyJSON(1)).size(), 1u);
    EXPECT_EQ(store.historyJSON(0), "[]");
    EXPECT_TRUE(lines().empty());

    fs::remove_all(tasks);
    EXPECT_EQ(store.historyJSON(30), "[]");
}

TEST_F(AgentDataStoreTest, HistoryKeepsTheTwoHundredMostRecentlyModifiedTaskFiles) {
    AgentDataStore store{dir.path()};  // the files' times are the system clock's
    const fs::path tasks = dir / "tasks";
    fs::create_directory(tasks);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    // Task i was modified i hours after `base`; its record's own date runs the other way.
    for (int i = 0; i < 205; ++i) {
        const std::string name = "task" + std::to_string(i) + ".json";
        writeTask(tasks, name, {{"id", std::to_string(i)}, {"created_at_unix", 1000 - i}});
        fs::last_write_time(tasks / name, base + std::chrono::hours(i));
    }
    writeFile(tasks / "old.txt", "kept");
    fs::last_write_time(tasks / "old.txt", base - std::chrono::hours(1));
    writeFile(tasks / ".task0.json.1.2.tmp", "{}");
    fs::last_write_time(tasks / ".task0.json.1.2.tmp", base - std::chrono::hours(1));

    const json history = json::parse(store.historyJSON(30));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(tasks / ("task" + std::to_string(i) + ".json"))) << i;
    EXPECT_TRUE(fs::exists(tasks / "task5.json"));
    EXPECT_TRUE(fs::exists(tasks / "old.txt"));
    EXPECT_TRUE(fs::exists(tasks / ".task0.json.1.2.tmp"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"pruned 5 old task files"}));
    ASSERT_EQ(history.size(), 30u);
    EXPECT_EQ(history[0]["id"], "5");  // the oldest kept file holds the newest record

    // At 200 nothing more is pruned or said.
    store.historyJSON(30);
    EXPECT_EQ(lines().size(), 1u);
}

// A priced run's record ($5 per million input tokens) named `id`.json in `tasks`, created and
// last modified at `when`.
void writePricedTask(const fs::path& tasks, const std::string& id, std::chrono::system_clock::time_point when,
                     double dollars) {
    agent_core::TaskRecord record;
    record.id = id;
    record.prompt = "run " + id;
    record.created_at_unix = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    record.model = "claude-opus-4-8";
    record.usage.input_tokens = static_cast<std::uint64_t>(dollars * 200'000);
    writeFile(tasks / (id + ".json"), agent_core::task::write_task_record(record));
    fs::last_write_time(tasks / (id + ".json"), std::chrono::file_clock::from_sys(when));
}

// The dollars the runtime library counts against the daily ceiling for the records in `tasks`.
double spentToday(const fs::path& tasks) {
    char* snapshot = hc_policy_get(tasks.c_str());
    EXPECT_NE(snapshot, nullptr);
    if (!snapshot) return 0;
    const double spent = json::parse(snapshot).at("spentTodayUsd").get<double>();
    hc_string_free(snapshot);
    return spent;
}

TEST_F(AgentDataStoreTest, PruningNeverDeletesATaskFileOfTheLastDaySoTheDailyCeilingStillHolds) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::now();
    AgentDataStore store{
        dir.path(), [now] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        }};
    struct Case {
        const char* name;
        int today;  // cheap runs of the last hours, after one $15 run of today
        int older;  // cheap runs of earlier days
        int deleted;
    };
    const Case cases[] = {
        // 205 files of today: none goes, the $15 run is still counted.
        {"all of today", 204, 0, 0},
        // More than 200 of today: only the older ones go.
        {"more than 200 of today", 204, 5, 5},
        // Fewer than 200 of today: the newest 200 stay as before.
        {"fewer than 200 of today", 150, 54, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tasks = dir / "tasks";
        fs::remove_all(tasks);
        fs::create_directory(tasks);
        writeFile(dir / "policy.json", R"({"daily_usd_ceiling": 10.0})");
        // The expensive run is the oldest of today: 23 hours 50 minutes ago.
        writePricedTask(tasks, "expensive", now - 23h - 50min, 15.0);
        for (int i = 0; i < c.today; ++i)
            writePricedTask(tasks, "today" + std::to_string(i), now - 20h + std::chrono::minutes(i), 0.0);
        // The oldest of the older runs is the first; the newest is a minute past the day's window.
        for (int i = 0; i < c.older; ++i)
            writePricedTask(tasks, "older" + std::to_string(i), now - 24h - std::chrono::minutes(c.older - i),
                            0.01);
        ASSERT_GE(spentToday(tasks), 15.0);
        const std::size_t said = lines().size();

        store.historyJSON(30);
        for (int i = 0; i < c.older; ++i)
            EXPECT_EQ(fs::exists(tasks / ("older" + std::to_string(i) + ".json")), i >= c.deleted) << i;
        EXPECT_TRUE(fs::exists(tasks / "expensive.json"));
        for (int i = 0; i < c.today; ++i)
            EXPECT_TRUE(fs::exists(tasks / ("today" + std::to_string(i) + ".json")));
        const std::vector<std::string> all = lines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(said), all.end()),
                  c.deleted == 0
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"pruned " + std::to_string(c.deleted) + " old task files"});
        // The next run is still stopped: the day's spend is over the ceiling.
        EXPECT_GE(spentToday(tasks), 15.0);
    }
}

}  // namespace
}  // namespace agent_host
