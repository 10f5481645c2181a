// The phone's task history reads and summarises every task file of the folder on each call, after
// pruning it to 200 files: 200 records of 120 events each, and 205, where every call deletes the
// 5 least recently modified files (written again, untimed, before the next call).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent-core/src/task.h"
#include "app/agent/agent_data_store.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Pruning says so at info level on every call of the 205 case: not what is measured.
class Silent : public platform::LogSink {
public:
    void write(platform::LogLevel, std::string_view, std::string_view) override {}
};

std::string taskFile(int index) {
    agent_core::TaskRecord record;
    record.id = "task-" + std::to_string(index);
    record.prompt = "Open the quarterly report and summarise the \"risks\" section";
    record.status = agent_core::TaskStatus::Done;
    record.created_at_unix = 1765929600 + static_cast<std::uint64_t>(index) * 60;
    for (int i = 0; i < 120; ++i)
        record.events.push_back(
            {agent_core::EventKind::Action,
             "left_click at (640, 400) on the \"Save\" button, step " + std::to_string(i)});
    record.usage = {123456, 7890, 100000, 2000};
    record.model = "claude-sonnet-4-5";
    return agent_core::task::write_task_record(record);
}

void writeTask(const fs::path& tasks, int index, fs::file_time_type modified) {
    const fs::path path = tasks / ("task-" + std::to_string(index) + ".json");
    platform::writeFileAtomically(path, taskFile(index), platform::kDefaultFileMode, platform::Flush::None);
    fs::last_write_time(path, modified);
}

void BM_HistoryJSON(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    test_support::TempDir dir;
    const fs::path tasks = dir / "tasks";
    fs::create_directories(tasks);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < files; ++i) writeTask(tasks, i, now - std::chrono::hours(files - i));
    auto previousSink = platform::setLogSink(std::make_shared<Silent>());
    agent_host::AgentDataStore store(dir.path());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string history = store.historyJSON(30);
        bytes = history.size();
        benchmark::DoNotOptimize(history);
        if (files > 200) {
            state.PauseTiming();
            for (int i = 0; i < files - 200; ++i) writeTask(tasks, i, now - std::chrono::hours(files - i));
            state.ResumeTiming();
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    platform::setLogSink(std::move(previousSink));
}
BENCHMARK(BM_HistoryJSON)->Arg(200)->Arg(205)->Unit(benchmark::kMillisecond);

}  // namespace
