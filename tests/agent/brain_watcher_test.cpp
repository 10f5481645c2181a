// The agent lists pushed to the phones: the sink table's tokens, what a push reads and sends and
// in which order, and the watcher on real folders of a temporary data folder: bursts coalesced
// into one push, separate changes pushed apart, nothing read without a sink, an unwatchable
// "tasks" folder, and the extra push a pruning history read causes.

#include "app/agent/brain_watcher.h"

#include "app/host/fake_agent_services.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using agent_host::BrainBroadcast;
using agent_host::BrainWatcher;
using test_support::writeFile;

// Records the lists it is given, in order.
struct RecordingSink {
    std::mutex lock;
    std::vector<kit::ControlFrame> frames;

    host::BrainSink sink() {
        return [this](const kit::ControlFrame& frame) {
            std::lock_guard guard(lock);
            frames.push_back(frame);
        };
    }
    std::vector<kit::ControlFrame> taken() {
        std::lock_guard guard(lock);
        return frames;
    }
    int pushes() {
        int count = 0;
        for (const auto& frame : taken()) count += frame.is<kit::ControlFrame::MemoryList>() ? 1 : 0;
        return count;
    }
};

// An atomic rewrite, as the agent's stores do: a new file moved over the old one.
void rewrite(const std::filesystem::path& file, const std::string& text) {
    writeFile(file.string() + ".tmp", text);
    std::filesystem::rename(file.string() + ".tmp", file);
}

struct WatcherTest : ::testing::Test {
    test_support::TempDir dir;
    std::filesystem::path data = dir / "agent";
    std::shared_ptr<host::FakeAgentDataStore> store = std::make_shared<host::FakeAgentDataStore>(data);
    std::shared_ptr<BrainBroadcast> broadcast = std::make_shared<BrainBroadcast>(store);
    std::shared_ptr<platform::FakeLogSink> log = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped{log};
    // Before the watcher, so that the watcher's thread has ended before the recorder goes.
    RecordingSink recorder;
    std::unique_ptr<BrainWatcher> watcher = std::make_unique<BrainWatcher>(broadcast, data);

    void startWatching() {
        watcher->start();
        ASSERT_TRUE(test_support::waitUntil([&] {
            const auto lines = log->messages("brain-sync");
            return std::find(lines.begin(), lines.end(), "watching agent data for changes") != lines.end();
        }));
    }
    // Waits past the push delay with room to spare, so a push that is due has gone out.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
};

TEST(BrainBroadcastTokens, CountUpAndAreNeverReused) {
    BrainBroadcast broadcast(std::make_shared<host::FakeAgentDataStore>());
    EXPECT_EQ(broadcast.registerSink([](const kit::ControlFrame&) {}), 0);
    EXPECT_EQ(broadcast.registerSink([](const kit::ControlFrame&) {}), 1);
    broadcast.unregisterSink(0);
    broadcast.unregisterSink(42);  // never issued
    EXPECT_EQ(broadcast.registerSink([](const kit::ControlFrame&) {}), 2);
    EXPECT_EQ(broadcast.sinkCount(), 2u);
}

TEST_F(WatcherTest, APushSendsMemoryThenHistoryThenSchedulesToEverySink) {
    startWatching();
    RecordingSink second;
    broadcast->registerSink(recorder.sink());
    broadcast->registerSink(second.sink());
    store->setMemory(R"([{"key":"k"}])");
    store->setHistory(R"([{"id":"t"}])");
    writeFile(data / "schedule.json", R"([{"id":"s"}])");
    ASSERT_TRUE(test_support::waitUntil([&] { return second.pushes() == 1; }));
    settle();
    for (auto* sink : {&recorder, &second}) {
        const auto frames = sink->taken();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].as<kit::ControlFrame::MemoryList>()->entriesJson, R"([{"key":"k"}])");
        EXPECT_EQ(frames[1].as<kit::ControlFrame::HistoryList>()->tasksJson, R"([{"id":"t"}])");
        EXPECT_EQ(frames[2].as<kit::ControlFrame::ScheduleList>()->schedulesJson, R"([{"id":"s"}])");
    }
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"memoryJSON()", "historyJSON(30)"}));

    // A missing schedule file goes out as "[]".
    std::filesystem::remove(data / "schedule.json");
    ASSERT_TRUE(test_support::waitUntil([&] { return recorder.pushes() == 2; }));
    settle();
    EXPECT_EQ(recorder.taken().back().as<kit::ControlFrame::ScheduleList>()->schedulesJson, "[]");
}

TEST_F(WatcherTest, ABurstOfChangesGivesOnePushAndChangesApartGiveTwo) {
    startWatching();
    broadcast->registerSink(recorder.sink());
    for (int i = 0; i < 10; ++i) {
        rewrite(data / "tasks" / "task.json", std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(test_support::waitUntil([&] { return recorder.pushes() >= 1; }));
    settle();
    EXPECT_EQ(recorder.pushes(), 1);

    rewrite(data / "memory.json", "[]");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(test_support::waitUntil([&] { return recorder.pushes() >= 2; }));
    rewrite(data / "memory.json", "[]");
    ASSERT_TRUE(test_support::waitUntil([&] { return recorder.pushes() >= 3; }));
    settle();
    EXPECT_EQ(recorder.pushes(), 3);
}

TEST_F(WatcherTest, WithoutASinkAChangeReadsNothingAndLogsNothing) {
    startWatching();
    const auto linesBefore = log->entries().size();
    rewrite(data / "memory.json", "[]");
    settle();
    EXPECT_TRUE(store->calls().empty());
    EXPECT_EQ(log->entries().size(), linesBefore);

    // A second start changes nothing.
    watcher->start();
    settle();
    EXPECT_EQ(log->entries().size(), linesBefore);
}

TEST_F(WatcherTest, AnUnwatchableTasksFolderLeavesTheDataFolderWatched) {
    std::filesystem::create_directories(data);
    writeFile(data / "tasks", "not a folder");
    startWatching();
    const auto lines = log->messages("brain-sync");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "could not watch tasks"), lines.end());
    broadcast->registerSink(recorder.sink());
    rewrite(data / "memory.json", "[]");
    EXPECT_TRUE(test_support::waitUntil([&] { return recorder.pushes() == 1; }));
}

// A data store whose first history read prunes a task record, as the real one does when the
// history has grown too long.
class PruningStore final : public host::FakeAgentDataStore {
public:
    using FakeAgentDataStore::FakeAgentDataStore;
    std::string historyJSON(int limit) override {
        if (!pruned_.exchange(true)) std::filesystem::remove(root() / "tasks" / "old.json");
        return FakeAgentDataStore::historyJSON(limit);
    }

private:
    std::atomic<bool> pruned_{false};
};

TEST_F(WatcherTest, APushThatPrunesCausesOneMorePush) {
    auto pruning = std::make_shared<PruningStore>(data);
    broadcast = std::make_shared<BrainBroadcast>(pruning);
    watcher = std::make_unique<BrainWatcher>(broadcast, data);
    std::filesystem::create_directories(data / "tasks");
    writeFile(data / "tasks" / "old.json", "{}");
    startWatching();
    broadcast->registerSink(recorder.sink());
    rewrite(data / "memory.json", "[]");
    ASSERT_TRUE(test_support::waitUntil([&] { return recorder.pushes() == 2; }));
    settle();
    EXPECT_EQ(recorder.pushes(), 2);
}

}  // namespace
