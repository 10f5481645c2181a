// Reading and writing one task file's record: every update of the file task store parses and
// rewrites the whole record, and its list parses every record of the folder.

#include <benchmark/benchmark.h>

#include <string>

#include "agent-core/src/task.h"

namespace {

// Only the number of events varies; the other fields are fixed, so the record grows in step with
// `events` and runs stay comparable. The step number makes each event's text different.
agent_core::TaskRecord recordWithEvents(int events) {
    agent_core::TaskRecord record;
    record.id = "19a2b3c4d5e6f708-2a";
    record.prompt = "Open the quarterly report and summarise the \"risks\" section";
    record.status = agent_core::TaskStatus::Running;
    record.created_at_unix = 1765929600;
    for (int i = 0; i < events; ++i)
        record.events.push_back({agent_core::EventKind::Action, "LeftClickDrag { start_coordinate: [1, 2], "
                                                                "coordinate: [30, 40] } step " + std::to_string(i)});
    record.usage = {123456, 7890, 100000, 2000};
    record.model = "claude-sonnet-4-5";
    return record;
}

void BM_ParseTaskRecord(benchmark::State& state) {
    // Written once before the loop, so that only parsing is timed, on text the writer itself
    // produced.
    const std::string text = agent_core::task::write_task_record(recordWithEvents(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // A new record for each pass, so none starts with the events of the one before; making and
        // destroying it is part of the time.
        agent_core::TaskRecord record;
        auto status = agent_core::task::parse_task_record(text, record);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Twenty times the events shows how the cost grows with a task's length.
BENCHMARK(BM_ParseTaskRecord)->Arg(10)->Arg(200);

void BM_WriteTaskRecord(benchmark::State& state) {
    const agent_core::TaskRecord record = recordWithEvents(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = agent_core::task::write_task_record(record);
        // Summed as it goes, because the size is known only once the text is written.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTaskRecord)->Arg(10)->Arg(200);

}  // namespace
