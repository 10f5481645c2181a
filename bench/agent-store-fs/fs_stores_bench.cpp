// The file stores rewrite whole files: an append costs more as its task grows, list reads every
// task file of the folder, and a memory change rewrites the whole memory file.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <string>

#include "agent-store-fs/src/fs_memory.h"
#include "agent-store-fs/src/fs_task_store.h"
#include "platform/atomic_file.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with its content.
class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp overwrites the six X's in place and creates the folder, so the pattern must be a
        // writable string, and path_ is taken from it only after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        // The error_code overload reports a failed removal here instead of throwing, since an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The events differ only in their step number, so the size of the record grows almost in
// proportion to `events`; zero gives a record with none.
agent_core::TaskRecord taskWithEvents(const std::string& id, int events, std::uint64_t created) {
    agent_core::TaskRecord record;
    record.id = id;
    record.prompt = "Open the quarterly report and summarise the \"risks\" section";
    record.status = agent_core::TaskStatus::Running;
    record.created_at_unix = created;
    for (int i = 0; i < events; ++i)
        record.events.push_back(
            {agent_core::EventKind::Action, "left_click at (640, 400) step " + std::to_string(i)});
    record.usage = {123456, 7890, 100000, 2000};
    record.model = "claude-sonnet-4-5";
    return record;
}

// One append to a task that already holds range(0) events.
void BM_AppendToTask(benchmark::State& state) {
    // Declared before the store, so it is destroyed after it: the folder goes only once nothing
    // has it open.
    ScratchFolder folder;
    auto store = agent_store_fs::FsTaskStore::open(folder.path());
    // Serialised once, outside the timed loop, so that a reset costs a file write and no
    // rebuilding of the record.
    const std::string start = agent_core::task::write_task_record(
        taskWithEvents("t", static_cast<int>(state.range(0)), 1765929600));
    int sinceReset = 0;
    platform::writeFileAtomically(folder.path() / "t.json", start);
    for (auto _ : state) {
        // Each append lengthens the file, so without a reset the result would depend on how many
        // iterations ran. The reset comes before the append of its own pass, so up to 50 appends
        // follow each one: with range(0) at 100, an append finds between 100 and 149 events.
        if (++sinceReset == 50) {
            state.PauseTiming();
            platform::writeFileAtomically(folder.path() / "t.json", start);
            sinceReset = 0;
            state.ResumeTiming();
        }
        auto appended = (*store)->append("t", {agent_core::EventKind::Thinking, "Looking at the screen"});
        if (!appended) state.SkipWithError(appended.error().to_string().c_str());
    }
}
BENCHMARK(BM_AppendToTask)->Arg(0)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// list over range(0) task files of 20 events each.
void BM_ListTasks(benchmark::State& state) {
    ScratchFolder folder;
    auto store = agent_store_fs::FsTaskStore::open(folder.path());
    for (int i = 0; i < state.range(0); ++i) {
        const std::string id = "task-" + std::to_string(i);
        // The creation times repeat every 97 tasks, so tasks 0, 97 and 194 share one and the list
        // holds ties.
        platform::writeFileAtomically(
            folder.path() / (id + ".json"),
            agent_core::task::write_task_record(taskWithEvents(id, 20, 1765929600u + i % 97)));
    }
    for (auto _ : state) {
        // The largest possible limit, so that the count asked for never shortens the list.
        auto listed = (*store)->list(std::numeric_limits<std::size_t>::max());
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListTasks)->Arg(200)->Arg(5000)->Unit(benchmark::kMillisecond);

// Saving range(0) memory entries (sorted, cut to 200, written and renamed).
void BM_SaveMemory(benchmark::State& state) {
    ScratchFolder folder;
    std::vector<agent_core::MemoryEntry> entries;
    for (int i = 0; i < state.range(0); ++i) {
        // The factor 7919 scatters the times so that the entries don't arrive in time order:
        // entries 0, 1 and 2 get offsets 0, 919 and 838. The offsets repeat after 1000 entries, so
        // the run of 10000 also has ties.
        entries.push_back({"fact " + std::to_string(i),
                           "The printer on the second floor is called Brother-2F",
                           1765929600u + static_cast<std::uint64_t>(i * 7919 % 1000),
                           i % 10 == 0 ? agent_core::Provenance::owner() : agent_core::Provenance::task("t"),
                           i % 3 == 0 ? std::optional<std::string>("work") : std::nullopt});
    }
    for (auto _ : state) {
        auto saved = agent_store_fs::FsMemory::save(folder.path() / "memory.json", entries);
        if (!saved) state.SkipWithError(saved.error().to_string().c_str());
    }
}
// With 200 entries nothing exceeds the cut; with 10000, 9800 are dropped on each save.
BENCHMARK(BM_SaveMemory)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One remember on a file of 200 entries: load, change and save.
void BM_RememberInFullMemory(benchmark::State& state) {
    ScratchFolder folder;
    std::vector<agent_core::MemoryEntry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(
            {"fact " + std::to_string(i), "value", 1765929600u + i, agent_core::Provenance::task("t"), {}});
    (void)agent_store_fs::FsMemory::save(folder.path() / "memory.json", entries);
    // Opened only after the save above, so the 200 entries are already on disk.
    auto store = agent_store_fs::FsMemory::open(folder.path() / "memory.json");
    int i = 0;
    for (auto _ : state) {
        // The index wraps at 200, so each call names a fact the file was filled with: call 200
        // returns to "fact 0". From that second round on, the value passed is the same as the one
        // before.
        auto done = (*store)->remember("fact " + std::to_string(i++ % 200), "new value",
                                       agent_core::Provenance::task("t"), std::nullopt);
        if (!done) state.SkipWithError(done.error().to_string().c_str());
    }
}
BENCHMARK(BM_RememberInFullMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
