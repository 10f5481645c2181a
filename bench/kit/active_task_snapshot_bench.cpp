// Building the active-task snapshot for a long-running task: a long prompt and a history far
// larger than one frame, of which only the newest events are written.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kit/active_task_snapshot.h"

namespace {

void BM_SnapshotOfLongHistory(benchmark::State& state) {
    std::vector<kit::ActiveTaskSnapshot::Event> events;
    for (int i = 0; i < state.range(0); ++i) {
        events.push_back({kit::TaskEventKind::action, "Clicked \"Save\" in /home/ana/notes — step " +
                                                          std::to_string(i) + std::string(200, ' ')});
    }
    const std::string prompt(12000, 'p');
    for (auto _ : state) {
        std::string json =
            kit::ActiveTaskSnapshot::json(prompt, 2, events, kit::ActiveTaskSnapshot::maxJSONBytes);
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_SnapshotOfLongHistory)->Arg(100)->Arg(10000);

}  // namespace
